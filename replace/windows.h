#pragma once

// How an output file is made, filled and put in place on Windows, written once as the
// sequence it is over the file calls it makes (Files), so that the tests can run it on a
// file system of their own that fails any call or acts between any two. Nothing here ends
// the program: every step returns what went wrong, with the system's error code, and the
// program decides. Paths are UTF-8.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "replace/failure.h"
#include "replace/input.h"

namespace replace_windows {

// A Win32 error code (GetLastError()'s values); 0 for none.
using Error = std::uint32_t;
inline constexpr Error file_not_found = 2;
inline constexpr Error path_not_found = 3;
inline constexpr Error access_denied = 5;
inline constexpr Error handle_disk_full = 39;
inline constexpr Error file_exists = 80;
inline constexpr Error disk_full = 112;
inline constexpr Error already_exists = 183;
inline constexpr Error unable_to_remove_replaced = 1175;     // ReplaceFileW: nothing moved
inline constexpr Error unable_to_move_replacement = 1176;    // the new file could not be moved
inline constexpr Error unable_to_move_replacement_2 = 1177;  // the old one has moved, not the new

// The file attributes the sequence reads or passes on (FILE_ATTRIBUTE_*).
inline constexpr std::uint32_t read_only_attribute = 0x1;
inline constexpr std::uint32_t hidden_attribute = 0x2;
inline constexpr std::uint32_t system_attribute = 0x4;
inline constexpr std::uint32_t directory_attribute = 0x10;
inline constexpr std::uint32_t normal_attribute = 0x80;
inline constexpr std::uint32_t not_indexed_attribute = 0x2000;

// An open file of the Files that opened it; 0 for none.
using Handle = std::uintptr_t;
// The permissions of a file (its DACL) as a self-relative security descriptor; empty: none
// given, the directory's apply.
using Security = std::vector<unsigned char>;

// What an open file is.
struct Info {
  bool disk = false;   // a file on a disk, not a device or a pipe
  replace::FileId id;  // the volume's serial number and the file's index
  std::uint32_t attributes = 0;
};

// How an entry is opened by open_entry(): its link, not followed, for one of these.
enum class Access {
  protections,  // to read its permissions and attributes
  removal,      // to be deleted when closed
};

// The file calls of the sequence. Each returns 0 or the system's error code.
class Files {
 public:
  virtual ~Files() = default;

  virtual Error full_path(const std::string& name, std::string& path) = 0;
  // What a path stands for, its links followed, opened with no access to its data.
  virtual Error open_existing(const std::string& path, Handle& h) = 0;
  virtual Error examine(Handle h, Info& info) = 0;
  // The path that the system gives an open file, links followed ("\\?\C:\...").
  virtual Error final_path(Handle h, std::string& path) = 0;
  // A device or a pipe, opened for writing as it is.
  virtual Error open_device(const std::string& path, Handle& h) = 0;
  // Opened for writing and reading its permissions: refused where either is.
  virtual Error open_to_write(const std::string& path, Handle& h) = 0;
  virtual Error security_of(Handle h, Security& security) = 0;
  // A new file that must not exist yet (file_exists), open to no one else but for deletion.
  virtual Error create(const std::string& path, const Security& security, Handle& h) = 0;
  virtual Error delete_on_close(Handle h, bool on) = 0;
  virtual Error reserve(Handle h, std::uint64_t n) = 0;
  virtual Error write(Handle h, const unsigned char* data, std::size_t n) = 0;
  virtual Error flush(Handle h) = 0;
  virtual Error close(Handle h) = 0;
  virtual Error open_entry(const std::string& path, Access access, Handle& h) = 0;
  // What file a path's entry is, a link not followed.
  virtual Error identify(const std::string& path, replace::FileId& id) = 0;
  virtual Error attributes_of(const std::string& path, std::uint32_t& attributes) = 0;
  // Whether the file system keeps permissions (FAT has none).
  virtual bool keeps_permissions(Handle h) = 0;
  virtual Error set_security(Handle h, const Security& security) = 0;
  virtual Error set_attributes(Handle h, std::uint32_t attributes) = 0;
  // Written through; where `over` is false, never over an existing file (already_exists).
  virtual Error move(const std::string& from, const std::string& to, bool over) = 0;
  // ReplaceFileW: `replaced` goes to the name `backup`, `replacement` takes its name.
  virtual Error replace(const std::string& replaced, const std::string& replacement,
                        const std::string& backup) = 0;
  virtual Error remove(const std::string& path) = 0;
  // A directory's entries on the disk.
  virtual Error flush_directory(const std::string& path) = 0;
  // The name that Ctrl-C or the end of the program removes while it is still the file `ours`;
  // nothing: none.
  virtual void set_pending(const std::string* path, const replace::FileId& ours) = 0;
  // Ctrl-C waits from hold_interrupts() to release_interrupts().
  virtual void hold_interrupts() = 0;
  virtual void release_interrupts() = 0;
  virtual std::string temporary_name() = 0;  // ".kirdeco-" and 6 random characters
};

// The output. A file on a disk (new, or replacing one, through links followed as the system
// follows them) is written to a new file beside it that takes its place only at commit(),
// with the replaced file's permissions and Hidden, System and not-indexed attributes from
// its creation; a device or a pipe is written directly. Refuses the input file, known by
// its identity or by its final path.
class Output {
 public:
  Output(Files& files, std::string name, const replace::FileId& input, std::string input_path);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output();

  replace::Failed open();
  replace::Failed reserve(std::uint64_t n);
  replace::Failed write(const unsigned char* data, std::size_t n);
  // Puts the new file in place. Every step that can fail comes before it takes the
  // output's name, and a failure there leaves everything as it was; after it, the removal
  // of the old file and the flush of the directory can fail, and the message says what may
  // be left.
  replace::Failed commit();

  const std::string& name() const { return name_; }
  bool replaces() const { return replaced_.has_value(); }

 private:
  replace::Failed create(const Security& security);
  replace::Failed copy_protections();
  replace::Failed keep();
  replace::Failed put_in_place();
  replace::Failed recover(Error error, const std::string& backup);
  replace::Failed remove_replaced(const std::string& backup);
  replace::Failure undo(replace::Failure why);
  void given_up();

  Files& files_;
  const std::string name_;
  const replace::FileId input_;
  const std::string input_path_;  // its final path, empty where it has none
  std::string target_;  // the file replaced or made, links followed; empty when written directly
  std::string temp_;    // the new file's name until it takes the target's
  std::optional<replace::FileId> replaced_;  // the file examined at the start, if there was one
  replace::FileId ours_;
  Handle handle_ = 0;
  bool delete_on_close_ = false;  // the new file goes when its handle does
};

// The directory a full path's file is in; a root keeps its backslash ("C:\", "\\?\C:\",
// "\\server\share\"), as without it the name would be the volume's or nothing.
std::string directory_of(const std::string& path);
// A name in a directory.
std::string in_directory(const std::string& directory, const std::string& name);
// A path as the user would type it, without the prefix of a final path.
std::string shown(const std::string& path);

}  // namespace replace_windows
