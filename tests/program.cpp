/*
 * Launches a program in a forked child inside a throwaway directory, then collects its exit status
 * and captured streams for comparison with what a test expects. Child builds the command line and
 * environment before the fork; the child process applies limits, descriptors, refusals and user,
 * in that order where it matters, and execs. If a set-up step that it checks fails, it exits with
 * a status from 120 to 126 instead. Child keeps a reference to its Sandbox, so the sandbox must
 * outlive it, and the captured text is read only once the process has ended.
 */
#include "program.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support.h"

namespace fs = std::filesystem;

namespace test {

namespace {

// A file that cannot be opened gives an empty string, as an empty file does. Child::wait relies on
// this when stdout_path sends the output elsewhere; Sandbox::read checks for the file first, to
// tell the two apart.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

#ifdef __NR_newfstatat
constexpr long fstatat_call = __NR_newfstatat;
#else
constexpr long fstatat_call = __NR_fstatat64;  // 32-bit systems
#endif

// Where the low 32 bits of a call's argument are, which the filter loads a word at a time.
constexpr std::uint32_t low_word_of(std::size_t arg) {
  // Arguments are 64 bits wide even on 32-bit systems. They start at offset 16, so argument 2 is
  // at 16 + 2 * 8 = 32, and its low word at 32 on a little-endian machine, at 36 on a big-endian
  // one.
  return offsetof(seccomp_data, args) + arg * sizeof(std::uint64_t) +
         (std::endian::native == std::endian::big ? sizeof(std::uint32_t) : 0);
}

// Makes the system refuse unnamed files and extended attributes, as a file system that
// lacks them does, for this process and the program it runs.
bool refuse_calls(const Launch& launch) {
  const std::uint32_t refuse = SECCOMP_RET_ERRNO | EOPNOTSUPP, allow = SECCOMP_RET_ALLOW;
  const std::uint32_t io_error = SECCOMP_RET_ERRNO | EIO;
  // A failure that is not asked for becomes an "allow" verdict rather than a missing instruction,
  // so the filter keeps one length and its jump distances hold for every launch.
  const auto when = [=](bool injected, std::uint32_t error) { return injected ? error : allow; };
  // The last two numbers of a jump are the instructions to skip when the test holds and when it
  // does not. For close, 0 and 3: another call skips the load, the comparison and the verdict;
  // close itself goes on to compare its descriptor with 1. An instruction added to a block needs
  // these distances changed. O_TMPFILE contains the O_DIRECTORY bit, which is masked out because
  // JSET matches on any shared bit and would otherwise catch plain openings of directories.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsetxattr, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.refuse_xattrs, refuse)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fdatasync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.data_flush_fails, io_error)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.fsync_fails, io_error)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.refuse_rename_flags, SECCOMP_RET_ERRNO | EINVAL)),
      // close(1); each test of an argument ends by loading the call's number again
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of(0)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.stdout_close_fails, io_error)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // stat(path) as the C library makes it: on 64-bit systems newfstatat without flags (fstat
      // passes AT_EMPTY_PATH, lstat NOFOLLOW), on 32-bit ones statx with AT_NO_AUTOMOUNT alone
      // (or fstatat64 without flags, where the kernel has no statx)
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, fstatat_call, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of(3)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.stat_finds_nothing, SECCOMP_RET_ERRNO | ENOENT)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statx, 0, 4),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of(2)),
      BPF_STMT(BPF_ALU | BPF_AND | BPF_K, ~std::uint32_t{AT_NO_AUTOMOUNT}),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.stat_finds_nothing, SECCOMP_RET_ERRNO | ENOENT)),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low_word_of(2)),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, when(launch.refuse_tmpfile, refuse)),
      BPF_STMT(BPF_RET | BPF_K, allow),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no_new_privs the kernel takes a filter only from a privileged process, so it is set
  // first. Neither can be undone, and both survive exec.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Runs in the child between fork and exec: only plain system calls.
[[noreturn]] void become_program(const Sandbox& box, const Launch& launch, const Command& command,
                                 const std::string& in_path, const passwd* nobody,
                                 char* const* environment) {
  // Done while still the tests' user: mkdtemp makes the sandbox's root with mode 0700, which
  // nobody could not pass later. Relative paths below are taken from this directory.
  if (chdir(box.dir().c_str()) != 0) _exit(120);
  umask(launch.umask);
  const rlimit no_core{0, 0};  // a signal that dumps core leaves no file in the sandbox
  setrlimit(RLIMIT_CORE, &no_core);
  if (launch.address_space_limit >= 0) {
    // The hard limit is lowered along with the soft one, so that an unprivileged program cannot
    // raise it again; the other limits do the same.
    const rlimit limit{static_cast<rlim_t>(launch.address_space_limit),
                       static_cast<rlim_t>(launch.address_space_limit)};
    setrlimit(RLIMIT_AS, &limit);
  }
  if (launch.file_size_limit >= 0) {
    const rlimit limit{static_cast<rlim_t>(launch.file_size_limit),
                       static_cast<rlim_t>(launch.file_size_limit)};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Ignored signals stay ignored across exec, so all are reset before the launch's own are set.
  // With SIGXFSZ ignored, say, a write beyond file_size_limit fails with EFBIG instead of killing
  // the program.
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);  // whatever the tests set
  for (const int sig : launch.ignored) signal(sig, SIG_IGN);
  const int in = open(in_path.c_str(), O_RDONLY);
  const std::string out_path =
      launch.stdout_path.empty() ? (box.root() / "stdout").string() : launch.stdout_path;
  const int out = open(out_path.c_str(),
                       O_WRONLY | O_CREAT | (launch.stdout_appended ? O_APPEND : O_TRUNC), 0644);
  const int err = open((box.root() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (in < 0 || out < 0 || err < 0) _exit(121);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  close(in);
  close(out);
  close(err);
  if (launch.stdout_closed) close(1);
  int pipe_ends[2];
  // Descriptor 1 ends up as the only write end of a pipe with no read end: a write raises SIGPIPE,
  // or fails with EPIPE where that signal is ignored.
  if (launch.stdout_broken_pipe && (pipe(pipe_ends) != 0 || dup2(pipe_ends[1], 1) != 1 ||
                                    close(pipe_ends[0]) != 0 || close(pipe_ends[1]) != 0))
    _exit(123);
  // A launch that asks for none of these runs without any filter, and so works where filters do
  // not.
  if ((launch.refuse_tmpfile || launch.refuse_xattrs || launch.stat_finds_nothing ||
       launch.stdout_close_fails || launch.data_flush_fails || launch.fsync_fails ||
       launch.refuse_rename_flags) &&
      !refuse_calls(launch))
    _exit(124);
  // The mounts are made private before the bind mount; where they are shared, it would otherwise
  // spread to the system's own namespace and hide the library from everything else.
  if (!launch.unloadable_library.empty() &&
      (unshare(CLONE_NEWNS) != 0 ||
       mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
       mount("/dev/null", launch.unloadable_library.c_str(), nullptr, MS_BIND, nullptr) != 0))
    _exit(126);
  // The limit is one above the highest descriptor number allowed: 5 leaves the program 3 and 4
  // beside its standard streams.
  if (launch.open_files_limit >= 0) {
    // The program starts with standard input, output and error only, whatever the test's
    // caller left open, so that the limit counts its own.
    close_range(3, ~0U, 0);
    const rlimit limit{static_cast<rlim_t>(launch.open_files_limit),
                       static_cast<rlim_t>(launch.open_files_limit)};
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (launch.as_nobody) {
    // The program is opened while the path to it may still be searched.
    const int program = open(command.path(), O_RDONLY | O_CLOEXEC);
    // Groups go before the user, since setuid gives up the right to change them.
    if (program < 0 || nobody == nullptr || setgroups(0, nullptr) != 0 ||
        setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
      _exit(125);
    fexecve(program, command.argv(), environment);
    _exit(122);
  }
  execve(command.path(), command.argv(), environment);
  _exit(122);
}

// The tests' environment for the program, but for the locale's variables, which only
// `settings` give.
std::vector<std::string> environment_for(const std::vector<std::string>& settings) {
  std::vector<std::string> out;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string setting = *variable;
    const std::string name = setting.substr(0, setting.find('='));
    if (name != "LANG" && name != "LANGUAGE" && name != "LOCPATH" && !name.starts_with("LC_"))
      out.push_back(setting);
  }
  out.insert(out.end(), settings.begin(), settings.end());
  return out;
}

}  // namespace

// The pointers in argv_ point into the strings of words_, so they are taken only once words_ is
// complete: growing it afterwards could move the strings. With a wrapper, its first word is what
// path() names and exec starts.
Command::Command(const std::vector<std::string>& args, const std::vector<std::string>& wrapper,
                 const std::string& program)
    : words_(wrapper) {
  words_.push_back(program.empty() ? KIRDECO_BINARY : program);
  words_.insert(words_.end(), args.begin(), args.end());
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
}

bool can_run_as_nobody() {
#ifdef KIRDECO_EMULATED
  return false;
#else
  return geteuid() == 0 && getpwnam("nobody") != nullptr;
#endif
}

// GCC says which sanitizer it builds with by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIRDECO_SANITIZED
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KIRDECO_SANITIZED
#endif
#endif

bool can_limit_memory() {
#if defined(KIRDECO_EMULATED) || defined(KIRDECO_SANITIZED)
  return false;
#else
  return true;
#endif
}

bool can_limit_descriptors() { return can_limit_memory(); }

bool can_trace() {
#ifdef KIRDECO_EMULATED
  return false;
#else
  // Tracing is tried once on /bin/true and the answer kept; a missing strace and a forbidden trace
  // both give a non-zero status.
  static const bool can =
      std::system((std::string(tracer) + " -o /dev/null /bin/true >/dev/null 2>&1").c_str()) == 0;
  return can;
#endif
}

// Follows symbolic links, so a link reports its target's mode. The mask drops the file type:
// 0100644 gives 0644.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Tried in a child because a filter cannot be taken off again. The child makes a refused call as
// well as installing the filter, and leaves by _exit so that the tests' buffers and exit handlers
// are not run twice.
bool can_refuse_calls() {
  static const bool can = [] {
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
      const bool refused = refuse_calls({.refuse_tmpfile = true}) &&
                           open(".", O_TMPFILE | O_WRONLY, 0600) < 0 && errno == EOPNOTSUPP;
      _exit(refused ? 0 : 1);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  return can;
}

// The program works in "work" below the root, while its captured streams lie in the root itself,
// so names() does not count them.
Sandbox::Sandbox() {
  std::string pattern = (fs::temp_directory_path() / "kirdeco-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root_ = pattern;
  dir_ = root_ / "work";
  fs::create_directory(dir_);
}

Sandbox::~Sandbox() {
  std::error_code ignored;
  // A test may have taken away rights to the directory, without which its files could not be
  // removed. The error_code forms keep the destructor from throwing.
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
  fs::remove_all(root_, ignored);
}

void Sandbox::write(const std::string& name, const std::string& bytes) const {
  std::ofstream(dir_ / name, std::ios::binary) << bytes;
}

std::optional<std::string> Sandbox::read(const std::string& name) const {
  // exists follows links, so a dangling link reads as no file, although names() still lists it.
  if (!fs::exists(dir_ / name)) return std::nullopt;
  return slurp(dir_ / name);
}

std::set<std::string> Sandbox::names() const {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_))
    names.insert(entry.path().filename().string());
  return names;
}

// The strings in settings must live until exec, as environment only points into them. The typed
// text goes through a temporary stream, closed before the fork, so the program finds all of it and
// then end of file.
Child::Child(const Sandbox& box, const Launch& launch) : box_(box) {
  const Command command(launch.args, launch.wrapper, launch.program);
  const std::string in_path = (box.root() / "stdin").string();
  std::ofstream(in_path, std::ios::binary) << launch.typed;
  const passwd* nobody = launch.as_nobody ? getpwnam("nobody") : nullptr;
  std::vector<std::string> settings = environment_for(launch.environment);
  std::vector<char*> environment;
  for (std::string& setting : settings) environment.push_back(setting.data());
  environment.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) become_program(box, launch, command, in_path, nobody, environment.data());
}

// May be called once: the process is reaped here, and a second call throws.
Result Child::wait() {
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid");
  Result r;
  if (WIFEXITED(status)) r.exit = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = slurp(box_.root() / "stdout");
  r.err = slurp(box_.root() / "stderr");
  return r;
}

void check(const Case& c) {
  SCOPED_TRACE(c.what);
  Sandbox box;
  for (const auto& [name, bytes] : c.before) box.write(name, bytes);
  if (c.prepare) c.prepare(box);
  // Taken after prepare, so what it made is expected to remain. From in, old and out, an `after`
  // entry that gives out no content leaves in and old as the names expected at the end.
  std::set<std::string> names = box.names();
  const Result r = run(box, c.launch);
  if (c.console) {
    EXPECT_PRED_FORMAT2(same_bytes, r.out, *c.console);
  }
  std::string err = c.err;
  if (const std::size_t at = err.find("{dir}"); at != std::string::npos)
    err.replace(at, 5, box.dir().string());
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.exit, c.exit);
  std::set<std::string> changed;
  for (const auto& [name, bytes] : c.after) {
    changed.insert(name);
    const std::optional<std::string> got = box.read(name);
    EXPECT_EQ(got.has_value(), bytes.has_value()) << name;
    if (got && bytes) {
      EXPECT_PRED_FORMAT2(same_bytes, *got, *bytes) << name;
    }
    if (bytes) {
      names.insert(name);
    } else {
      names.erase(name);
    }
  }
  for (const auto& [name, bytes] : c.before) {  // the input, and every other file, as it was
    if (!changed.contains(name)) {
      EXPECT_PRED_FORMAT2(same_bytes, box.read(name).value_or("(gone)"), bytes) << name;
    }
  }
  EXPECT_EQ(box.names(), names);  // and nothing else is left behind
}

// Adds whole lines until there are at least n bytes: the default line has 10, so n = 25 gives 30.
// The line must not be empty unless n is 0.
std::string lines(std::size_t n, const std::string& line) {
  std::string text;
  while (text.size() < n) text += line;
  return text;
}

// Looks through the process's open descriptors in /proc, where even an unnamed file shows a path
// in its directory. Files named "in" and "out" are passed over, so a test must use those names for
// its input and output. A process that is gone gives false.
bool writing(const Child& child, const Sandbox& box) {
  std::error_code error;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", error)) {
    const fs::path file = fs::read_symlink(fd, error);
    if (file.parent_path() == box.dir() && file.filename() != "in" && file.filename() != "out" &&
        fs::file_size(fd, error) > 0)
      return true;
  }
  return false;
}

Result fed_in_halves(const Sandbox& box, const std::string& half, const Launch& launch,
                     const std::function<void(pid_t)>& meanwhile) {
  const fs::path fifo = box.dir() / "in";
  if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  Child child(box, launch);
  // Blocks until the program opens the FIFO to read, so the launch must name "in" as its input.
  const int feed = open(fifo.c_str(), O_WRONLY);
  EXPECT_EQ(write(feed, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Waits at most 500 * 10 ms, 5 seconds. The half must be large enough for the program to write
  // some output before its input ends.
  for (int wait = 0; wait < 500 && !writing(child, box); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(writing(child, box));
  meanwhile(child.pid());
  EXPECT_EQ(write(feed, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  // Gives the program its end of input; waiting before this would never return while it still
  // reads.
  close(feed);
  return child.wait();
}

}  // namespace test
