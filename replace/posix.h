#pragma once

// How an output file is made, filled and put in place on a POSIX system, written once as
// the sequence it is over the file calls it makes (Files), so that the tests can run it on a
// file system of their own that fails any call or acts between any two. Nothing here ends
// the program: every step returns what went wrong, and the program decides.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "replace/failure.h"
#include "replace/input.h"

namespace replace {

enum class Kind { regular, directory, link, other };

struct Status {
  Kind kind = Kind::other;
  FileId id;
  std::uint32_t mode = 0;  // the permission bits, set-ID and sticky bits included
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // nanoseconds
  std::int64_t changed = 0;   // the status's last change, nanoseconds
  std::uint64_t links = 1;    // its names
};

// An open file or directory of the Files that opened it; -1 for none.
using Handle = int;

// The names a directory's file system can hold.
enum class Names {
  any,      // all but "/"
  windows,  // FAT's long names and exFAT's: no \ : * ? " < > | or control character, and
            // no dot or blank at the end
  dos,      // 8 and 3 letters only (msdos)
};

enum class Rename {
  no_replace,  // fails with EEXIST where the new name is taken
  exchange,    // the two names swap their files in one step
  plain,       // replaces whatever has the new name
};

// The file calls of the sequence. Each returns 0, or the system's error number (errno's
// values on every platform). Names "at" a directory are single names in it, never paths.
class Files {
 public:
  virtual ~Files() = default;

  // What a path stands for, its links followed by the system with its own rules.
  virtual int status_of_path(const std::string& path, Status& st) = 0;
  // What a path's last name is, a link not followed.
  virtual int status_of_entry(const std::string& path, Status& st) = 0;
  virtual int read_link(const std::string& path, std::string& target) = 0;
  virtual int open_directory(const std::string& path, Handle& dir) = 0;
  // The names a directory lists, where a file system that ignores case may give a file
  // another identity under each spelling of its name (FAT and exFAT through FUSE);
  // EOPNOTSUPP where a file has one whatever the spelling.
  virtual int list(Handle dir, std::vector<std::string>& names) = 0;
  virtual Names names_held(Handle dir) = 0;
  // Whether a directory takes new names but lets none be removed or renamed.
  virtual int append_only(Handle dir, bool& yes) = 0;
  // A device or FIFO opened for writing as it is, never truncated.
  virtual int open_device(const std::string& path, Handle& fd) = 0;
  virtual int status_of(Handle h, Status& st) = 0;
  virtual int status_at(Handle dir, const std::string& name, Status& st) = 0;
  virtual int may_write(Handle dir, const std::string& name) = 0;
  // A new file with no name (EOPNOTSUPP where the file system has none), or with one that
  // must not exist yet.
  virtual int create_unnamed(Handle dir, std::uint32_t mode, Handle& fd) = 0;
  // The name is pending (set_pending()) from the moment the file has it.
  virtual int create_named(Handle dir, const std::string& name, std::uint32_t mode, Handle& fd) = 0;
  // Gives an open file, named or not, one more name, which must not exist yet.
  virtual int give_name(Handle fd, Handle dir, const std::string& name) = 0;
  // The name that a signal or a sudden end removes while it is still the file `ours`,
  // kept where they can find it at any moment; nothing: none.
  virtual void set_pending(Handle dir, const std::string* name, const FileId& ours) = 0;
  // The file about to be replaced, opened to read its protections, without waiting: where
  // another program holds a lease on it (as a file server does), EWOULDBLOCK, the holder
  // now told to let it go. A link is not followed.
  virtual int open_replaced(Handle dir, const std::string& name, Handle& fd) = 0;
  // The lock by which runs replacing the same file take turns, taken without waiting:
  // EWOULDBLOCK where another holds it, a run or any program that locked the file.
  virtual int lock_replaced(Handle fd) = 0;
  // Lets a moment pass, while another program holds the file.
  virtual void pause(std::chrono::milliseconds moment) = 0;
  // The owner and group, or the group alone where owner is nothing.
  virtual int set_owner(Handle fd, std::optional<std::uint32_t> owner, std::uint32_t group) = 0;
  virtual int set_mode(Handle fd, std::uint32_t mode) = 0;
  // Finds whether the two files have an ACL or extended attributes to copy, and makes ready
  // what copy_acl() and copy_attributes() then need; where it cannot, `library` and `why`
  // say what could not be loaded and why.
  virtual int load_copiers(Handle from, Handle to, std::string& library, std::string& why) = 0;
  virtual int copy_acl(Handle from, Handle to) = 0;
  virtual int copy_attributes(Handle from, Handle to) = 0;
  virtual std::uint32_t runner() = 0;  // the user the permissions are checked for
  virtual int rename(Handle dir, const std::string& from, const std::string& to, Rename how) = 0;
  virtual int remove(Handle dir, const std::string& name) = 0;
  virtual int reserve(Handle fd, std::uint64_t n) = 0;
  // `at`: where the data goes in the file, so that it can start on its way to the disk.
  virtual int write(Handle fd, const unsigned char* data, std::size_t n, std::uint64_t at) = 0;
  virtual int cut(Handle fd, std::uint64_t size) = 0;
  virtual int flush(Handle fd) = 0;  // the file's data on the disk
  // Whether the data of an unnamed file, once flushed, are kept when it is given a name;
  // where not (btrfs: such a file came back empty after a power cut), it is flushed again
  // under its name.
  virtual bool naming_keeps_flushed_data(Handle fd) = 0;
  // Whether the file system keeps a file's size and first cluster in its directory entry,
  // written when the file is flushed and not with the directory (FAT: after the directory's
  // flush a power cut found the output's entry pointing at freed clusters); there the new
  // file is flushed again once it has the output's name.
  virtual bool entry_flushed_with_file(Handle fd) = 0;
  // Its entries on the disk; where it cannot be opened to be flushed (it may not be read),
  // the whole file system that `file` is on.
  virtual int flush_directory(Handle dir, Handle file) = 0;
  virtual int close(Handle h) = 0;
  virtual std::string current_directory() = 0;
  virtual std::string temporary_name() = 0;  // ".kirdeco-" and 6 random characters

  // From now on a signal that would end the program removes the pending name first.
  virtual void catch_signals() = 0;
  // The signals that end the program wait from now on, to the end of the run.
  virtual void hold_signals() = 0;
  // One of them that waits, or 0.
  virtual int signal_waiting() = 0;
};

// The new file's temporary name in its directory, and whether a signal or a sudden end is
// to remove it (while it is still the new file's): the Files are told here, at every change
// of either, so that the two never disagree.
class TemporaryName {
 public:
  explicit TemporaryName(Files& files) : files_(files) {}
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;

  const std::string& name() const { return name_; }
  bool empty() const { return name_.empty(); }
  // Files::create_named() gave it, pending from then on.
  void created(std::string name);
  // Given to the new file `ours` in `dir`: pending from now on.
  void given(Handle dir, std::string name, const FileId& ours);
  // The new file has it again after a swap back.
  void ours_again(Handle dir, const FileId& ours);
  // It names another file now (or one that cannot be told): kept for the message, no longer
  // to be removed.
  void disowned();
  // No longer the run's; the name, for a message.
  std::string released();

 private:
  Files& files_;
  std::string name_;
  bool pending_ = false;
};

// The output. A regular file (new, or replacing one, through symbolic links followed as the
// system follows them) is written to a new file beside it that takes its place only at
// commit(), with the replaced file's owner, mode, ACL and extended attributes; a FIFO or a
// device is written directly. Refuses the input file and the program's standard input.
class Output {
 public:
  // What the user is told while the run goes on: the words after "kirdeco: <name>: ".
  using Tell = std::function<void(const Failure&)>;
  // The input as it was opened, and what standard input is (nothing: not a file).
  Output(Files& files, std::string name, const Status& input,
         const std::optional<Status>& standard_input, Tell tell);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  Failed open();
  Failed reserve(std::uint64_t n);
  Failed write(const unsigned char* data, std::size_t n);
  // Puts the new file in place. Every step that can fail comes before it takes the
  // output's name, and a failure there leaves everything as it was; after it, removing the
  // old file's name, the flush of the directory and the close can fail, and the message
  // says what is left.
  Failed commit();

  const std::string& name() const { return name_; }
  bool replaces() const { return replaced_.has_value(); }
  // The path of the file replaced or made, links followed; empty when written directly.
  const std::string& target() const { return target_; }

 private:
  Failed prepare_new_file();
  bool is_input_spelled_otherwise();
  Failed check_name();
  Failed resolve(std::string& path, std::optional<Status>& end);
  Failed create();
  Failed hold_replaced();
  int unless_held(int& waited, const std::function<int()>& attempt);
  Failed protect();
  Failed give_mode(std::uint32_t mode);
  Failed name_new_file();
  Failed still_leads_there();
  Failed put_in_place();
  Failed rename_over_claim();
  Failed exchange();
  Failed make_durable();
  Failed remove_old_name();
  Failure undo(Failure why);
  Failure system(std::string what, int error);
  Failure in_directory(const char* what, int error, std::vector<std::string> args = {});
  std::string shown_directory();
  // `seen`: the name's status, where it is the file `id`.
  int compare_unless_missing(const std::string& name, const FileId& id, bool& same,
                             Status* seen = nullptr);
  bool holds(const std::string& name, const FileId& id);
  std::string base() const;

  Files& files_;
  const std::string name_;
  const Status input_;
  const std::optional<Status> standard_input_;
  const Tell tell_;
  std::string target_;     // the file that is replaced or made, links followed
  Handle fd_ = -1;         // the file written
  Handle directory_ = -1;  // the target's directory; -1 when written directly

  // The file replaced: as examined at the start, held while it is replaced, and its
  // protections as they were put on the new file.
  struct Replaced {
    Status examined;
    Handle held = -1;
    Status protections;
  };
  std::optional<Replaced> replaced_;  // nothing where the output is a new file

  // The new file, and its temporary name while it has one.
  struct NewFile {
    explicit NewFile(Files& files) : temp(files) {}
    FileId id;
    TemporaryName temp;
  };
  NewFile ours_;
  std::uint64_t written_ = 0;
  std::uint64_t reserved_ = 0;
  bool flush_named_ = false;  // flushed again under the output's name
};

// The mode of a new file that takes an old one's place where its owner or group could not
// be kept: no one gains a right.
std::uint32_t narrowed(std::uint32_t mode, bool owner_kept, bool group_kept);

// What the rule that tells the input needs of a file's status.
Seen seen(const Status& st);

// The directory part of a path: "." when it has none.
std::string directory_of(const std::string& path);

}  // namespace replace
