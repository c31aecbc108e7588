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

#include "dialogue/console.h"
#include "dialogue/dialogue.h"
#include "os/win32/files.h"
#include "os/platform.h"
#include "os/platform_internal.h"
#include "replace/windows.h"

namespace platform {

namespace {

// No path is longer (in wide characters), so no longer name is read.
constexpr std::size_t longest_path = 32767;

constexpr UINT console_text_page = 866;

using windows_files::narrow;
using windows_files::wide;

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

void remove_pending_temp() { windows_files::remove_pending(); }

// Ctrl-C, Ctrl-Break or the console closing: the status Windows gives a program ended by
// Ctrl-C, as the caller expects of an interrupted run, after the new file is removed.
BOOL WINAPI on_console_event(DWORD) {
  EnterCriticalSection(&pending_lock);
  remove_pending_temp();
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

[[noreturn]] void name_too_long() {
  SetLastError(ERROR_FILENAME_EXCED_RANGE);
  fatal_system(translated("output file"));
}

std::wstring path_of(const std::string& name) { return wide(checked_name(name)); }

// The system's text for the last failed operation, on one line.
std::string system_reason() { return windows_files::reason(GetLastError()); }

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
    fatal_system(translated("memory"));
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
// with each further Tab to the next name that it begins. A name is put in without quotes,
// even with blanks in it: a typed name needs none.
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
      fatal_system(translated("standard input"));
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
    fatal_system(translated("standard output"));
  }
}

// A name on a console must not drive it; redirected, it is written as the texts are.
void print_name(std::string_view name) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (is_console(out))
    return console_write(out, wide(console::visible(name)), console_text_page, "standard output");
  const std::string bytes = redirected_bytes(wide(name));
  if (!write_all(out, bytes.data(), bytes.size())) fatal_system(translated("standard output"));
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
  if (!CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE))) fatal_system(translated("standard output"));
}

namespace {

std::optional<std::string> read_typed_line() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) {
    const std::optional<std::wstring> line = read_console_line(in);
    // Ctrl-Z and Enter, the console's end of input.
    if (!line || *line == L"\x1a") return std::nullopt;
    const std::string name = narrow(*line);
    refuse_control_character(name);
    return name;
  }
  // Redirected: UTF-8 where the bytes are UTF-8, else the console's code page.
  std::string bytes;
  bool ended = false;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(in, &c, 1, &got, nullptr) && GetLastError() != ERROR_BROKEN_PIPE)
      fatal_system(translated("standard input"));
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

}  // namespace

// Only a line typed at the console that shows the prompt ends the prompt's line with its
// echo; elsewhere (a name from a pipe or a file, the dialogue in a log) a line end does.
std::optional<std::string> read_line() {
  std::optional<std::string> line = read_typed_line();
  if (!is_console(GetStdHandle(STD_INPUT_HANDLE)) || !is_console(GetStdHandle(STD_OUTPUT_HANDLE)))
    print_line_end();
  return line;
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
  replace::FileId id;
  std::string final_path;  // empty where it has none
};

Input::Input(const std::string& name) {
  const HANDLE h =
      CreateFileW(path_of(name).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) fatal_system(name);
  const bool disk = GetFileType(h) == FILE_TYPE_DISK;
  replace::FileId id;
  if (disk && !windows_files::identity_of(h, id)) fatal_system(name);
  file_.reset(new File{name, h, id, disk ? windows_files::final_path_of(h) : std::string()});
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
  replace_windows::Output sequence;
};

namespace {

// The program's answer to a step that failed.
void check(const replace_windows::Output& output, const replace::Failed& failure) {
  if (!failure) return;
  const std::string why = windows_files::reason(static_cast<DWORD>(failure->error));
  fatal(output.name(), replace::describe(*failure, why, translated));
}

}  // namespace

Output::Output(const std::string& name, const Input& input)
    : file_(new File{{windows_files::files(), checked_name(name), input.file_->id,
                      input.file_->final_path}}) {
  check(file_->sequence, file_->sequence.open());
}

Output::~Output() = default;

void Output::write(const unsigned char* data, std::size_t n) {
  check(file_->sequence, file_->sequence.write(data, n));
}

void Output::commit() { check(file_->sequence, file_->sequence.commit()); }

void refuse_console_into(const std::string& input_name) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (input_name.empty() || GetFileType(out) != FILE_TYPE_DISK) return;
  const HANDLE in = CreateFileW(path_of(input_name).c_str(), 0,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (in == INVALID_HANDLE_VALUE) return;
  replace::Seen seen_out, seen_in;
  const bool identified = windows_files::identity_of(out, seen_out.id) &&
                          windows_files::identity_of(in, seen_in.id);
  seen_out.final_path = windows_files::final_path_of(out);
  seen_in.final_path = windows_files::final_path_of(in);
  CloseHandle(in);
  if (identified && replace::is_input(seen_out, seen_in)) fatal(translated("standard output"), translated(replace::input_text));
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

void Output::reserve(std::uint64_t n) { check(file_->sequence, file_->sequence.reserve(n)); }

// A file system in memory is not among Windows' own.
Medium Output::medium() const { return Medium::disk; }

bool Output::replaces() const { return file_->sequence.replaces(); }

// Windows has no call that drops a file's cached pages; it frees them as it replaces it.
void Output::forget_replaced() const {}

}  // namespace platform
