#include "os/platform.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "dialogue/console.h"
#include "os/linux/files.h"
#include "os/linux/line_editor.h"
#include "os/linux/terminal.h"
#include "os/platform_internal.h"

namespace platform {

namespace {

// On a terminal, whether standard output is one (found at the start), and the line that has
// not ended yet (see print()).
bool stdout_is_terminal = false;
std::string open_line;

void console_write(std::string_view bytes) {
  if (!write_all(STDOUT_FILENO, bytes.data(), bytes.size()))
    fatal_system(translated("standard output"));
}

const char* path_of(const std::string& name) { return checked_name(name).c_str(); }

}  // namespace

void start() {
  // Memory that cannot be had ends the program as any other failure does; where even the
  // message finds none, the same line is written as it stands.
  std::set_new_handler([] {
    static std::atomic_flag failed;
    if (failed.test_and_set()) {
      static constexpr char line[] = "kirdeco: memory: Cannot allocate memory\n";
      linux_files::remove_pending();
      (void)!::write(STDERR_FILENO, line, sizeof line - 1);
      _exit(1);
    }
    errno = ENOMEM;
    fatal_system(translated("memory"));
  });

  // A write past the file size limit or into a pipe without a reader fails and is reported
  // like any other failed write, instead of ending the program silently.
  signal(SIGXFSZ, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);

  // The signals that would end the program; they are caught only once the output has a
  // name to remove.
  linux_files::start();

  if (isatty(STDOUT_FILENO)) {
    stdout_is_terminal = true;
    terminal::open();
  }
}

std::vector<std::string> arguments(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

// On a terminal a line is written when it ends, so that the prompt, the line still open
// when a line is read, can be given to line editing to show. Redirected, the words wait
// until a line is read, a message is reported or the console ends, and go in one write: a
// write each was a tenth of a small file's system calls.
void print(std::string_view cp866_text) {
  if (!stdout_is_terminal) {
    open_line += cp866_text;
    return;
  }
  open_line += terminal::text(cp866_text);
}

// Redirected, a name keeps its bytes.
void print_name(std::string_view name) {
  open_line += stdout_is_terminal ? terminal::shown_name(name) : std::string(name);
}

void print_line_end() {
  open_line += '\n';
  if (stdout_is_terminal) console_write(std::exchange(open_line, {}));
}

// A terminal's window does not close with the program.
void hold_window() {}

void end_console() {
  if (!open_line.empty()) console_write(std::exchange(open_line, {}));
  if (close(STDOUT_FILENO) != 0) fatal_system(translated("standard output"));
}

namespace {

// The line as the terminal hands it over without editing, or as it comes from a pipe or a file.
std::optional<std::string> read_plain_line() {
  std::string line;
  for (;;) {
    char c;
    const ssize_t got = ::read(STDIN_FILENO, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fatal_system(translated("standard input"));
    if (got == 0) return line.empty() ? std::nullopt : std::optional(line);
    if (c == '\n') return line;
    // No name is longer; reading on would only take memory and time.
    if (line.size() > PATH_MAX)
      fatal(translated("output file"), linux_files::error_text(ENAMETOOLONG));
    line += c;
  }
}

// Whether a whole line or the end of the input was typed before the prompt: the terminal's
// own reading takes them as typed, where libedit would find an end of input typed so as a
// NUL byte, and wait on.
bool typed_ahead() {
  pollfd in{STDIN_FILENO, POLLIN, 0};
  return poll(&in, 1, 0) > 0;
}

}  // namespace

// Line editing needs both ends at the terminal, and a C library that reads the terminal's
// character set, or it could not tell how wide the prompt is.
std::optional<std::string> read_line() {
  const std::string prompt = std::exchange(open_line, {});
  const bool editing = stdout_is_terminal && isatty(STDIN_FILENO) && !typed_ahead() &&
                       std::mbstowcs(nullptr, prompt.c_str(), 0) != static_cast<std::size_t>(-1) &&
                       line_editor::available();
  std::optional<std::string> line;
  if (editing) {
    line = line_editor::read(prompt, terminal::shown_name);
  } else {
    console_write(prompt);
    line = read_plain_line();
  }
  // Only a line typed at the terminal that shows the prompt ends the prompt's line with its
  // echo; elsewhere (the end of the input, a name from a pipe, the dialogue in a log) a line
  // end does, so that a message or the shell's prompt starts a line of its own.
  if (!(line && stdout_is_terminal && isatty(STDIN_FILENO))) print_line_end();
  // From a pipe every byte is the name's.
  if (line && (editing || isatty(STDIN_FILENO))) refuse_control_character(*line);
  return line;
}

namespace os {

std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n) {
  for (;;) {
    const ssize_t done = ::write(static_cast<int>(handle), data, n);
    if (done >= 0 || errno != EINTR) return done;
  }
}

void remove_pending_output() { linux_files::remove_pending(); }

// On a terminal the bytes of a name that it cannot show are escaped, as in the dialogue.
void report(std::string_view line) {
  // The words before it first, where both go to one place; a failure to write them is
  // this message's or the next one's to tell.
  if (!stdout_is_terminal && !open_line.empty()) {
    const std::string words = std::exchange(open_line, {});
    write_all(STDOUT_FILENO, words.data(), words.size());
  }
  std::string text(line);
  if (isatty(STDERR_FILENO)) {
    terminal::open();
    text = terminal::shown_name(text);
  }
  text += '\n';
  write_all(STDERR_FILENO, text.data(), text.size());
}

// Safe from any thread; every output is written with write(2), so nothing is lost.
void exit_failure() { _exit(1); }

std::string invalid_name_reason() { return linux_files::error_text(EINVAL); }

bool random_bytes(void* buffer, std::size_t n) {
  return getrandom(buffer, n, 0) == static_cast<ssize_t>(n);
}

}  // namespace os

struct Input::File {
  std::string name;
  int fd;
  replace::Status status;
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
  file_.reset(new File{name, fd, linux_files::status_from(st)});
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
  replace::Output sequence;
};

namespace {

// What standard input is, where an output could be it: a pipe, a FIFO or a file.
std::optional<replace::Status> standard_input() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode)))
    return std::nullopt;
  return linux_files::status_from(st);
}

// The program's answer to a step that failed.
void check(const replace::Output& output, const replace::Failed& failure) {
  if (!failure) return;
  if (failure->signal != 0) linux_files::end_by(failure->signal);
  fatal(output.name(),
        replace::describe(*failure, linux_files::error_text(failure->error), translated));
}

// What the replacement says while it goes on.
replace::Output::Tell teller(const std::string& name) {
  return [name](const replace::Failure& words) {
    notice(name, replace::describe(words, linux_files::error_text(words.error), translated));
  };
}

}  // namespace

Output::Output(const std::string& name, const Input& input)
    : file_(new File{{linux_files::files(), checked_name(name), input.file_->status,
                      standard_input(), teller(name)}}) {
  replace::Output& out = file_->sequence;
  check(out, out.open());
}

Output::~Output() = default;

void Output::write(const unsigned char* data, std::size_t n) {
  check(file_->sequence, file_->sequence.write(data, n));
}

void Output::commit() { check(file_->sequence, file_->sequence.commit()); }

void refuse_console_into(const std::string& input_name) {
  struct stat out, in;
  if (fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode) &&
      stat(input_name.c_str(), &in) == 0 &&
      replace::is_input(replace::seen(linux_files::status_from(out)),
                        replace::seen(linux_files::status_from(in))))
    fatal(translated("standard output"), translated(replace::input_text));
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
  // The kernel's own files (/proc, /sys) say 0 whatever they hold, and are made again for
  // every read that does not go on from the last: they are read from start to end. An
  // empty file reads the same either way.
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void Output::reserve(std::uint64_t n) { check(file_->sequence, file_->sequence.reserve(n)); }

Medium Output::medium() const {
  // The new file is made in its target's directory; a file written directly is given no room.
  const std::string& target = file_->sequence.target();
  struct statfs st;
  if (target.empty() || statfs(replace::directory_of(target).c_str(), &st) != 0)
    return Medium::disk;
  // The magic numbers are 32 bits; f_type is a signed int on 32-bit systems.
  const auto type = static_cast<std::uint32_t>(st.f_type);
  return type == TMPFS_MAGIC || type == RAMFS_MAGIC ? Medium::memory : Medium::disk;
}

bool Output::replaces() const { return file_->sequence.replaces(); }

void Output::forget_replaced() const {
  const std::string& target = file_->sequence.target();
  if (target.empty()) return;  // written directly
  const int fd = open(target.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;  // none, or not ours to read: it stays as it is
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

}  // namespace platform
