#ifndef NOMINMAX
#define NOMINMAX
#endif
#define _CRT_RAND_S
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <cstdlib>
#include <cwchar>
#include <vector>

#include "console.h"
#include "platform.h"
#include "system.h"

namespace platform {

namespace {

// The temporary output while it exists, for fatal() and the console's Ctrl-C handler.
std::wstring pending_temp;
CRITICAL_SECTION pending_lock;

constexpr UINT console_text_page = 866;

std::wstring wide(std::string_view text, UINT page = CP_UTF8) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text, UINT page = CP_UTF8) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

bool is_console(HANDLE h) {
  DWORD mode;
  return GetConsoleMode(h, &mode) != 0;
}

bool write_all(HANDLE h, const void* data, std::size_t n) {
  return platform::write_all(reinterpret_cast<std::intptr_t>(h), data, n);
}

// Text for the console: on a console through Windows' own conversion; redirected, as
// bytes of the given code page.
void console_write(HANDLE h, std::wstring_view text, UINT redirected_page, const char* what) {
  bool ok;
  if (is_console(h)) {
    DWORD done = 0;
    ok = text.empty() ||
         WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  } else {
    const std::string bytes = narrow(text, redirected_page);
    ok = write_all(h, bytes.data(), bytes.size());
  }
  if (!ok) fatal_system(what);
}

void remove_pending_temp() {
  EnterCriticalSection(&pending_lock);
  if (!pending_temp.empty()) DeleteFileW(pending_temp.c_str());
  LeaveCriticalSection(&pending_lock);
}

BOOL WINAPI on_console_event(DWORD) {
  remove_pending_temp();
  return FALSE;  // and let Windows end the program as it would
}

bool identity_of(HANDLE h, os::FileId& id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

std::wstring path_of(const std::string& name) { return wide(checked_name(name)); }

// The name as a full path: the drive, the directory and the file that it stands for, in
// whatever form it came (relative, "Z:name", "\\name", UNC, "\\?\").
std::wstring full_path_of(const std::string& name) {
  const std::wstring path = path_of(name);
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  std::wstring full(size, L'\0');
  const DWORD length = size == 0 ? 0 : GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) fatal_system(name);
  full.resize(length);
  return full;
}

// The permissions of an open file, as a self-relative security descriptor.
std::vector<unsigned char> security_of(HANDLE h, const std::string& name) {
  DWORD size = 0;
  GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, nullptr, 0, &size);
  std::vector<unsigned char> security(size);
  if (size == 0 ||
      !GetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, security.data(), size, &size))
    fatal_system(name);
  return security;
}

// The attributes that a replaced file passes on to the new one (a read-only one is refused).
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

std::wstring directory_of(const std::wstring& path) {
  return wide(platform::directory_of(narrow(path), "\\/"));
}

// The system's text for the last failed operation, on one line.
std::string system_reason() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::wstring why = text != nullptr ? text : L"error " + std::to_wstring(code);
  LocalFree(text);
  while (!why.empty() && (why.back() == L'\n' || why.back() == L'\r' || why.back() == L' '))
    why.pop_back();
  return narrow(why);
}

}  // namespace

void start() {
  InitializeCriticalSection(&pending_lock);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

std::vector<std::string> arguments(int, char**) {
  // The wide command line: names in any script, not only the ANSI code page's.
  int count = 0;
  LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> result;
  for (int i = 1; i < count; ++i) result.push_back(narrow(words[i]));
  LocalFree(words);
  return result;
}

void print(std::string_view cp866_text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out) && GetConsoleOutputCP() != console_text_page) {
    console_write(out, wide(cp866_text, console_text_page), console_text_page, "standard output");
  } else if (!write_all(out, cp866_text.data(), cp866_text.size())) {
    fatal_system("standard output");
  }
}

// A name on a console must not drive it; redirected, it keeps its characters.
void print_name(std::string_view name) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const std::string shown = is_console(out) ? console::visible(name) : std::string(name);
  console_write(out, wide(shown), console_text_page, "standard output");
}

void print_line_end() { print("\r\n"); }

void end_console() {
  if (!CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE))) fatal_system("standard output");
}

std::optional<std::string> read_line() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) {
    std::wstring line;
    for (;;) {
      wchar_t c;
      DWORD got = 0;
      if (!ReadConsoleW(in, &c, 1, &got, nullptr)) fatal_system("standard input");
      if (got == 0) return line.empty() ? std::nullopt : std::optional(narrow(line));
      if (c == L'\n') return narrow(line);
      line += c;
    }
  }
  // Redirected: UTF-8 where the bytes are UTF-8, else the console's code page.
  std::string bytes;
  bool ended = false;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) && GetLastError() != ERROR_BROKEN_PIPE)
      fatal_system("standard input");
    if (got == 0) break;
    if (c == '\n') {
      ended = true;
      break;
    }
    bytes += c;
  }
  if (bytes.empty() && !ended) return std::nullopt;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, 0) > 0 ||
      bytes.empty())
    return bytes;
  const UINT page = GetConsoleCP() != 0 ? GetConsoleCP() : CP_OEMCP;
  return narrow(wide(bytes, page));
}

namespace os {

std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n) {
  DWORD done = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle), data,
                 static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &done, nullptr))
    return -1;
  return done;
}

void remove_pending_output() { remove_pending_temp(); }

void report(std::string_view line) {
  std::string message(line);
  message += "\r\n";
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(err)) {
    const std::wstring text = wide(message);
    DWORD done = 0;
    WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  } else {
    write_all(err, message.data(), message.size());
  }
}

void exit_failure() { ExitProcess(1); }

std::string last_error() { return system_reason(); }

std::string invalid_name_reason() {
  SetLastError(ERROR_INVALID_NAME);
  return system_reason();
}

bool random_bytes(void* buffer, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  for (std::size_t i = 0; i < n; ++i) {
    unsigned int r = 0;
    if (rand_s(&r) != 0) return false;
    bytes[i] = static_cast<unsigned char>(r);
  }
  return true;
}

}  // namespace os

struct Input::File {
  std::string name;
  HANDLE handle;
  os::FileId id;
};

Input::Input(const std::string& name) {
  const HANDLE h =
      CreateFileW(path_of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fatal_system(name);
  os::FileId id{};
  if (GetFileType(h) == FILE_TYPE_DISK && !identity_of(h, id)) fatal_system(name);
  file_.reset(new File{name, h, id});
}

Input::~Input() { CloseHandle(file_->handle); }

std::size_t Input::read(unsigned char* buffer, std::size_t n) {
  DWORD got = 0;
  if (!ReadFile(file_->handle, buffer, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got,
                nullptr) &&
      GetLastError() != ERROR_BROKEN_PIPE)
    fatal_system(file_->name);
  return got;
}

std::size_t Input::read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  if (!ReadFile(file_->handle, buffer, static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30)), &got,
                &at) &&
      GetLastError() != ERROR_HANDLE_EOF)
    fatal_system(file_->name);
  return got;
}

struct Output::File {
  std::string name;    // as given, for messages
  std::string target;  // the file that is replaced
  std::string temp;    // empty when the file is written directly
  HANDLE handle = nullptr;
};

Output::Output(const std::string& name, const Input& input) : file_(new File) {
  file_->name = name;
  std::wstring path = full_path_of(name);
  // What an existing output keeps: its permissions and attributes go to the new file from
  // its creation, and ReplaceFileW keeps them at the end.
  std::vector<unsigned char> security;
  DWORD attributes = 0;
  // An existing file is looked at through any links to it.
  const HANDLE existing =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    os::FileId id{};
    const bool disk = GetFileType(existing) == FILE_TYPE_DISK;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known =
        disk && identity_of(existing, id) && GetFileInformationByHandle(existing, &info);
    std::wstring final_path(32768, L'\0');
    const DWORD length = disk ? GetFinalPathNameByHandleW(existing, final_path.data(),
                                                          static_cast<DWORD>(final_path.size()), 0)
                              : 0;
    CloseHandle(existing);
    if (known && id == input.file_->id) fatal(name, "is the input file");
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) fatal(name, "is a directory");
    if (!disk) {  // a device or a pipe cannot be replaced
      const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) fatal_system(name);
      file_->handle = h;
      return;
    }
    if (length > 0 && length < final_path.size()) path = final_path.substr(0, length);
    // Replacing a file must not get round its write protection: the read-only attribute
    // or permissions that refuse writing.
    const HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) fatal_system(name);
    security = security_of(probe, name);
    CloseHandle(probe);
    attributes = info.dwFileAttributes & kept_attributes;
  } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
    fatal_system(name);
  }
  file_->target = narrow(path);

  // A new file with a name no one can guess, beside the one it replaces.
  const std::wstring directory = directory_of(path);
  for (;;) {
    unsigned int r1 = 0, r2 = 0;
    rand_s(&r1);
    rand_s(&r2);
    wchar_t suffix[32];
    std::swprintf(suffix, 32, L"\\.kirdeco-%08x%08x", r1, r2);
    const std::wstring temp = directory + suffix;
    SECURITY_ATTRIBUTES kept{sizeof kept, security.data(), FALSE};
    EnterCriticalSection(&pending_lock);
    const HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, FILE_SHARE_DELETE,
                                 security.empty() ? nullptr : &kept, CREATE_NEW,
                                 attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    if (h != INVALID_HANDLE_VALUE) pending_temp = temp;
    LeaveCriticalSection(&pending_lock);
    if (h != INVALID_HANDLE_VALUE) {
      file_->handle = h;
      file_->temp = narrow(temp);
      return;
    }
    if (error != ERROR_FILE_EXISTS) {
      SetLastError(error);
      fatal_system(name);
    }
  }
}

Output::~Output() {
  if (file_->handle != nullptr) CloseHandle(file_->handle);
}

void Output::write(const unsigned char* data, std::size_t n) {
  if (!write_all(file_->handle, data, n)) fatal_system(file_->name);
}

void Output::commit() {
  const HANDLE h = file_->handle;
  file_->handle = nullptr;
  if (!CloseHandle(h)) fatal_system(file_->name);
  if (file_->temp.empty()) return;
  // One step, never delete and then rename: the old output stays until the new one is there.
  // ReplaceFileW keeps the replaced file's security and attributes or fails; a new name is
  // only moved to, never over a file made in the meantime.
  const std::wstring temp = wide(file_->temp), target = wide(file_->target);
  if (GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES
          ? !ReplaceFileW(target.c_str(), temp.c_str(), nullptr, 0, nullptr, nullptr)
          : !MoveFileExW(temp.c_str(), target.c_str(), 0))
    fatal_system(file_->name);
  EnterCriticalSection(&pending_lock);
  pending_temp.clear();
  LeaveCriticalSection(&pending_lock);
}

// What makes the conversion fast; none of it changes what is written.

unsigned processors() {
  DWORD_PTR process = 0, system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  unsigned n = 0;
  for (; process != 0; process &= process - 1) ++n;
  return n;
}

std::optional<std::uint64_t> Input::size() const {
  const HANDLE h = file_->handle;
  LARGE_INTEGER size;
  if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
  if (!GetFileSizeEx(h, &size)) fatal_system(file_->name);
  return static_cast<std::uint64_t>(size.QuadPart);
}

// The allocation does not move the end of the file, and what is left of it beyond the end
// is given back when the file is closed.
void Output::reserve(std::uint64_t n) {
  if (file_->target.empty() || n == 0) return;  // only a file of our own is given room
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = static_cast<LONGLONG>(n);
  if (SetFileInformationByHandle(file_->handle, FileAllocationInfo, &info, sizeof info)) return;
  const DWORD error = GetLastError();
  if (error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL) fatal_system(file_->name);
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
}

// Windows has no call that drops a file's cached pages; it frees them as it replaces it.
void Output::forget_replaced() const {}

}  // namespace platform
