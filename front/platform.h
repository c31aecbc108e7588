#pragma once

// What the program needs of the system it runs on. What both platforms share is in
// platform.cpp; each platform's system calls are in its own file.
// File names and arguments are strings of the platform's own bytes (on Windows, UTF-8
// made from the wide forms). Every operation either succeeds or ends the program through
// fatal(); none reports a failure to its caller.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Called first: prepares the console and the handling of interrupts.
void start();

// The words that follow the program name on the command line.
std::vector<std::string> arguments(int argc, char** argv);

// Console output. Texts are CP866 and are shown in the terminal's character set (in Latin
// letters where it has no Cyrillic); a name is shown as the bytes it came in, on a
// terminal with its control bytes escaped.
void print(std::string_view cp866_text);
void print_name(std::string_view name);
void print_line_end();
// Closes standard output at the end, so that a late failure of it is seen too.
void end_console();

// One line typed at the keyboard, without its LF; nothing at the end of the input.
std::optional<std::string> read_line();

// One line on stderr, "kirdeco: <what>: <why>" with any control bytes escaped, removes a
// partly written output and ends the program with status 1.
[[noreturn]] void fatal(std::string_view what, std::string_view why);
// The same with the system's reason for the last failed operation.
[[noreturn]] void fatal_system(std::string_view what);

// The processors this program may run on.
unsigned processors();

class Input {
 public:
  explicit Input(const std::string& name);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Reads up to n bytes; 0 at the end of the file.
  std::size_t read(unsigned char* buffer, std::size_t n);
  // The size of a regular file; nothing for a FIFO or a device.
  std::optional<std::uint64_t> size() const;

 private:
  friend class Output;
  std::string name_;
  std::intptr_t handle_;
  std::uint64_t volume_ = 0;  // with index_, tells one file from every other
  std::uint64_t index_ = 0;
};

// The file being written. A regular file (new, or replacing one, through any symbolic
// links) is written to a new file beside it that takes its place only at commit(), with
// the replaced file's owner, mode, ACL and extended attributes; any other existing file (a
// FIFO, a device) is written directly. Refuses the input file.
class Output {
 public:
  Output(const std::string& name, const Input& input);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Sets aside n bytes of disk for a regular file where the file system can, so that the
  // writing is faster and a disk too full for them is found at once; commit() gives back
  // what was not used.
  void reserve(std::uint64_t n);
  // Drops from memory what the system holds of the file this one replaces, so that
  // putting this one in place costs less; none of it is written.
  void forget_replaced() const;
  void write(const unsigned char* data, std::size_t n);
  // Closes the file and puts it in place.
  void commit();

 private:
  std::string name_;    // as given, for messages
  std::string target_;  // the file that is replaced
  std::string temp_;    // empty when the file is written directly or has no name yet
  std::intptr_t handle_;
  std::intptr_t directory_ = -1;  // POSIX: the target's directory; -1 when written directly
};

// Shared by both platforms, in platform.cpp.

// Writes all of data to a file or console handle; false with the system's error set.
bool write_all(std::intptr_t handle, const void* data, std::size_t n);
// The name as the system must get it: one with a NUL byte in it would name another file,
// so it ends the program.
const std::string& checked_name(const std::string& name);
// The directory part of a path whose separators are given: "." when it has none.
std::string directory_of(const std::string& path, std::string_view separators);

// What platform.cpp needs of each platform.
namespace os {
// Writes some of data; the bytes written, or -1 with the system's error set.
std::ptrdiff_t write_some(std::intptr_t handle, const void* data, std::size_t n);
// Removes a partly written output, if there is one; safe at any moment.
void remove_pending_output();
// Writes one line of diagnostics to standard error, with the platform's line end.
void report(std::string_view line);
[[noreturn]] void exit_failure();
// The system's reason for refusing an invalid file name.
std::string invalid_name_reason();
}  // namespace os

}  // namespace platform
