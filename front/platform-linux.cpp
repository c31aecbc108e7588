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

#include <atomic>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "console.h"
#include "platform.h"
#include "system.h"

namespace platform {

namespace {

// The output's directory and the temporary name in it while there is one, for fatal() and
// the signal handler, which may read them on any thread at any moment.
std::atomic<int> pending_directory{-1};
std::atomic<const char*> pending_temp{nullptr};
static_assert(std::atomic<int>::is_always_lock_free &&
              std::atomic<const char*>::is_always_lock_free);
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

// Holds the ending signals back while the temporary file and its record disagree. The mask
// is the calling thread's only, so it is used only while no other thread runs: at the
// start, when the new file is made, and in commit(), after the conversion.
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

// Every signal that would end the program removes the temporary file first, then ends it
// the same way; one ignored at the start (as under nohup) stays ignored. Only a file named
// while the conversion runs needs this: an unnamed one vanishes with the program, and the
// name it gets at the end exists only while the signals are held back. Setting the handlers
// at the start of every run cost a small file's run over a third of its system calls. The
// signals are held back meanwhile, so that none meets the handler it should not (a pending
// one that was ignored is dropped when it is ignored again); called while no other thread
// runs.
void catch_ending_signals() {
  const InterruptsHeld held;
  struct sigaction act {};
  act.sa_handler = on_ending_signal;
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (sigismember(&ending_signals, sig) && sigaction(sig, &act, &old) == 0 &&
        old.sa_handler == SIG_IGN)
      sigaction(sig, &old, nullptr);
  }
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

}  // namespace

void start() {
  // Memory that cannot be had ends the program as any other failure does; where even the
  // message finds none, the same line is written as it stands.
  std::set_new_handler([] {
    static std::atomic_flag failed;
    if (failed.test_and_set()) {
      static constexpr char line[] = "kirdeco: memory: Cannot allocate memory\n";
      remove_pending();
      (void)!::write(STDERR_FILENO, line, sizeof line - 1);
      _exit(1);
    }
    errno = ENOMEM;
    fatal_system("memory");
  });

  // A write past the file size limit or into a pipe without a reader fails and is reported
  // like any other failed write, instead of ending the program silently.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // The signals that would end the program; they are caught only once the output has a
  // name to remove (see catch_ending_signals()).
  sigemptyset(&ending_signals);
  for (int sig : {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS})
    sigaddset(&ending_signals, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&ending_signals, sig);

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
    // No name is longer; reading on would only take memory and time.
    if (line.size() > PATH_MAX) fatal("output file", std::strerror(ENAMETOOLONG));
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
  std::string target;  // the file that is replaced or made, symbolic links followed
  std::string temp;    // the new file's temporary name, once it has one
  int fd = -1;
  int directory = -1;  // the target's directory; -1 when written directly
  std::uint64_t written = 0;
  std::uint64_t reserved = 0;          // the size reserve() gave the file
  std::optional<os::FileId> replaced;  // the file examined at the start, if there was one
};

namespace {

os::FileId id_of(const struct stat& st) { return {st.st_dev, st.st_ino}; }

[[noreturn]] void changed(const Output::File& f) {
  fatal(f.name, "is no longer the file it was at the start; it is left as it is");
}

[[noreturn]] void created(const Output::File& f) {
  fatal(f.name, "was created during the run; it is left as it is");
}

// What the output's name stands for at the start, if anything: neither the input nor a
// directory.
std::optional<struct stat> refuse_input_or_directory(const std::string& name,
                                                     const Input::File& input) {
  struct stat st;
  if (stat(path_of(name), &st) != 0) {
    if (errno != ENOENT) fatal_system(name);
    return std::nullopt;
  }
  if (id_of(st) == input.id) fatal(name, "is the input file");
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_system(name);
  }
  return st;
}

// A FIFO or a device cannot be replaced: it is written as it is.
int open_directly(const std::string& name) {
  const int fd = open(name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fatal_system(name);
  return fd;
}

// A new output is created as any new file is (the umask and a default ACL apply); one that
// replaces a file is private until it has that file's permissions. It has no name until it
// is complete, so that nothing is left if the program is killed; only where the file system
// has no unnamed files does it get a temporary name now.
int create_new_file(Output::File& f) {
  const mode_t mode = f.replaced ? 0600 : 0666;
  int fd = openat(f.directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    catch_ending_signals();  // the name stays while the conversion runs
    fd = make_temp(f.directory, f.temp, [&](const char* temp) {
      return openat(f.directory, temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    });
  }
  if (fd < 0) fail(f.name, "cannot create the new file", directory_of(f.target));
  return fd;
}

// The complete unnamed file gets a temporary name beside the output.
void name_new_file(Output::File& f) {
  if (!f.temp.empty()) return;
  const std::string self = "/proc/self/fd/" + std::to_string(f.fd);
  const int linked = make_temp(f.directory, f.temp, [&](const char* temp) {
    const int done = linkat(AT_FDCWD, self.c_str(), f.directory, temp, AT_SYMLINK_FOLLOW);
    if (done != 0 && errno == ENOENT)  // no /proc: the way that needs privilege
      return linkat(f.fd, "", f.directory, temp, AT_EMPTY_PATH);
    return done;
  });
  if (linked < 0) fail(f.name, "cannot name the new file", directory_of(f.target));
}

// The old file's mode for a new file whose owner or group is the runner's instead: whoever
// held the class that changed is now among the group or the others, which get no more than
// it had; the group bits go where the group changed, and the set-ID bits in either case.
mode_t narrowed(mode_t mode, bool owner_kept, bool group_kept) {
  if (owner_kept && group_kept) return mode;
  const mode_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7;
  mode_t kept_group = group, others = mode & 7;
  if (!owner_kept) {
    kept_group &= owner;
    others &= owner;
  }
  if (!group_kept) {
    kept_group = 0;
    others &= group;
  }
  return (mode & (S_IRWXU | S_ISVTX)) | kept_group << 3 | others;
}

// The protections of the file about to be replaced, read now (not at the start, so that a
// change made meanwhile is kept) and put on the new file after its last write (the system
// drops a file capability at a write). The owner where allowed, else at least the group;
// the mode, narrowed where either is the runner's instead, so that no one gains a right;
// the ACL and the extended attributes.
void copy_protections(const Output::File& f) {
  const int old =
      openat(f.directory, base_name(f.target), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old < 0 && (errno == ENOENT || errno == ELOOP)) changed(f);
  if (old < 0) fail(f.name, "cannot read the ACL and extended attributes of the file");
  struct stat st;
  if (fstat(old, &st) != 0) fatal_system(f.name);
  if (id_of(st) != *f.replaced) changed(f);
  // Made read-only during the run, it is refused as it would have been at the start.
  if (faccessat(f.directory, base_name(f.target), W_OK, 0) != 0) fatal_system(f.name);
  const bool owner_kept = fchown(f.fd, st.st_uid, st.st_gid) == 0;
  const bool group_kept = owner_kept || fchown(f.fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  // A file of the runner's own keeps its owner even where its group cannot be kept.
  const mode_t mode =
      narrowed(st.st_mode & 07777, owner_kept || st.st_uid == geteuid(), group_kept);
  if (fchmod(f.fd, mode) != 0) fatal_system(f.name);
  const auto copy_acl =
      library_function<decltype(perm_copy_fd)>(f.name, "libacl.so.1", "perm_copy_fd");
  const auto copy_attributes =
      library_function<decltype(attr_copy_fd)>(f.name, "libattr.so.1", "attr_copy_fd");
  if (copy_acl(f.target.c_str(), old, f.name.c_str(), f.fd, nullptr) != 0)
    fail(f.name, "cannot give the new file the ACL of the old one");
  if (copy_attributes(f.target.c_str(), old, f.name.c_str(), f.fd, nullptr, nullptr) != 0)
    fail(f.name, "cannot give the new file the extended attributes of the old one");
  // The ACL brought the old group bits back; the narrowed mode narrows its mask too.
  if (mode != (st.st_mode & 07777) && fchmod(f.fd, mode) != 0) fatal_system(f.name);
  close(old);
}

// The new file's data on the disk before it takes the output's name: a power cut after
// that finds either file whole. It is flushed under its temporary name, as an unnamed file
// flushed before it was linked came back empty on some file systems.
void flush(const Output::File& f) {
  if (fdatasync(f.fd) != 0) fatal_system(f.name);
}

// The new file takes the output's name, and the entry is made durable. A new output never
// replaces a file made at its name meanwhile. A replaced one swaps names with the old file
// in one step, and what it displaced must be the file examined at the start: any other is
// swapped back and kept. (Comparing first and renaming then would leave a moment in which
// another file could be put there and lost.) Where the file system cannot swap, that
// comparison just before the rename is all there is.
void put_in_place(Output::File& f) {
  const int dir = f.directory;
  const char* temp = f.temp.c_str();
  const char* target = base_name(f.target);
  const std::string directory = directory_of(f.target);
  if (!f.replaced) {
    // Where the file system has no such rename, a second name, which is never put over a
    // file either, then the temporary one removed.
    const bool renamed = renameat2(dir, temp, dir, target, RENAME_NOREPLACE) == 0;
    if (!renamed && (errno != EINVAL || linkat(dir, temp, dir, target, 0) != 0)) {
      if (errno == EEXIST) created(f);
      fail(f.name, "cannot put the new file in its place", directory);
    }
    pending_temp = nullptr;
    if (!renamed && unlinkat(dir, temp, 0) != 0)
      fail(f.name, "cannot remove the name " + f.temp, directory);
    return;
  }
  if (renameat2(dir, temp, dir, target, RENAME_EXCHANGE) == 0) {
    struct stat st;
    if (fstatat(dir, temp, &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != *f.replaced) {
      if (renameat2(dir, temp, dir, target, RENAME_EXCHANGE) != 0) {
        pending_temp = nullptr;  // it names the other file now
        fail(f.name, "a file put there during the run is left as " + f.temp, directory);
      }
      changed(f);
    }
    pending_temp = nullptr;  // it names the old file now
    if (unlinkat(dir, temp, 0) != 0) fail(f.name, "the old output is left as " + f.temp, directory);
    return;
  }
  if (errno == ENOENT) changed(f);
  if (errno != EINVAL) fail(f.name, "cannot put the new file in its place", directory);
  struct stat st;
  if (fstatat(dir, target, &st, AT_SYMLINK_NOFOLLOW) != 0 || id_of(st) != *f.replaced) changed(f);
  if (renameat(dir, temp, dir, target) != 0)
    fail(f.name, "cannot put the new file in its place", directory);
  pending_temp = nullptr;
}

// The directory entry on the disk before the program says it is done. Where the directory
// cannot be opened to be flushed (it may not be read), its whole file system is.
void make_entry_durable(const Output::File& f) {
  const int dir = openat(f.directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool flushed = dir >= 0 ? fsync(dir) == 0 : syncfs(f.fd) == 0;
  const int error = errno;
  if (dir >= 0) close(dir);
  errno = error;
  if (!flushed) fail(f.name, "the new output is in place but may not survive a power cut");
}

}  // namespace

Output::Output(const std::string& name, const Input& input) : file_(new File) {
  File& f = *file_;
  f.name = name;
  const std::optional<struct stat> existing = refuse_input_or_directory(name, *input.file_);
  if (existing && !S_ISREG(existing->st_mode)) {
    f.fd = open_directly(name);
    return;
  }
  if (existing) f.replaced = id_of(*existing);
  f.target = resolve_links(name);
  // Replacing a file must not get round its write protection.
  if (existing && access(f.target.c_str(), W_OK) != 0) fatal_system(name);
  // Names in the directory are taken relative to it, so that no temporary name can be
  // longer than a path the system accepts.
  f.directory = open(directory_of(f.target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (f.directory < 0) fatal_system(name);
  f.fd = create_new_file(f);
}

Output::~Output() {
  if (file_->fd >= 0) close(file_->fd);
  if (file_->directory >= 0) close(file_->directory);
}

void Output::write(const unsigned char* data, std::size_t n) {
  File& f = *file_;
  if (!write_all(f.fd, data, n)) fatal_system(f.name);
  if (f.directory < 0) return;
  // The block starts on its way to the disk now, so that the flush at the end waits only for
  // the last ones; what fails is reported by that flush.
  sync_file_range(f.fd, static_cast<off_t>(f.written), static_cast<off_t>(n),
                  SYNC_FILE_RANGE_WRITE);
  f.written += n;
}

// Everything that can fail comes before the new file takes the output's name, so that a
// failed run has changed nothing; only the flush of the directory comes after.
void Output::commit() {
  File& f = *file_;
  if (f.directory < 0) {  // written directly
    const int fd = std::exchange(f.fd, -1);
    if (close(fd) != 0) fatal_system(f.name);
    return;
  }
  // A file reserve() made longer than what was written is cut to it.
  if (f.reserved > f.written && ftruncate(f.fd, static_cast<off_t>(f.written)) != 0)
    fatal_system(f.name);
  const InterruptsHeld held;
  name_new_file(f);
  if (f.replaced) copy_protections(f);
  flush(f);
  put_in_place(f);
  make_entry_durable(f);
  const int fd = std::exchange(f.fd, -1);
  if (close(fd) != 0) fail(f.name, "the new output is in place but may not survive a power cut");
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
  if (fallocate(file_->fd, 0, 0, static_cast<off_t>(n)) == 0) {
    file_->reserved = n;
    return;
  }
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) fatal_system(file_->name);
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
}

bool Output::replaces() const { return file_->replaced.has_value(); }

void Output::forget_replaced() const {
  if (file_->target.empty()) return;  // written directly
  const int fd = open(file_->target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;  // none, or not ours to read: it stays as it is
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

}  // namespace platform
