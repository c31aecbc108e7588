#include "replace/windows.h"

#include <utility>

namespace replace_windows {

using replace::Failed;
using replace::Failure;

namespace {

// The attributes that a replaced file passes on to the new one (a read-only one is refused).
constexpr std::uint32_t kept_attributes =
    hidden_attribute | system_attribute | not_indexed_attribute;

bool separator(char c) { return c == '\\' || c == '/'; }

// The length of a full path's root with its separator: "C:\", "\\?\C:\", "\\server\share\",
// "\\?\UNC\server\share\"; 0 where it has none.
std::size_t root_length(const std::string& path) {
  std::size_t at = 0;
  if (path.starts_with("\\\\?\\UNC\\")) {
    at = 8;
  } else if (path.starts_with("\\\\?\\")) {
    at = 4;
  } else if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
    at = 2;
  }
  if (at != 2 && at != 8) {  // a drive
    if (path.size() < at + 2 || path[at + 1] != ':') return 0;
    return path.size() > at + 2 && separator(path[at + 2]) ? at + 3 : at + 2;
  }
  // A server and its share.
  for (int part = 0; part < 2; ++part) {
    while (at < path.size() && !separator(path[at])) ++at;
    if (at < path.size()) ++at;
  }
  return at;
}

Failure system_error(Error e) { return Failure({}, static_cast<int>(e)); }
Failure failure(const char* what, Error e, std::vector<std::string> args = {}) {
  return Failure(what, static_cast<int>(e), std::move(args));
}

}  // namespace

std::string directory_of(const std::string& path) {
  const std::size_t last = path.find_last_of("\\/");
  if (last == std::string::npos) return ".";
  const std::size_t root = root_length(path);
  if (last < root) return path.substr(0, root);
  return path.substr(0, last);
}

std::string in_directory(const std::string& directory, const std::string& name) {
  if (!directory.empty() && separator(directory.back())) return directory + name;
  return directory + '\\' + name;
}

std::string shown(const std::string& path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (path.starts_with("\\\\?\\")) return path.substr(4);
  return path;
}

Output::Output(Files& files, std::string name, const replace::FileId& input, std::string input_path)
    : files_(files), name_(std::move(name)), input_(input), input_path_(std::move(input_path)) {}

Output::~Output() {
  if (handle_ != 0) files_.close(handle_);
}

// The new file's name is no longer the run's to remove.
void Output::given_up() {
  files_.set_pending(nullptr, {});
  temp_.clear();
}

// A run that fails removes its new file: with its handle where that deletes it, else by its
// name, while that name is still its file's. Where it cannot be told or removed, the message
// names it.
Failure Output::undo(Failure why) {
  if (temp_.empty()) return why;  // written directly: nothing of ours
  const bool gone =
      handle_ != 0 && files_.close(std::exchange(handle_, 0)) == 0 && delete_on_close_;
  if (!gone) {
    replace::FileId id;
    const Error e = files_.identify(temp_, id);
    if ((e != 0 && e != file_not_found) || (e == 0 && id == ours_ && files_.remove(temp_) != 0))
      why.left = shown(temp_);
  }
  given_up();
  return why;
}

// What the output's name stands for, and the checks that need no new file: all before the
// conversion, so that a refusal costs no reading.
Failed Output::open() {
  std::string path;
  if (const Error e = files_.full_path(name_, path); e != 0) return system_error(e);
  Handle h = 0;
  const Error o = files_.open_existing(path, h);
  if (o != 0 && o != file_not_found) return system_error(o);
  Security security;  // the new file is no more open to others than the one it replaces
  if (o == 0) {
    Info info;
    std::string final;
    const Error e = files_.examine(h, info);
    if (e != 0 || !info.disk || files_.final_path(h, final) != 0) final.clear();
    files_.close(h);
    if (e != 0) return system_error(e);
    if (info.disk && replace::is_input({.id = info.id, .final_path = final},
                                       {.id = input_, .final_path = input_path_}))
      return Failure(replace::input_text);
    if (info.disk && (info.attributes & directory_attribute))
      return Failure(replace::N_("is a directory"));
    if (!info.disk) {  // a device or a pipe cannot be replaced: it is written as it is
      if (const Error d = files_.open_device(path, handle_); d != 0) return system_error(d);
      return {};
    }
    replaced_ = info.id;
    if (!final.empty()) path = final;
    // Replacing a file must not get round its write protection: the read-only attribute or
    // permissions that refuse writing.
    Handle probe = 0;
    if (const Error w = files_.open_to_write(path, probe); w != 0) return system_error(w);
    const Error s = files_.security_of(probe, security);
    files_.close(probe);
    if (s != 0) return system_error(s);
  }
  target_ = path;
  return create(security);
}

// A new file with a name no one can guess, beside the one it replaces. It is deleted when
// its handle is closed, by the system if the program is ended by force, until it is
// complete; only where the file system cannot is its name kept for removal.
Failed Output::create(const Security& security) {
  const std::string directory = directory_of(target_);
  Error e = file_exists;
  for (int attempt = 0; attempt < 100 && e == file_exists; ++attempt) {
    std::string temp = in_directory(directory, files_.temporary_name());
    e = files_.create(temp, security, handle_);
    if (e == 0) temp_ = std::move(temp);
  }
  if (e != 0) return system_error(e);
  delete_on_close_ = files_.delete_on_close(handle_, true) == 0;
  Info ours;
  if (const Error i = files_.examine(handle_, ours); i != 0) {
    // Made just now: ours, whatever it is.
    Failure why = system_error(i);
    files_.close(std::exchange(handle_, 0));
    if (!delete_on_close_ && files_.remove(temp_) != 0) why.left = shown(temp_);
    temp_.clear();
    return why;
  }
  ours_ = ours.id;
  if (!delete_on_close_) files_.set_pending(&temp_, ours_);
  return {};
}

// The allocation does not move the end of the file, and what is left of it beyond the end
// is given back when the file is closed.
Failed Output::reserve(std::uint64_t n) {
  if (target_.empty() || n == 0) return {};  // only a file of our own is given room
  const Error e = files_.reserve(handle_, n);
  if (e == disk_full || e == handle_disk_full) return undo(system_error(e));
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
  return {};
}

Failed Output::write(const unsigned char* data, std::size_t n) {
  if (const Error e = files_.write(handle_, data, n); e != 0) return undo(system_error(e));
  return {};
}

Failed Output::commit() {
  if (target_.empty()) {  // written directly
    if (const Error e = files_.close(std::exchange(handle_, 0)); e != 0) return system_error(e);
    return {};
  }
  if (replaced_)
    if (auto failure = copy_protections()) return undo(*failure);
  // The data on the disk before the file takes the output's name: a power cut after that
  // finds either file whole.
  if (const Error e = files_.flush(handle_); e != 0) return undo(system_error(e));
  files_.hold_interrupts();
  Failed put = keep();
  if (!put) put = put_in_place();
  files_.release_interrupts();
  if (put || !replaced_) return put;
  // ReplaceFileW cannot write through: the directory is flushed, so that the entries are on
  // the disk before the program says it is done.
  if (const Error e = files_.flush_directory(directory_of(target_)); e != 0)
    return failure(replace::not_durable_text, e);
  return {};
}

// The permissions and attributes of the file about to be replaced, read now (not at the
// start, so that a change made meanwhile is kept) from the file examined then.
Failed Output::copy_protections() {
  Handle old = 0;
  const Error o = files_.open_entry(target_, Access::protections, old);
  if (o == file_not_found) return Failure(replace::changed_text);
  if (o != 0) return failure(replace::N_("cannot read the permissions of the file"), o);
  Info info;
  Security security;
  Error e = files_.examine(old, info);
  const bool same = e == 0 && info.id == *replaced_;
  if (same && files_.keeps_permissions(old)) e = files_.security_of(old, security);
  files_.close(old);
  if (e != 0) return system_error(e);
  if (!same) return Failure(replace::changed_text);
  std::uint32_t attributes = info.attributes & kept_attributes;
  if (attributes == 0) attributes = normal_attribute;
  if (!security.empty()) e = files_.set_security(handle_, security);
  if (e == 0) e = files_.set_attributes(handle_, attributes);
  if (e != 0)
    return failure(replace::N_("cannot give the new file the permissions of the old one"), e);
  return {};
}

// The new file outlives its handle from now on: its name is kept for removal instead.
Failed Output::keep() {
  files_.set_pending(&temp_, ours_);
  if (delete_on_close_)
    if (const Error e = files_.delete_on_close(handle_, false); e != 0)
      return undo(system_error(e));
  delete_on_close_ = false;
  if (const Error e = files_.close(std::exchange(handle_, 0)); e != 0) return undo(system_error(e));
  return {};
}

// The new file takes the output's name. A new output never replaces a file made at its name
// meanwhile. A replaced one is swapped in by ReplaceFileW with the old file under a backup
// name, so that a failure half way loses neither and the file displaced can be checked.
Failed Output::put_in_place() {
  if (!replaced_) {
    const Error e = files_.move(temp_, target_, false);
    if (e == already_exists || e == file_exists) return undo(Failure(replace::created_text));
    if (e != 0) return undo(failure(replace::N_("cannot put the new file in its place"), e));
    given_up();
    return {};
  }
  const std::string backup = in_directory(directory_of(target_), files_.temporary_name());
  if (const Error e = files_.replace(target_, temp_, backup); e != 0) return recover(e, backup);
  given_up();  // it names nothing now
  return remove_replaced(backup);
}

// ReplaceFileW failed. Where the old output has left its name for the backup one, the new
// file takes the name; where it cannot, both stay and the message names them. Where the
// output's name is empty all the same and the new file could not be moved, it is kept.
// Otherwise nothing was moved.
Failed Output::recover(Error error, const std::string& backup) {
  replace::FileId at_backup;
  if (files_.identify(backup, at_backup) == 0 && at_backup == *replaced_) {
    const Error m = files_.move(temp_, target_, false);
    const std::string temp = temp_;
    given_up();
    if (m == 0) return remove_replaced(backup);
    return failure(replace::N_("the new output is left as %s and the old one as %s"), m,
                   {shown(temp), shown(backup)});
  }
  std::uint32_t attributes = 0;
  const bool target_gone = files_.attributes_of(target_, attributes) == file_not_found;
  if (target_gone &&
      (error == unable_to_move_replacement || error == unable_to_move_replacement_2)) {
    const std::string temp = temp_;
    given_up();
    return failure(replace::N_("the new output is left as %s"), error, {shown(temp)});
  }
  if (target_gone) return undo(Failure(replace::changed_text));
  return undo(failure(replace::N_("cannot put the new file in its place"), error));
}

// The file displaced by the replacement, now under the backup name, must be the one
// examined at the start: it is removed, while it is still under that name, and any other is
// put back over ours.
Failed Output::remove_replaced(const std::string& backup) {
  const char* may_be_left =
      replace::N_("the new output is in place; the old one may be left as %s");
  const char* left = replace::N_("a file put there during the run is left as %s");
  const std::vector<std::string> where = {shown(backup)};
  replace::FileId displaced;
  if (const Error e = files_.identify(backup, displaced); e != 0)
    return failure(may_be_left, e, where);
  if (displaced != *replaced_) {
    replace::FileId now;
    Error e = files_.identify(target_, now);
    if (e == 0 && now != ours_)
      return Failure(left, 0, where);  // yet another file there: not ours either
    if (e == 0) e = files_.move(backup, target_, true);
    if (e != 0) return failure(left, e, where);
    return Failure(replace::changed_text);
  }
  Handle old = 0;
  if (const Error e = files_.open_entry(backup, Access::removal, old); e != 0)
    return failure(may_be_left, e, where);
  Info info;
  Error e = files_.examine(old, info);
  // Another file put under the backup name since is not ours to remove. Where the file
  // system cannot delete a file on closing, the name is removed while the file is held.
  if (e == 0 && info.id == *replaced_ && files_.delete_on_close(old, true) != 0)
    e = files_.remove(backup);
  const Error closed = files_.close(old);
  if (e == 0) e = closed;
  if (e != 0) return failure(may_be_left, e, where);
  return {};
}

}  // namespace replace_windows
