#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "platform.h"
#include "system.h"

namespace platform {

namespace {

// The output's directory and the temporary name in it while there is one, for fatal() and
// the signal handler.
volatile int pending_directory = -1;
const char* volatile pending_temp = nullptr;
// The signals whose default action ends the process.
sigset_t ending_signals;

iconv_t console_converter = reinterpret_cast<iconv_t>(-1);

void remove_pending() {
  if (const char* temp = pending_temp) unlinkat(pending_directory, temp, 0);
}

extern "C" void on_ending_signal(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Holds the ending signals back while the temporary file and its record disagree.
class InterruptsHeld {
 public:
  InterruptsHeld() { sigprocmask(SIG_BLOCK, &ending_signals, &saved_); }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

void console_write(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size())) fatal_system("standard output");
}

const char* path_of(const std::string& name) { return checked_name(name).c_str(); }

std::string directory_of(const std::string& path) { return platform::directory_of(path, "/"); }

// The file that a name finally stands for, following symbolic links (even a dangling one).
std::string resolve_links(const std::string& name) {
  std::string path = name;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(path_of(path), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
    ssize_t length;
    while ((length = readlink(path.c_str(), link.data(), link.size())) >= 0 &&
           static_cast<std::size_t>(length) == link.size())
      link.resize(link.size() * 2);
    if (length < 0) fatal_system(name);
    link.resize(static_cast<std::size_t>(length));
    path = link.front() == '/' ? link : directory_of(path) + "/" + link;
  }
  errno = ELOOP;
  fatal_system(name);
}

// The last part of a path, the name of the file in its directory.
const char* base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

// A directory as the user can find it: relative ones from the current directory.
std::string shown(const std::string& directory) {
  if (directory.front() == '/') return directory;
  char here[PATH_MAX];
  if (getcwd(here, sizeof here) == nullptr) return directory;
  return directory == "." ? here : std::string(here) + "/" + directory;
}

// What was refused (in its directory, when the directory is given) and the system's reason.
[[noreturn]] void fail(const std::string& name, std::string refused,
                       const std::string& directory = {}) {
  const int error = errno;
  if (!directory.empty()) refused += " in its directory " + shown(directory);
  errno = error;
  fatal(name, refused + ": " + os::last_error());
}

// A function of one of the system's libraries, loaded when it is first needed: only a
// run that replaces a file uses libacl and libattr, and loading them at the start cost
// every run about as much as the rest of its start-up.
template <typename Function>
Function* library_function(const std::string& name, const char* library, const char* symbol) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  void* function = handle != nullptr ? dlsym(handle, symbol) : nullptr;
  if (function == nullptr) {
    const char* why = dlerror();
    fatal(name, std::string("cannot load ") + library + ": " + (why ? why : symbol));
  }
  return reinterpret_cast<Function*>(function);
}

// Calls make(name) with new names ".kirdeco-XXXXXX" in dir until one is free, and records
// the name for removal before a signal can see it. make() returns -1 with errno set when
// it fails.
template <class Make>
int make_temp(int dir, std::string& temp, Make make) {
  const InterruptsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = temporary_name();
    const int made = make(name.c_str());
    if (made >= 0) {
      temp = std::move(name);
      pending_directory = dir;
      pending_temp = temp.c_str();
      return made;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// Cuts a file of our own to the length written, where reserve() made it longer.
void release_unused(int fd, const std::string& name) {
  struct stat st;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || fstat(fd, &st) != 0) fatal_system(name);
  if (st.st_size > end && ftruncate(fd, end) != 0) fatal_system(name);
}

}  // namespace

void start() {
  // A write past the file size limit or into a pipe without a reader fails and is reported
  // like any other failed write, instead of ending the program silently.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // Every other signal that would end the program removes the temporary file first, then
  // ends it the same way; one ignored at the start (as under nohup) stays ignored.
  sigemptyset(&ending_signals);
  for (int sig : {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS})
    sigaddset(&ending_signals, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&ending_signals, sig);
  // One call a signal, as the start of the program is most of the time on a small file:
  // the handler is set and taken back where the signal was ignored, all of them held back
  // meanwhile so that none meets the handler it should not (a pending one that was ignored
  // is dropped when it is ignored again).
  struct sigaction act {};
  act.sa_handler = on_ending_signal;
  sigemptyset(&act.sa_mask);
  {
    const InterruptsHeld held;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction old;
      if (sigismember(&ending_signals, sig) && sigaction(sig, &act, &old) == 0 &&
          old.sa_handler == SIG_IGN)
        sigaction(sig, &old, nullptr);
    }
  }

  // On a terminal the CP866 texts are shown in the terminal's character set: the locale's,
  // or where the locale is not installed (as in many containers) the one its name gives.
  if (isatty(STDOUT_FILENO)) {
    std::string charset;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
      charset = nl_langinfo(CODESET);
    } else {
      for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* name = std::getenv(variable);
        if (name == nullptr || *name == '\0') continue;
        charset = console::codeset_of(name);
        break;
      }
    }
    if (charset != "CP866" && charset != "IBM866") {
      console_converter = iconv_open(charset.c_str(), "CP866");
      // A character set unknown or not named: ASCII, which any terminal shows.
      if (console_converter == reinterpret_cast<iconv_t>(-1))
        console_converter = iconv_open("ASCII", "CP866");
    }
  }
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void print(std::string_view cp866_text) {
  if (console_converter == reinterpret_cast<iconv_t>(-1)) return console_write(cp866_text);
  std::string shown;
  char* in = const_cast<char*>(cp866_text.data());
  std::size_t in_left = cp866_text.size();
  while (in_left > 0) {
    char buffer[256];
    char* out = buffer;
    std::size_t out_left = sizeof buffer;
    const std::size_t done = iconv(console_converter, &in, &in_left, &out, &out_left);
    shown.append(buffer, static_cast<std::size_t>(out - buffer));
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {  // a byte it lacks
      shown += console::latin(static_cast<unsigned char>(*in));
      ++in;
      --in_left;
    }
  }
  console_write(shown);
}

// A name on a terminal must not drive it; redirected, it keeps its bytes.
void print_name(std::string_view name) {
  console_write(isatty(STDOUT_FILENO) ? console::visible(name) : std::string(name));
}

void print_line_end() { console_write("\n"); }

void end_console() {
  if (close(STDOUT_FILENO) != 0) fatal_system("standard output");
}

std::optional<std::string> read_line() {
  std::string line;
  for (;;) {
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal_system("standard input");
    if (got == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    line += c;
  }
}

namespace os {

std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n) {
  for (;;) {
    const ssize_t done = ::write(static_cast<int>(handle), data, n);
    if (done >= 0 || errno != EINTR) return done;
  }
}

void remove_pending_output() { remove_pending(); }

void report(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(STDERR_FILENO, text.data(), text.size());
}

// Safe from any thread; every output is written with write(2), so nothing is lost.
void exit_failure() { _exit(1); }

std::string last_error() { return std::strerror(errno); }

std::string invalid_name_reason() { return std::strerror(EINVAL); }

bool random_bytes(void* buffer, std::size_t n) {
  return getrandom(buffer, n, 0) == static_cast<ssize_t>(n);
}

}  // namespace os

struct Input::File {
  std::string name;
  int fd;
  os::FileId id;
};

Input::Input(const std::string& name) {
  const int fd = open(path_of(name), O_RDONLY);
  if (fd < 0) fatal_system(name);
  struct stat st;
  if (fstat(fd, &st) != 0) fatal_system(name);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_system(name);
  }
  file_.reset(new File{name, fd, {st.st_dev, st.st_ino}});
}

Input::~Input() { close(file_->fd); }

std::size_t Input::read(unsigned char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(file_->fd, buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fatal_system(file_->name);
  }
}

std::size_t Input::read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = pread(file_->fd, buffer, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fatal_system(file_->name);
  }
}

struct Output::File {
  std::string name;    // as given, for messages
  std::string target;  // the file that is replaced
  std::string temp;    // empty when the file is written directly or has no name yet
  int fd = -1;
  int directory = -1;  // the target's directory; -1 when written directly
};

Output::Output(const std::string& name, const Input& input) : file_(new File) {
  file_->name = name;
  struct stat st;
  const bool exists = stat(path_of(name), &st) == 0;
  if (!exists && errno != ENOENT) fatal_system(name);
  if (exists && os::FileId{st.st_dev, st.st_ino} == input.file_->id)
    fatal(name, "is the input file");
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_system(name);
  }
  if (exists && !S_ISREG(st.st_mode)) {  // a FIFO or a device cannot be replaced
    const int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) fatal_system(name);
    file_->fd = fd;
    return;
  }

  file_->target = resolve_links(name);
  // Replacing a file must not get round its write protection.
  if (exists && access(file_->target.c_str(), W_OK) != 0) fatal_system(name);

  // Names in the directory are taken relative to it, so that no temporary name can be
  // longer than a path the system accepts.
  const std::string directory = directory_of(file_->target);
  const int dir = open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fatal_system(name);
  file_->directory = dir;
  int old = -1;
  if (exists &&
      (old = openat(dir, base_name(file_->target), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) < 0)
    fail(name, "cannot read the ACL and extended attributes of the file");

  // A new output is created as any new file is (the umask and a default ACL apply); one
  // that replaces a file is private until it has that file's permissions. It has no name
  // until it is complete, so that nothing is left if the program is killed; only where the
  // file system has no unnamed files does it get a temporary name now.
  const mode_t mode = exists ? 0600 : 0666;
  int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    fd = make_temp(dir, file_->temp, [&](const char* temp) {
      return openat(dir, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
  }
  if (fd < 0) fail(name, "cannot create the new file", directory);
  file_->fd = fd;
  if (!exists) return;

  // The owner where allowed (else at least the group), then the mode, which a change of
  // owner may have cut, then the ACL and the extended attributes.
  if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
  if (fchmod(fd, st.st_mode & 07777) != 0) fatal_system(name);
  const auto copy_acl =
      library_function<decltype(perm_copy_fd)>(name, "libacl.so.1", "perm_copy_fd");
  const auto copy_attributes =
      library_function<decltype(attr_copy_fd)>(name, "libattr.so.1", "attr_copy_fd");
  if (copy_acl(file_->target.c_str(), old, name.c_str(), fd, nullptr) != 0)
    fail(name, "cannot give the new file the ACL of the old one");
  if (copy_attributes(file_->target.c_str(), old, name.c_str(), fd, nullptr, nullptr) != 0)
    fail(name, "cannot give the new file the extended attributes of the old one");
  close(old);
}

Output::~Output() {
  if (file_->fd >= 0) close(file_->fd);
  if (file_->directory >= 0) close(file_->directory);
}

void Output::write(const unsigned char* data, std::size_t n) {
  if (!write_all(file_->fd, data, n)) fatal_system(file_->name);
}

void Output::commit() {
  const int fd = file_->fd;
  if (!file_->target.empty()) release_unused(fd, file_->name);
  const int dir = file_->directory;
  file_->fd = -1;
  const InterruptsHeld held;
  if (dir >= 0 && file_->temp.empty()) {  // the complete unnamed file gets a temporary name
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int linked = make_temp(dir, file_->temp, [&](const char* temp) {
      const int done = linkat(AT_FDCWD, self.c_str(), dir, temp, AT_SYMLINK_FOLLOW);
      if (done != 0 && errno == ENOENT)  // no /proc: the way that needs privilege
        return linkat(fd, "", dir, temp, AT_EMPTY_PATH);
      return done;
    });
    if (linked < 0) fail(file_->name, "cannot name the new file", directory_of(file_->target));
  }
  if (close(fd) != 0) fatal_system(file_->name);
  if (dir < 0) return;
  if (renameat(dir, file_->temp.c_str(), dir, base_name(file_->target)) != 0)
    fail(file_->name, "cannot put the new file in its place", directory_of(file_->target));
  pending_temp = nullptr;
}

// What makes the conversion fast; none of it changes what is written.

unsigned processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(CPU_COUNT(&set));
}

std::optional<std::uint64_t> Input::size() const {
  struct stat st;
  if (fstat(file_->fd, &st) != 0) fatal_system(file_->name);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void Output::reserve(std::uint64_t n) {
  if (file_->target.empty() || n == 0) return;  // only a file of our own is given a size
  if (fallocate(file_->fd, 0, 0, static_cast<off_t>(n)) == 0) return;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) fatal_system(file_->name);
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
}

void Output::forget_replaced() const {
  if (file_->target.empty()) return;  // written directly
  const int fd = open(file_->target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;  // none, or not ours to read: it stays as it is
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

}  // namespace platform
