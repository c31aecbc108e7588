#pragma once

// What the program needs of the system it runs on. What both platforms share is in
// platform.cpp; each platform's system calls are in its own file.
// File names and arguments are strings of the platform's own bytes (on Windows, UTF-8
// made from the wide forms). Every operation either succeeds or ends the program through
// fatal(); none reports a failure to its caller.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/convert.h"
#include "convert/stream.h"

namespace platform {

// Called first: prepares the console and the handling of interrupts.
void start();

// The words that follow the program name on the command line.
std::vector<std::string> arguments(int argc, char** argv);

// Console output. Texts are CP866 and are shown in the terminal's character set (in Latin
// letters where it has no Cyrillic); a name is shown as the bytes it came in, on a
// terminal with its control bytes and any it cannot show escaped.
void print(std::string_view cp866_text);
void print_name(std::string_view name);
void print_line_end();
// Ends the program, before a word is written, where standard output is the input file
// itself (`kirdeco in >> in`), which the dialogue would change.
void refuse_console_into(const std::string& input_name);
// Closes standard output at the end, so that a late failure of it is seen too.
void end_console();
// Where the window closes as the program ends (a Windows console it has to itself, as when
// started from Explorer), waits for a key so that what it showed can be read. fatal() does
// the same.
void hold_window();

// One line typed at the keyboard, without its LF; nothing at the end of the input. On a
// terminal it can be edited and Tab completes file names; a control character typed there
// ends the program through fatal().
std::optional<std::string> read_line();

// The program's own English words in the user's language (the same words where its
// catalogue has none for that language); looked up only for a failure line, as that costs
// time.
std::string translated(const char* english);

// One line on stderr, "kirdeco: <what>: <why>" with any control bytes escaped, removes a
// partly written output and ends the program with status 1.
[[noreturn]] void fatal(std::string_view what, std::string_view why);
// The same with the system's reason for the last failed operation.
[[noreturn]] void fatal_system(std::string_view what);
// The same line, where the run goes on.
void notice(std::string_view what, std::string_view why);

// The processors this program may run on.
unsigned processors();

class Input : public Source {
 public:
  explicit Input(const std::string& name);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  std::size_t read(unsigned char* buffer, std::size_t n) override;
  std::optional<std::uint64_t> size() const override;
  std::size_t read_at(std::uint64_t offset, unsigned char* buffer, std::size_t n) override;

  struct File;  // each platform's own, named here so that its file's steps can take it

 private:
  friend class Output;
  std::unique_ptr<File> file_;
};

// The file being written. A regular file (new, or replacing one, through any symbolic
// links) is written to a new file beside it that takes its place only at commit(), with
// the replaced file's owner, mode, ACL and extended attributes; any other existing file (a
// FIFO, a device) is written directly. Refuses the input file.
class Output : public Sink {
 public:
  Output(const std::string& name, const Input& input);
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Sets aside n bytes of disk for a regular file where the file system can, so that the
  // writing is faster and a disk too full for them is found at once; commit() gives back
  // what was not used.
  void reserve(std::uint64_t n) override;
  void write(const unsigned char* data, std::size_t n) override;
  // What holds the file.
  Medium medium() const;
  // Whether it replaces a regular file that was there at the start.
  bool replaces() const;
  // Drops from memory what the system holds of the file this one replaces, so that
  // putting this one in place costs less; none of it is written.
  void forget_replaced() const;
  // Closes the file and puts it in place.
  void commit();

  struct File;  // each platform's own, named here so that its file's steps can take it

 private:
  std::unique_ptr<File> file_;
};

}  // namespace platform
