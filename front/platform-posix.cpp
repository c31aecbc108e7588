#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace platform {

namespace {

// The temporary output while it exists, for fatal() and the signal handler.
const char* volatile pending_temp = nullptr;
constexpr int interrupts[] = {SIGINT, SIGTERM, SIGHUP};

mode_t new_file_mode = 0644;

iconv_t console_converter = reinterpret_cast<iconv_t>(-1);

extern "C" void on_interrupt(int sig) {
  if (const char* temp = pending_temp) unlink(temp);
  signal(sig, SIG_DFL);
  raise(sig);
}

// Holds the interrupts back while the temporary file and its record disagree.
class InterruptsHeld {
 public:
  InterruptsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : interrupts) sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, &saved_);
  }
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

// Cuts a file of our own to the length written, where reserve() made it longer.
void release_unused(int fd, const std::string& name) {
  struct stat st;
  const off_t end = lseek(fd, 0, SEEK_CUR);
  if (end < 0 || fstat(fd, &st) != 0) fatal_system(name);
  if (st.st_size > end && ftruncate(fd, end) != 0) fatal_system(name);
}

}  // namespace

void start() {
  // The umask can only be read by setting it.
  const mode_t mask = umask(0);
  umask(mask);
  new_file_mode = 0666 & ~mask;

  for (int sig : interrupts) {
    struct sigaction old;
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // as under nohup: stays ignored
    struct sigaction act {};
    act.sa_handler = on_interrupt;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }

  // On a terminal the CP866 texts are shown in the terminal's character set.
  if (isatty(STDOUT_FILENO) && std::setlocale(LC_CTYPE, "") != nullptr) {
    const std::string charset = nl_langinfo(CODESET);
    if (charset != "CP866" && charset != "IBM866")
      console_converter = iconv_open((charset + "//TRANSLIT").c_str(), "CP866");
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
    if (done == static_cast<std::size_t>(-1) && errno != E2BIG) {  // not to be shown
      shown += '?';
      ++in;
      --in_left;
    }
  }
  console_write(shown);
}

void print_name(std::string_view name) { console_write(name); }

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

void fatal_system(std::string_view what) { fatal(what, std::strerror(errno)); }

namespace os {

std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n) {
  for (;;) {
    const ssize_t done = ::write(static_cast<int>(handle), data, n);
    if (done >= 0 || errno != EINTR) return done;
  }
}

void remove_pending_output() {
  if (const char* temp = pending_temp) unlink(temp);
}

void report(std::string_view line) {
  std::string text(line);
  text += '\n';
  write_all(STDERR_FILENO, text.data(), text.size());
}

// Safe from any thread; every output is written with write(2), so nothing is lost.
void exit_failure() { _exit(1); }

std::string invalid_name_reason() { return std::strerror(EINVAL); }

}  // namespace os

Input::Input(const std::string& name) : name_(name) {
  const int fd = open(path_of(name), O_RDONLY);
  if (fd < 0) fatal_system(name);
  handle_ = fd;
  struct stat st;
  if (fstat(fd, &st) != 0) fatal_system(name);
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_system(name);
  }
  volume_ = st.st_dev;
  index_ = st.st_ino;
}

Input::~Input() { close(static_cast<int>(handle_)); }

std::size_t Input::read(unsigned char* buffer, std::size_t n) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle_), buffer, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) fatal_system(name_);
  }
}

Output::Output(const std::string& name, const Input& input) : name_(name) {
  struct stat st;
  const bool exists = stat(path_of(name), &st) == 0;
  if (!exists && errno != ENOENT) fatal_system(name);
  if (exists && st.st_dev == input.volume_ && st.st_ino == input.index_)
    fatal(name, "is the input file");
  if (exists && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    fatal_system(name);
  }
  if (exists && !S_ISREG(st.st_mode)) {  // a FIFO or a device cannot be replaced
    const int fd = open(name.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) fatal_system(name);
    handle_ = fd;
    return;
  }

  target_ = resolve_links(name);
  // Replacing a file must not get round its write protection.
  if (exists && access(target_.c_str(), W_OK) != 0) fatal_system(name);

  std::string temp = directory_of(target_) + "/.kirdeco-XXXXXX";
  int fd;
  {
    const InterruptsHeld held;
    fd = mkstemp(temp.data());
    if (fd < 0) fatal_system(name);
    temp_ = std::move(temp);
    pending_temp = temp_.c_str();
  }
  handle_ = fd;
  if (exists) {
    // Keep the owner where allowed (else at least the group), then the permissions,
    // which a change of owner may have cleared.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, static_cast<uid_t>(-1), st.st_gid);
    if (fchmod(fd, st.st_mode & 07777) != 0) fatal_system(name);
  } else if (fchmod(fd, new_file_mode) != 0) {
    fatal_system(name);
  }
}

Output::~Output() {
  if (handle_ >= 0) close(static_cast<int>(handle_));
}

void Output::write(const unsigned char* data, std::size_t n) {
  if (!write_all(static_cast<int>(handle_), data, n)) fatal_system(name_);
}

void Output::commit() {
  const int fd = static_cast<int>(handle_);
  if (!target_.empty()) release_unused(fd, name_);
  handle_ = -1;
  if (close(fd) != 0) fatal_system(name_);
  if (temp_.empty()) return;
  const InterruptsHeld held;
  if (rename(temp_.c_str(), target_.c_str()) != 0) fatal_system(name_);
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
  if (fstat(static_cast<int>(handle_), &st) != 0) fatal_system(name_);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void Output::reserve(std::uint64_t n) {
  if (target_.empty() || n == 0) return;  // only a file of our own is given a size
  if (fallocate(static_cast<int>(handle_), 0, 0, static_cast<off_t>(n)) == 0) return;
  if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) fatal_system(name_);
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
}

void Output::forget_replaced() const {
  if (target_.empty()) return;  // written directly
  const int fd = open(target_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return;  // none, or not ours to read: it stays as it is
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

}  // namespace platform
