// Linked into a copy of the program in place of the system's ReplaceFileW, MoveFileExW,
// SetFileInformationByHandle and FlushFileBuffers: they fail as KIRDECO_FAULT says, leaving
// the files as Windows documents for that failure, so that the test can try what wine never
// does; with KIRDECO_CALLS, each call that orders the replacement is also written, one a
// line, to the file it names.
//   1175       the old file cannot be removed: nothing moved
//   1176       the new file cannot be renamed: with a backup name nothing moved, without one
//              the old file is gone
//   1177       the new file cannot be moved: the old one is under the backup name (or another)
//   1177-move  the same, and every MoveFileExW fails after it
//   1177-elsewhere  the same, the old one under another name than the backup one
//   swap       another file takes the output's name just before the replacement
//   no-delete-on-close  a file system that cannot delete a file when its handle is closed

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string fault() {
  const char* f = std::getenv("KIRDECO_FAULT");
  return f != nullptr ? f : "";
}

template <class Function>
Function* system_function(const char* name) {
  return reinterpret_cast<Function*>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

const auto real_move = system_function<decltype(MoveFileExW)>("MoveFileExW");
const auto real_replace = system_function<decltype(ReplaceFileW)>("ReplaceFileW");
const auto real_set_information =
    system_function<decltype(SetFileInformationByHandle)>("SetFileInformationByHandle");
const auto real_flush = system_function<decltype(FlushFileBuffers)>("FlushFileBuffers");
bool moves_fail = false;

void log_call(const char* call) {
  const char* log = std::getenv("KIRDECO_CALLS");
  if (log == nullptr) return;
  const HANDLE h = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, 0, nullptr);
  const std::string line = std::string(call) + "\n";
  DWORD done = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
  CloseHandle(h);
}

BOOL WINAPI replace_file(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags,
                         LPVOID exclude, LPVOID reserved) {
  log_call("replace");
  const std::string f = fault();
  DWORD error = 0;
  if (f == "1175") {
    error = ERROR_UNABLE_TO_REMOVE_REPLACED;
  } else if (f == "1176") {
    if (backup == nullptr) DeleteFileW(replaced);
    error = ERROR_UNABLE_TO_MOVE_REPLACEMENT;
  } else if (f == "1177" || f == "1177-move" || f == "1177-elsewhere") {
    const std::wstring elsewhere = std::wstring(replaced) + L".moved";
    const bool to_backup = backup != nullptr && f != "1177-elsewhere";
    real_move(replaced, to_backup ? backup : elsewhere.c_str(), 0);
    error = ERROR_UNABLE_TO_MOVE_REPLACEMENT_2;
    moves_fail = f == "1177-move";
  } else if (f == "swap") {
    const std::wstring other = std::wstring(replaced) + L".other";
    const HANDLE h = CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    DWORD done = 0;
    WriteFile(h, "other", 5, &done, nullptr);
    CloseHandle(h);
    real_move(other.c_str(), replaced, MOVEFILE_REPLACE_EXISTING);
  }
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return real_replace(replaced, replacement, backup, flags, exclude, reserved);
}

BOOL WINAPI move_file(LPCWSTR from, LPCWSTR to, DWORD flags) {
  log_call(flags & MOVEFILE_WRITE_THROUGH ? "move written through" : "move");
  if (moves_fail) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return real_move(from, to, flags);
}

BOOL WINAPI set_information(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  if (kind == FileDispositionInfo && fault() == "no-delete-on-close") {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return real_set_information(h, kind, info, size);
}

BOOL WINAPI flush_file(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  log_call(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "flush directory" : "flush file");
  return real_flush(h);
}

}  // namespace

// What the program's calls go through, as for any function of a DLL.
extern "C" {
decltype(&ReplaceFileW) __imp_ReplaceFileW = replace_file;
decltype(&MoveFileExW) __imp_MoveFileExW = move_file;
decltype(&SetFileInformationByHandle) __imp_SetFileInformationByHandle = set_information;
decltype(&FlushFileBuffers) __imp_FlushFileBuffers = flush_file;
}
