#ifndef NOMINMAX
#define NOMINMAX
#endif
#define _CRT_RAND_S
#include <windows.h>
// after windows.h, whose types it uses
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "console.h"
#include "dialogue.h"
#include "platform.h"
#include "platform_internal.h"

namespace platform {

namespace {

// The new file's name while nothing else would remove it (its handle closed, or a file
// system that cannot delete it on closing), for fatal() and the console's Ctrl-C handler.
// The lock is held while that name is given up, so that a Ctrl-C waits for the moment.
std::wstring pending_temp;
CRITICAL_SECTION pending_lock;

// No path is longer (in wide characters), so no longer name is read.
constexpr std::size_t longest_path = 32767;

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

// Ctrl-C, Ctrl-Break or the console closing: the status Windows gives a program ended by
// Ctrl-C, as the caller expects of an interrupted run, after the new file is removed.
BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&pending_lock);
  remove_pending_temp();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

[[noreturn]] void name_too_long() {
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  fatal_system("output file");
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
  // Memory that cannot be had ends the program as any other failure does; where even the
  // message finds none, the same line is written as it stands.
  std::set_new_handler([] {
    static std::atomic_flag failed;
    if (failed.test_and_set()) {
      static constexpr char line[] =
          "kirdeco: memory: Not enough memory resources are available to process this command.\r\n";
      remove_pending_temp();
      DWORD done = 0;
      WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, sizeof line - 1, &done, nullptr);
      ExitProcess(1);
    }
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    fatal_system("memory");
  });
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

namespace {

// Text as the program writes it where it is redirected: CP866, as its own texts are. A
// character that CP866 lacks is written \u{XXXX} (its code point in hex), so that names
// that differ in it still differ.
std::string redirected_bytes(std::wstring_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char byte;
    BOOL lacked = FALSE;
    if (WideCharToMultiByte(console_text_page, WC_NO_BEST_FIT_CHARS, &text[at], 1, &byte, 1,
                            nullptr, &lacked) == 1 &&
        !lacked) {
      bytes += byte;
      continue;
    }
    std::uint32_t code = text[at];
    if (IS_HIGH_SURROGATE(text[at]) && at + 1 < text.size() && IS_LOW_SURROGATE(text[at + 1]))
      code = 0x10000 + ((code - 0xD800) << 10) + (text[++at] - 0xDC00);
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u{%04X}", static_cast<unsigned>(code));
    bytes += escaped;
  }
  return bytes;
}

// The names in a folder that begin with stem, in the order of their letters.
std::vector<std::wstring> names_beginning(const std::wstring& folder, const std::wstring& stem) {
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileExW((folder + stem + L"*").c_str(), FindExInfoBasic, &found,
                                         FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    names.emplace_back(name);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) names.back() += L'\\';
  } while (FindNextFileW(search, &found));
  FindClose(search);
  std::sort(names.begin(), names.end(), [](const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  });
  return names;
}

// Tab as in cmd.exe: the text before the cursor is a path whose last part is completed,
// with each further Tab to the next name that it begins. Nothing is quoted: what is typed
// is the name.
class Completion {
 public:
  std::wstring next(const std::wstring& typed) {
    if (typed != given_ || names_.empty()) {
      folder_ = typed.substr(0, typed.find_last_of(L"\\/:") + 1);
      names_ = names_beginning(folder_, typed.substr(folder_.size()));
      next_ = 0;
    }
    if (names_.empty()) return typed;
    given_ = folder_ + names_[next_++ % names_.size()];
    return given_;
  }

 private:
  std::wstring given_, folder_;
  std::vector<std::wstring> names_;
  std::size_t next_ = 0;
};

// A line typed at the console, without its CR LF, with the console's own editing and Tab
// completing file names where the console is its output too (it must be drawn again);
// nothing at the end of the input.
std::optional<std::wstring> read_console_line(HANDLE in) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO screen;
  const bool completing = GetConsoleScreenBufferInfo(out, &screen) != 0;
  std::wstring buffer(longest_path + 2, L'\0');  // a longest name and its CR LF
  Completion completion;
  CONSOLE_READCONSOLE_CONTROL control{sizeof control, 0, 1u << L'\t', 0};
  for (;;) {
    DWORD got = 0;
    if (!ReadConsoleW(in, buffer.data(), static_cast<DWORD>(buffer.size()), &got,
                      completing ? &control : nullptr))
      fatal_system("standard input");
    const std::wstring_view typed(buffer.data(), got);
    const std::size_t tab = completing ? typed.find(L'\t') : std::wstring_view::npos;
    if (tab == std::wstring_view::npos) {
      if (got == 0) return std::nullopt;
      if (typed.back() != L'\n') name_too_long();
      return std::wstring(typed.substr(0, typed.size() - (typed.ends_with(L"\r\n") ? 2 : 1)));
    }
    // The completed text in place of the line, from where the line began.
    const std::wstring line = completion.next(std::wstring(typed.substr(0, tab)));
    SetConsoleCursorPosition(out, screen.dwCursorPosition);
    DWORD done = 0;
    WriteConsoleW(out, line.data(), static_cast<DWORD>(line.size()), &done, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO after;
    if (GetConsoleScreenBufferInfo(out, &after) && got > line.size())
      FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(2 * (got - line.size())),
                                  after.dwCursorPosition, &done);
    std::copy(line.begin(), line.end(), buffer.begin());
    control.nInitialChars = static_cast<ULONG>(line.size());
  }
}

}  // namespace

void print(std::string_view cp866_text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out) && GetConsoleOutputCP() != console_text_page) {
    console_write(out, wide(cp866_text, console_text_page), console_text_page, "standard output");
  } else if (!write_all(out, cp866_text.data(), cp866_text.size())) {
    fatal_system("standard output");
  }
}

// A name on a console must not drive it; redirected, it is written as the texts are.
void print_name(std::string_view name) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out))
    return console_write(out, wide(console::visible(name)), console_text_page, "standard output");
  const std::string bytes = redirected_bytes(wide(name));
  if (!write_all(out, bytes.data(), bytes.size())) fatal_system("standard output");
}

void print_line_end() { print("\r\n"); }

// Started from Explorer (or by a file dropped on it), the program is its console's only
// process, and the window closes as it ends; from cmd.exe, PowerShell or a script it shares
// the console with them. With its input redirected it never waits.
void hold_window() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD processes[2];
  if (!is_console(in) || GetConsoleProcessList(processes, 2) != 1) return;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out)) {
    // Written as it can be: a failure here must not end in fatal(), which comes here too.
    const std::wstring hint = wide(dialogue::press_a_key, console_text_page);
    DWORD done = 0;
    WriteConsoleW(out, hint.data(), static_cast<DWORD>(hint.size()), &done, nullptr);
  }
  FlushConsoleInputBuffer(in);  // not the Enter that ended the name
  INPUT_RECORD record;
  DWORD got = 0;
  while (ReadConsoleInputW(in, &record, 1, &got) &&
         !(got == 1 && record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)) {
  }
}

void end_console() {
  if (!CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE))) fatal_system("standard output");
}

std::optional<std::string> read_line() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) {
    const std::optional<std::wstring> line = read_console_line(in);
    // Ctrl-Z and Enter, the console's end of input.
    if (!line || *line == L"\x1a") return std::nullopt;
    const auto control =
        std::find_if(line->begin(), line->end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; });
    // A control character is a key the console did not act on, not a part of a name.
    if (control != line->end())
      fatal("output file", "the typed name holds the control character " +
                               std::string(1, static_cast<char>(*control)));
    return narrow(*line);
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
    if (bytes.size() > 3 * longest_path) name_too_long();  // no character takes more than 3
    bytes += c;
  }
  if (bytes.empty() && !ended) return std::nullopt;
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(),
                          static_cast<int>(bytes.size()), nullptr, 0) <= 0 &&
      !bytes.empty()) {
    const UINT page = GetConsoleCP() != 0 ? GetConsoleCP() : CP_OEMCP;
    bytes = narrow(wide(bytes, page));
  }
  if (wide(bytes).size() > longest_path) name_too_long();
  return bytes;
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

// Redirected, in CP866 as the dialogue is, so that a log of both reads in one encoding.
void report(std::string_view line) {
  const std::wstring text = wide(std::string(line) + "\r\n");
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (is_console(err)) {
    DWORD done = 0;
    WriteConsoleW(err, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
  } else {
    const std::string bytes = redirected_bytes(text);
    write_all(err, bytes.data(), bytes.size());
  }
  hold_window();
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
  std::string name;     // as given, for messages
  std::wstring target;  // the file replaced or made, links followed; empty when written directly
  std::wstring temp;    // the new file's name until it takes the target's
  HANDLE handle = nullptr;
  bool delete_on_close = false;        // the new file goes when its handle does
  std::optional<os::FileId> replaced;  // the file examined at the start, if there was one
};

namespace {

// A path as the user would type it, without the prefix of a final path.
std::string shown(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return narrow(L"\\\\" + path.substr(7));
  if (path.starts_with(L"\\\\?\\")) return narrow(path.substr(4));
  return narrow(path);
}

[[noreturn]] void changed(const Output::File& f) {
  fatal(f.name, "is no longer the file it was at the start; it is left as it is");
}

// A failure of the system's that leaves something to say of the files.
[[noreturn]] void fail(const Output::File& f, const std::string& what) {
  fatal(f.name, what + ": " + os::last_error());
}

HANDLE open_entry(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool set_delete_on_close(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = on;
  return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

// What the output's name stands for at the start, if anything (through any links to it):
// neither the input nor a directory.
struct Examined {
  bool disk;
  os::FileId id;
  std::wstring final_path;
};

std::optional<Examined> refuse_input_or_directory(const std::wstring& path, const std::string& name,
                                                  const Input::File& input) {
  const HANDLE h =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() != ERROR_FILE_NOT_FOUND) fatal_system(name);
    return std::nullopt;
  }
  Examined e{GetFileType(h) == FILE_TYPE_DISK, {}, {}};
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = e.disk && identity_of(h, e.id) && GetFileInformationByHandle(h, &info);
  std::wstring final_path(longest_path + 1, L'\0');
  const DWORD length =
      e.disk ? GetFinalPathNameByHandleW(h, final_path.data(), longest_path + 1, 0) : 0;
  CloseHandle(h);
  if (known && e.id == input.id) fatal(name, "is the input file");
  if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) fatal(name, "is a directory");
  if (length > 0 && length <= longest_path) e.final_path = final_path.substr(0, length);
  return e;
}

// A device or a pipe cannot be replaced: it is written as it is.
HANDLE open_directly(const std::wstring& path, const std::string& name) {
  const HANDLE h =
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fatal_system(name);
  return h;
}

// A new file with a name no one can guess, beside the one it replaces, no more open to others
// than that one. It is deleted when its handle is closed, by the system if the program is
// ended by force, until it is complete; only where the file system cannot is its name kept
// for removal.
void create_new_file(Output::File& f, const std::vector<unsigned char>& security) {
  const std::wstring directory = directory_of(f.target);
  SECURITY_ATTRIBUTES kept{sizeof kept, const_cast<unsigned char*>(security.data()), FALSE};
  for (;;) {
    const std::wstring temp = directory + L'\\' + wide(temporary_name());
    const HANDLE h =
        CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE | WRITE_DAC, FILE_SHARE_DELETE,
                    security.empty() ? nullptr : &kept, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (GetLastError() == ERROR_FILE_EXISTS) continue;
      fatal_system(f.name);
    }
    f.handle = h;
    f.temp = temp;
    f.delete_on_close = set_delete_on_close(h, true);
    if (!f.delete_on_close) {
      EnterCriticalSection(&pending_lock);
      pending_temp = temp;
      LeaveCriticalSection(&pending_lock);
    }
    return;
  }
}

// The permissions and attributes of the file about to be replaced, read now (not at the
// start, so that a change made meanwhile is kept) from the file examined then.
void copy_protections(const Output::File& f) {
  const HANDLE old = open_entry(f.target, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (old == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) changed(f);
    fail(f, "cannot read the permissions of the file");
  }
  os::FileId id{};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!identity_of(old, id) || !GetFileInformationByHandle(old, &info)) fatal_system(f.name);
  if (id != *f.replaced) changed(f);
  DWORD volume_flags = 0;  // a file system without ACLs (FAT) has none to copy
  GetVolumeInformationByHandleW(old, nullptr, 0, nullptr, nullptr, &volume_flags, nullptr, 0);
  const std::vector<unsigned char> security =
      volume_flags & FILE_PERSISTENT_ACLS ? security_of(old, f.name) : std::vector<unsigned char>();
  CloseHandle(old);
  FILE_BASIC_INFO basic{};  // times of 0 are left as they are
  basic.FileAttributes = info.dwFileAttributes & kept_attributes;
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if ((!security.empty() &&
       !SetKernelObjectSecurity(f.handle, DACL_SECURITY_INFORMATION,
                                const_cast<unsigned char*>(security.data()))) ||
      !SetFileInformationByHandle(f.handle, FileBasicInfo, &basic, sizeof basic))
    fail(f, "cannot give the new file the permissions of the old one");
}

// The new file's data on the disk before it takes the output's name: a power cut after
// that finds either file whole.
void flush(const Output::File& f) {
  if (!FlushFileBuffers(f.handle)) fatal_system(f.name);
}

// The new file outlives its handle from now on: its name is kept for removal instead.
void keep(Output::File& f) {
  pending_temp = f.temp;
  if (f.delete_on_close && !set_delete_on_close(f.handle, false)) fatal_system(f.name);
  f.delete_on_close = false;
  const HANDLE h = std::exchange(f.handle, nullptr);
  if (!CloseHandle(h)) fatal_system(f.name);
}

// The file displaced by the replacement, now under the backup name, must be the one
// examined at the start: it is removed, and any other is put back.
void remove_replaced(const Output::File& f, const std::wstring& backup) {
  const HANDLE h = open_entry(backup, DELETE | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) fail(f, "the old output is left as " + shown(backup));
  os::FileId id{};
  const bool same = identity_of(h, id) && id == *f.replaced;
  const bool removed = same && set_delete_on_close(h, true);
  CloseHandle(h);
  if (!same) {
    if (!MoveFileExW(backup.c_str(), f.target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      fail(f, "a file put there during the run is left as " + shown(backup));
    changed(f);
  }
  if (!removed) fail(f, "the old output is left as " + shown(backup));
}

// ReplaceFileW failed. Where the old output has left its name for the backup one, the new
// file takes the name; where it cannot, both stay and the message names them. Where the
// output's name is empty all the same, the new file is kept. Otherwise nothing was moved.
void recover_replacement(const Output::File& f, const std::wstring& backup) {
  const DWORD error = GetLastError();
  const HANDLE h = open_entry(backup, FILE_READ_ATTRIBUTES);
  os::FileId id{};
  const bool old_is_backup = h != INVALID_HANDLE_VALUE && identity_of(h, id) && id == *f.replaced;
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (old_is_backup) {
    if (MoveFileExW(f.temp.c_str(), f.target.c_str(), MOVEFILE_WRITE_THROUGH)) return;
    pending_temp.clear();
    fail(f, "the new output is left as " + shown(f.temp) + " and the old one as " + shown(backup));
  }
  const bool target_gone = GetFileAttributesW(f.target.c_str()) == INVALID_FILE_ATTRIBUTES &&
                           GetLastError() == ERROR_FILE_NOT_FOUND;
  SetLastError(error);
  if (target_gone &&
      (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT || error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2)) {
    pending_temp.clear();
    fail(f, "the new output is left as " + shown(f.temp));
  }
  if (target_gone) changed(f);
  fail(f, "cannot put the new file in its place");
}

// The new file takes the output's name. A new output never replaces a file made at its name
// meanwhile. A replaced one is swapped in by ReplaceFileW with the old file under a backup
// name, so that a failure half way loses neither and the file displaced can be checked.
void put_in_place(const Output::File& f) {
  if (!f.replaced) {
    if (MoveFileExW(f.temp.c_str(), f.target.c_str(), MOVEFILE_WRITE_THROUGH)) return;
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS)
      fatal(f.name, "was created during the run; it is left as it is");
    fail(f, "cannot put the new file in its place");
  }
  const std::wstring backup = directory_of(f.target) + L'\\' + wide(temporary_name());
  if (!ReplaceFileW(f.target.c_str(), f.temp.c_str(), backup.c_str(), 0, nullptr, nullptr))
    recover_replacement(f, backup);
  pending_temp.clear();  // it names nothing now
  remove_replaced(f, backup);
}

// ReplaceFileW cannot write through: the directory is flushed, so that the entries are on
// the disk before the program says it is done.
void make_entry_durable(const Output::File& f) {
  const HANDLE dir = CreateFileW(directory_of(f.target).c_str(), GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool flushed = dir != INVALID_HANDLE_VALUE && FlushFileBuffers(dir);
  const DWORD error = GetLastError();
  if (dir != INVALID_HANDLE_VALUE) CloseHandle(dir);
  SetLastError(error);
  if (!flushed) fail(f, "the new output is in place but may not survive a power cut");
}

}  // namespace

Output::Output(const std::string& name, const Input& input) : file_(new File) {
  File& f = *file_;
  f.name = name;
  std::wstring path = full_path_of(name);
  const std::optional<Examined> existing = refuse_input_or_directory(path, name, *input.file_);
  if (existing && !existing->disk) {
    f.handle = open_directly(path, name);
    return;
  }
  // The new file is no more open to others than the one it replaces, from its creation.
  std::vector<unsigned char> security;
  if (existing) {
    f.replaced = existing->id;
    if (!existing->final_path.empty()) path = existing->final_path;
    // Replacing a file must not get round its write protection: the read-only attribute or
    // permissions that refuse writing.
    const HANDLE probe = CreateFileW(path.c_str(), GENERIC_WRITE | READ_CONTROL,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) fatal_system(name);
    security = security_of(probe, name);
    CloseHandle(probe);
  }
  f.target = path;
  create_new_file(f, security);
}

Output::~Output() {
  if (file_->handle != nullptr) CloseHandle(file_->handle);
}

void Output::write(const unsigned char* data, std::size_t n) {
  if (!write_all(file_->handle, data, n)) fatal_system(file_->name);
}

// Everything that can fail comes before the new file takes the output's name, so that a
// failed run has changed nothing; only the flush of the directory comes after.
void Output::commit() {
  File& f = *file_;
  if (f.target.empty()) {  // written directly
    const HANDLE h = std::exchange(f.handle, nullptr);
    if (!CloseHandle(h)) fatal_system(f.name);
    return;
  }
  if (f.replaced) copy_protections(f);
  flush(f);
  EnterCriticalSection(&pending_lock);
  keep(f);
  put_in_place(f);
  pending_temp.clear();
  LeaveCriticalSection(&pending_lock);
  if (f.replaced) make_entry_durable(f);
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

bool Output::replaces() const { return file_->replaced.has_value(); }

// Windows has no call that drops a file's cached pages; it frees them as it replaces it.
void Output::forget_replaced() const {}

}  // namespace platform
