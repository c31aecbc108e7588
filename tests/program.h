#pragma once

// Runs the built kirdeco as a user would: in a directory of its own, with the output
// name typed on standard input, its console and diagnostics captured.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test {

// A fresh directory, removed with everything in it at the end.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& dir() const { return dir_; }  // where the program runs
  const std::filesystem::path& root() const { return root_; }
  void write(const std::string& name, const std::string& bytes) const;
  std::optional<std::string> read(const std::string& name) const;
  std::set<std::string> names() const;  // what dir() holds

 private:
  std::filesystem::path root_, dir_;
};

// The program's command line for execv: `wrapper` (a tracer, say), the program (or the
// script that runs it under an emulator, or `program`), then `args`.
class Command {
 public:
  explicit Command(const std::vector<std::string>& args,
                   const std::vector<std::string>& wrapper = {}, const std::string& program = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const char* path() const { return words_.front().c_str(); }
  char* const* argv() const { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

struct Launch {
  std::vector<std::string> args = {};
  std::string typed = {};        // what reaches standard input
  std::string stdout_path = {};  // empty: captured; else written there (/dev/full, say)
  bool stdout_appended = false;  // stdout_path opened to append to, as `>>` opens it
  bool stdout_closed = false;
  bool stdout_broken_pipe = false;  // a pipe whose reader has gone
  long file_size_limit = -1;        // RLIMIT_FSIZE in bytes
  std::vector<int> ignored = {};    // signals ignored when it starts, as under nohup
  mode_t umask = 022;
  bool as_nobody = false;         // run as the user nobody, whom root's permissions do not cover
  long address_space_limit = -1;  // RLIMIT_AS in bytes
  long open_files_limit = -1;     // RLIMIT_NOFILE: the descriptors it may have
  // The system refuses, as some file systems do, with "Operation not supported":
  bool refuse_tmpfile = false;  // unnamed files (O_TMPFILE)
  bool refuse_xattrs = false;   // setting extended attributes, ACLs among them
  // Failures injected where the system gives none at will:
  bool stat_finds_nothing = false;   // stat(2) of a path: ENOENT, as if the file were not there
  bool stdout_close_fails = false;   // close(2) of standard output: EIO
  bool data_flush_fails = false;     // fdatasync(2): EIO
  bool fsync_fails = false;          // fsync(2): EIO
  bool refuse_rename_flags = false;  // renameat2(2): EINVAL, as file systems without it say
  std::vector<std::string> wrapper = {};  // a command that runs the program (strace, say)
  std::string program = {};               // another copy of the program to run
  // NAME=value for the program's environment, where the locale's variables (LANG, LC_*,
  // LANGUAGE, LOCPATH) are otherwise cleared, whatever the caller's.
  std::vector<std::string> environment = {};
  // A library the program cannot load: an empty file is mounted over it, in a mount
  // namespace of the program's own. Needs root; the run ends with status 126 where the
  // system does not let it.
  std::string unloadable_library = {};
};

// Whether runs may be made as nobody: the tests must be root to switch to it, and run the
// program itself, not a script that starts it under an emulator. Why not, for a skip.
bool can_run_as_nobody();
inline constexpr const char* cannot_run_as_nobody =
    "running the program as the user nobody needs root, and the program run directly, not "
    "under an emulator";
// Whether refuse_tmpfile, refuse_xattrs and the injected failures work here: not where the
// tests run under an emulator (qemu-user), which does not pass such a filter on as the
// kernel would.
bool can_refuse_calls();
inline constexpr const char* cannot_refuse_calls =
    "calls cannot be refused to the program here (a seccomp filter under qemu-user, say)";

// Whether address_space_limit can be tried: not under an emulator or a sanitizer, which
// need far more address space than the program itself.
bool can_limit_memory();
inline constexpr const char* cannot_limit_memory =
    "an address-space limit cannot be tried under an emulator or a sanitizer";

// Whether open_files_limit can be tried: not under an emulator or a sanitizer, which keep
// descriptors of their own.
bool can_limit_descriptors();
inline constexpr const char* cannot_limit_descriptors =
    "a limit of open files cannot be tried under an emulator or a sanitizer";

// Whether the program's system calls can be traced (by strace, at `tracer`): not where
// strace is missing or may not trace, nor under an emulator, whose own calls it would see.
bool can_trace();
inline constexpr const char* tracer = "/usr/bin/strace";
inline constexpr const char* cannot_trace =
    "strace (Debian: strace) is missing, may not trace here, or the program runs under an "
    "emulator";

// The permission bits of a file, set-ID and sticky bits included (0 where there is none).
mode_t mode_of(const std::filesystem::path& path);

struct Result {
  int exit = -1;   // the exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it
  std::string out, err;
};

class Child {
 public:
  Child(const Sandbox& box, const Launch& launch);
  Result wait();
  pid_t pid() const { return pid_; }

 private:
  const Sandbox& box_;
  pid_t pid_;
};

inline Result run(const Sandbox& box, const Launch& launch) { return Child(box, launch).wait(); }

// One run in a fresh sandbox and what must hold after it. The files of `before` are
// written first, then `prepare` runs; afterwards the files of `after` hold the given bytes
// (nothing: the file must not exist), every other file is as it was, and nothing else is
// in the directory. "{dir}" in `err` stands for the sandbox directory.
struct Case {
  const char* what;
  std::vector<std::pair<std::string, std::string>> before = {};
  std::function<void(const Sandbox&)> prepare = {};
  Launch launch = {.args = {"in.txt"}, .typed = "out.txt\n"};
  std::optional<std::string> console = {};  // standard output, where it is checked
  std::string err = {};
  int exit = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> after = {};
};

void check(const Case& c);

// CP866 text of about n bytes, of lines that end in CR LF.
std::string lines(std::size_t n, const std::string& line = "\x80\xa0\xe0 line\r\n");

// Whether the program holds its unfinished output open in the sandbox, with data in it.
bool writing(const Child& child, const Sandbox& box);

// A run whose input, a FIFO "in", is fed in two halves: `meanwhile` runs once the program is
// writing its output (it is given the program's process), then the rest is fed and the run
// ends.
Result fed_in_halves(const Sandbox& box, const std::string& half, const Launch& launch,
                     const std::function<void(pid_t)>& meanwhile);

}  // namespace test
