/*
 * Keeps a Windows-like file system in memory, on which tests run file replacement and make it fail
 * at a chosen step. One flat map leads from each full path to the index of a node, which holds the
 * data, attributes and security; moving a name therefore leaves the file's identity alone, and an
 * open handle still reaches a file whose name is gone. Operations that can fail first go through
 * call(), which logs them, runs the test's hooks and may give an injected error before anything
 * changes; only close carries on after such an error. Paths lose their long-path prefix before
 * they are used as keys.
 */
#include "fake_windows_files.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace test {

using replace_windows::Error;
using replace_windows::Handle;

namespace {

// Win32 error codes: delete_on_close gives the first, flush_directory the second and final_path
// the third.
constexpr Error invalid_parameter = 87;
constexpr Error not_a_directory = 267;
constexpr Error invalid_function = 1;

}  // namespace

FakeWindowsFiles::FakeWindowsFiles() {
  for (const char* root : {"C:\\", "D:\\", "\\\\srv\\share\\"})
    entries_[root] = make(Kind::directory);
  // full_path puts relative names under this directory, so it has to exist before they are looked
  // up.
  add_directory("C:\\w");
}

// The index returned is the file's identity. Nodes are only appended, and removing a name leaves
// its node in place, so indexes held by handles stay good.
int FakeWindowsFiles::make(Kind kind) {
  nodes_.push_back(
      {kind, {}, kind == Kind::directory ? replace_windows::directory_attribute : 0u, {}});
  return static_cast<int>(nodes_.size() - 1);
}

std::string FakeWindowsFiles::plain(const std::string& path) {
  // The longer prefix has to be tested first, as it also begins with the shorter one.
  // \\?\UNC\srv\share\a becomes \\srv\share\a, and \\?\C:\a becomes C:\a. Letter case is left as
  // it is.
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (path.starts_with("\\\\?\\")) return path.substr(4);
  return path;
}

// Only the roots are kept with their backslash, so a directory whose name ends in one is a
// root.
std::string FakeWindowsFiles::parent(const std::string& path) const {
  const std::string p = plain(path);
  const std::size_t last = p.rfind('\\');
  // A root, or a name without a backslash, has no parent; lookup() takes the empty result as a
  // missing directory.
  if (p.ends_with('\\') || last == std::string::npos) return "";
  const std::string root = p.substr(0, last + 1);
  return entries_.contains(root) ? root : p.substr(0, last);
}

// Gives the node's index, or -1. Only a link that is the whole path is followed, not one in the
// middle, and its target is taken as a full path. The limit of 40 lookups allows 39 links before
// the file and ends a circle of links with -1. The caller's `found` is written on success alone.
int FakeWindowsFiles::find(const std::string& path, bool follow, std::string* found) const {
  std::string p = plain(path);
  for (int hops = 0; hops < 40; ++hops) {
    const auto it = entries_.find(p);
    if (it == entries_.end()) return -1;
    if (!follow || nodes_[static_cast<std::size_t>(it->second)].kind != Kind::link) {
      if (found != nullptr) *found = p;
      return it->second;
    }
    p = plain(nodes_[static_cast<std::size_t>(it->second)].data);
  }
  return -1;
}

Error FakeWindowsFiles::lookup(const std::string& path, bool follow, int& node,
                               std::string* found) const {
  node = find(path, follow, found);
  if (node >= 0) return 0;
  // The parent decides which error a missing name gets: with C:\w present, C:\w\x is
  // file_not_found, while C:\no\x is path_not_found.
  const std::string up = parent(path);
  const int dir = up.empty() ? -1 : find(up, true);
  return dir >= 0 && nodes_[static_cast<std::size_t>(dir)].kind == Kind::directory
             ? replace_windows::file_not_found
             : replace_windows::path_not_found;
}

Handle FakeWindowsFiles::give(int node, const std::string& path) {
  // Numbers only go up, so a closed handle is not given out again and opened() notices its later
  // use.
  const Handle h = next_handle_++;
  handles_[h] = {node, path};
  return h;
}

FakeWindowsFiles::Open& FakeWindowsFiles::opened(Handle h) {
  const auto it = handles_.find(h);
  // A throw stops the test at once, where an error code could pass for a failure of the system.
  if (it == handles_.end()) throw std::logic_error("a handle that is not open");
  return it->second;
}

void FakeWindowsFiles::add_file(const std::string& path, const std::string& data,
                                std::uint32_t attributes, const std::string& security) {
  // An existing name is pointed at a new node, so its identity changes while handles opened
  // earlier keep the old contents.
  const int n = make(Kind::file);
  nodes_[static_cast<std::size_t>(n)].data = data;
  nodes_[static_cast<std::size_t>(n)].attributes = attributes;
  nodes_[static_cast<std::size_t>(n)].security = security;
  entries_[plain(path)] = n;
}

void FakeWindowsFiles::add_directory(const std::string& path) {
  entries_[plain(path)] = make(Kind::directory);
}

void FakeWindowsFiles::add_device(const std::string& path) {
  entries_[plain(path)] = make(Kind::device);
}

void FakeWindowsFiles::add_link(const std::string& path, const std::string& target) {
  const int n = make(Kind::link);
  // The target is stored as data, and find() uses it without joining it to the link's directory,
  // so it must be a full path.
  nodes_[static_cast<std::size_t>(n)].data = target;
  entries_[plain(path)] = n;
}

void FakeWindowsFiles::set_protections(const std::string& path, std::uint32_t attributes,
                                       const std::string& security) {
  Node& node = nodes_[static_cast<std::size_t>(find(path, true))];
  node.attributes = attributes;
  node.security = security;
}

void FakeWindowsFiles::remove_entry(const std::string& path) {
  // Only the name goes. The throw keeps a misspelt path in a test from passing unnoticed.
  if (entries_.erase(plain(path)) == 0)
    throw std::logic_error("the test's " + path + " is no file");
}

void FakeWindowsFiles::rename_entry(const std::string& from, const std::string& to) {
  const auto it = entries_.find(plain(from));
  if (it == entries_.end()) throw std::logic_error("the test's " + from + " is no file");
  const int n = it->second;
  // Just this one key moves: entries beneath a renamed directory keep their old paths.
  entries_.erase(it);
  entries_[plain(to)] = n;
}

std::optional<std::string> FakeWindowsFiles::read(const std::string& path) const {
  const int n = find(path, true);
  // Directories and devices give nothing, as a missing name does; an empty file gives an empty
  // string.
  if (n < 0 || nodes_[static_cast<std::size_t>(n)].kind != Kind::file) return std::nullopt;
  return nodes_[static_cast<std::size_t>(n)].data;
}

std::optional<replace::FileId> FakeWindowsFiles::id(const std::string& path) const {
  const int n = find(path, true);
  if (n < 0) return std::nullopt;
  return id_of(n);
}

std::optional<std::string> FakeWindowsFiles::security(const std::string& path) const {
  const int n = find(path, true);
  if (n < 0) return std::nullopt;
  return nodes_[static_cast<std::size_t>(n)].security;
}

std::optional<std::uint32_t> FakeWindowsFiles::attributes(const std::string& path) const {
  const int n = find(path, true);
  if (n < 0) return std::nullopt;
  return nodes_[static_cast<std::size_t>(n)].attributes;
}

std::set<std::string> FakeWindowsFiles::names(const std::string& directory) const {
  std::set<std::string> out;
  std::string dir = plain(directory);
  // The directory must be spelt as parent() gives it: a root with its last backslash, another
  // directory without.
  for (const auto& [path, node] : entries_)
    if (parent(path) == dir) out.insert(path.substr(path.rfind('\\') + 1));
  return out;
}

void FakeWindowsFiles::before(const std::string& call, std::function<void(FakeWindowsFiles&)> act,
                              int nth) {
  // `nth` counts from the first call of that name ever made, not from this registration, so a hand
  // set for a count already passed does not run.
  hands_.push_back({call, nth, std::move(act)});
}

void FakeWindowsFiles::fail(const std::string& call, Error error, int nth) {
  faults_.push_back({call, error, nth});
}

// The empty name makes call() compare `nth` with the total over all names: 5 fails the fifth call,
// whatever it is, and those after it.
void FakeWindowsFiles::fail_every(Error error, int nth) { faults_.push_back({{}, error, nth}); }

int FakeWindowsFiles::count(const std::string& call) const {
  // Only what passes through call() is counted; set_pending and the two interrupt calls appear in
  // `calls` but give 0 here.
  const auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

// Records the call, runs the hands waiting for it, and gives the error it is to fail with.
Error FakeWindowsFiles::call(const std::string& name) {
  calls.push_back(name);
  const int count = ++counts_[name];
  ++total_;
  // The hand is emptied before it runs, so it runs once even if it causes more calls. Hands come
  // before faults, so a fault that a hand adds can already hit this call.
  for (Hand& hand : hands_)
    if (hand.call == name && hand.nth == count && hand.act) std::exchange(hand.act, nullptr)(*this);
  // The first matching fault in order of registration wins. A fault on write with nth 2 lets the
  // first write through and fails the second and later ones.
  for (const Fault& fault : faults_)
    if (fault.call.empty() ? total_ >= fault.nth : fault.call == name && count >= fault.nth)
      return fault.error;
  return 0;
}

void FakeWindowsFiles::remove_pending() {
  if (!pending_) return;
  const int n = find(*pending_, false);
  // The identity is compared because another file may have taken the name since; that one stays. A
  // link is not followed, so it is the entry itself that is judged.
  if (n >= 0 && id_of(n) == pending_id_) entries_.erase(plain(*pending_));
}

Error FakeWindowsFiles::full_path(const std::string& name, std::string& path) {
  if (const Error e = call("full_path")) return e;
  if (name.empty()) return replace_windows::path_not_found;
  // Full paths pass unchanged. Otherwise D:x gives D:\x, C:x gives C:\w\x, \x gives C:\x and x
  // gives C:\w\x. The double backslash must be tested before the single one, or a share would land
  // under C:.
  if (name.starts_with("\\\\") || (name.size() >= 3 && name[1] == ':' && name[2] == '\\'))
    path = name;
  else if (name.size() >= 2 && name[1] == ':')  // the drive's current directory: C:'s is C:\w
    path = name.substr(0, 2) + (name[0] == 'C' ? "\\w\\" : "\\") + name.substr(2);
  else if (name.front() == '\\')
    path = "C:" + name;
  else
    path = "C:\\w\\" + name;
  return 0;
}

Error FakeWindowsFiles::open_existing(const std::string& path, Handle& h) {
  if (const Error e = call("open_existing")) return e;
  int n;
  std::string found;
  if (const Error e = lookup(path, true, n, &found)) return e;
  // The handle keeps the path reached after links, which final_path() later reports.
  h = give(n, found);
  return 0;
}

Error FakeWindowsFiles::examine(Handle h, replace_windows::Info& info) {
  if (const Error e = call("examine")) return e;
  const int n = opened(h).node;
  const Node& node = nodes_[static_cast<std::size_t>(n)];
  // Cleared first, so a device leaves no identity or attributes from an earlier use of the
  // caller's struct.
  info = {};
  info.disk = node.kind != Kind::device;
  if (info.disk) {
    info.id = id_of(n);
    info.attributes = node.attributes;
  }
  return 0;
}

Error FakeWindowsFiles::final_path(Handle h, std::string& path) {
  if (const Error e = call("final_path")) return e;
  const Open& o = opened(h);
  if (nodes_[static_cast<std::size_t>(o.node)].kind == Kind::device) return invalid_function;
  // Undoes plain(): C:\w\a becomes \\?\C:\w\a, and \\srv\share\a becomes \\?\UNC\srv\share\a. The
  // path is the one from the opening, so a later move does not show in it.
  path = o.path.starts_with("\\\\") ? "\\\\?\\UNC\\" + o.path.substr(2) : "\\\\?\\" + o.path;
  return 0;
}

Error FakeWindowsFiles::open_device(const std::string& path, Handle& h) {
  if (const Error e = call("open_device")) return e;
  int n;
  if (const Error e = lookup(path, true, n)) return e;
  h = give(n, plain(path));
  return 0;
}

Error FakeWindowsFiles::open_to_write(const std::string& path, Handle& h) {
  if (const Error e = call("open_to_write")) return e;
  int n;
  std::string found;
  if (const Error e = lookup(path, true, n, &found)) return e;
  const Node& node = nodes_[static_cast<std::size_t>(n)];
  // The attribute is read from the file behind the links, and only at opening: write() does not
  // look at it again.
  if (node.kind == Kind::directory || (node.attributes & replace_windows::read_only_attribute))
    return replace_windows::access_denied;
  h = give(n, found);
  return 0;
}

Error FakeWindowsFiles::security_of(Handle h, replace_windows::Security& security) {
  if (const Error e = call("security_of")) return e;
  const std::string& s = nodes_[static_cast<std::size_t>(opened(h).node)].security;
  security.assign(s.begin(), s.end());
  return 0;
}

Error FakeWindowsFiles::create(const std::string& path, const replace_windows::Security& security,
                               Handle& h) {
  if (const Error e = call("create")) return e;
  // The name alone counts, so even a link whose target is missing blocks the creation.
  if (entries_.contains(plain(path))) return replace_windows::file_exists;
  const int dir = find(parent(path), true);
  if (dir < 0 || nodes_[static_cast<std::size_t>(dir)].kind != Kind::directory)
    return replace_windows::path_not_found;
  const int n = make(Kind::file);
  nodes_[static_cast<std::size_t>(n)].attributes = 0x20;
  nodes_[static_cast<std::size_t>(n)].security =
      security.empty() ? "inherited" : std::string(security.begin(), security.end());
  entries_[plain(path)] = n;
  h = give(n, plain(path));
  return 0;
}

Error FakeWindowsFiles::delete_on_close(Handle h, bool on) {
  // Switching on and off have separate names, so a test can fail or count either alone.
  if (const Error e = call(on ? "delete_on_close" : "keep_on_close")) return e;
  if (!deletes_on_close) return invalid_parameter;
  // The mark belongs to this handle, not to the file, and takes effect when this handle is closed.
  opened(h).delete_on_close = on;
  return 0;
}

Error FakeWindowsFiles::reserve(Handle h, std::uint64_t) {
  if (const Error e = call("reserve")) return e;
  // Called only for its throw on a handle that is not open; the size asked for is ignored.
  opened(h);
  return 0;
}

Error FakeWindowsFiles::write(Handle h, const unsigned char* data, std::size_t n) {
  if (const Error e = call("write")) return e;
  Node& node = nodes_[static_cast<std::size_t>(opened(h).node)];
  // Data goes at the end, so the order of writes makes the contents. Other kinds, such as devices,
  // take the bytes and drop them.
  if (node.kind == Kind::file) node.data.append(reinterpret_cast<const char*>(data), n);
  return 0;
}

Error FakeWindowsFiles::flush(Handle h) {
  if (const Error e = call("flush")) return e;
  opened(h);
  return 0;
}

// As the system does, the handle is gone even where its close fails.
Error FakeWindowsFiles::close(Handle h) {
  const Error e = call("close");
  // A copy, since the erase below destroys the record that opened() refers to.
  const Open o = opened(h);
  handles_.erase(h);
  if (o.delete_on_close)
    std::erase_if(entries_, [&](const auto& entry) { return entry.second == o.node; });
  return e;
}

Error FakeWindowsFiles::open_entry(const std::string& path, replace_windows::Access access,
                                   Handle& h) {
  if (const Error e = call(access == replace_windows::Access::removal ? "open_entry removal"
                                                                      : "open_entry protections"))
    return e;
  int n;
  // Links are not followed, so the handle is for the link itself, unlike in open_existing().
  if (const Error e = lookup(path, false, n)) return e;
  h = give(n, plain(path));
  return 0;
}

Error FakeWindowsFiles::identify(const std::string& path, replace::FileId& id) {
  if (const Error e = call("identify")) return e;
  int n;
  if (const Error e = lookup(path, false, n)) return e;
  id = id_of(n);
  return 0;
}

Error FakeWindowsFiles::attributes_of(const std::string& path, std::uint32_t& attributes) {
  if (const Error e = call("attributes_of")) return e;
  int n;
  if (const Error e = lookup(path, false, n)) return e;
  attributes = nodes_[static_cast<std::size_t>(n)].attributes;
  return 0;
}

bool FakeWindowsFiles::keeps_permissions(Handle h) {
  // There is no error to return, so an injected one reads as a file system without permissions.
  if (call("keeps_permissions") != 0) return false;
  opened(h);
  return keeps_acls;
}

Error FakeWindowsFiles::set_security(Handle h, const replace_windows::Security& security) {
  if (const Error e = call("set_security")) return e;
  nodes_[static_cast<std::size_t>(opened(h).node)].security.assign(security.begin(),
                                                                   security.end());
  return 0;
}

Error FakeWindowsFiles::set_attributes(Handle h, std::uint32_t attributes) {
  if (const Error e = call("set_attributes")) return e;
  nodes_[static_cast<std::size_t>(opened(h).node)].attributes =
      attributes == replace_windows::normal_attribute ? 0x20 : attributes;
  return 0;
}

Error FakeWindowsFiles::move(const std::string& from, const std::string& to, bool over) {
  if (const Error e = call(over ? "move over" : "move")) return e;
  int n;
  if (const Error e = lookup(from, false, n)) return e;
  const int there = find(to, false);
  // Without `over` whatever holds the name blocks the move, a link included; with it only a
  // directory does.
  if (there >= 0 && !over) return replace_windows::already_exists;
  if (there >= 0 && nodes_[static_cast<std::size_t>(there)].kind == Kind::directory)
    return replace_windows::access_denied;
  const int dir = find(parent(to), true);
  if (dir < 0) return replace_windows::path_not_found;
  // Erasing first matters when both names are the same: the next line then puts the entry back,
  // where the other order would lose it.
  entries_.erase(plain(from));
  entries_[plain(to)] = n;
  return 0;
}

Error FakeWindowsFiles::replace(const std::string& replaced, const std::string& replacement,
                                const std::string& backup) {
  if (const Error e = call("replace")) return e;
  int old, ours;
  if (const Error e = lookup(replaced, false, old)) return e;
  if (const Error e = lookup(replacement, false, ours)) return e;
  // The last check before names change, so a failure leaves all three as they were.
  if (find(parent(backup), true) < 0) return replace_windows::path_not_found;
  // With the old file as node 1 and the new one as node 2, the backup name ends at 1, the replaced
  // name at 2, and the replacement's name is gone. Attributes and security stay with their nodes.
  entries_[plain(backup)] = old;
  entries_[plain(replaced)] = ours;
  entries_.erase(plain(replacement));
  return 0;
}

Error FakeWindowsFiles::remove(const std::string& path) {
  if (const Error e = call("remove")) return e;
  int n;
  if (const Error e = lookup(path, false, n)) return e;
  if (nodes_[static_cast<std::size_t>(n)].kind == Kind::directory)
    return replace_windows::access_denied;
  entries_.erase(plain(path));
  return 0;
}

// A drive's name without its root ("C:", "\\?\C:") is its volume, which a user may not open
// for writing.
Error FakeWindowsFiles::flush_directory(const std::string& path) {
  if (const Error e = call("flush_directory")) return e;
  // Noted as spelt by the caller, and before the checks, so refused paths are listed too; calls
  // failed by an injected error are not.
  flushed_directories.push_back(path);
  const std::string p = plain(path);
  // Must come before the lookup, which has no key for a bare drive and would give path_not_found
  // instead.
  if (p.size() == 2 && p[1] == ':') return replace_windows::access_denied;
  int n;
  if (const Error e = lookup(path, true, n)) return e;
  if (nodes_[static_cast<std::size_t>(n)].kind != Kind::directory) return not_a_directory;
  return 0;
}

void FakeWindowsFiles::set_pending(const std::string* path, const replace::FileId& ours) {
  // Logged without call(), so no hand or fault can come between the caller and the record.
  calls.push_back(path != nullptr ? "set_pending" : "set_pending none");
  if (path == nullptr) {
    pending_.reset();
    return;
  }
  // Path and identity are set together, as remove_pending() trusts the one only while it matches
  // the other.
  pending_ = *path;
  pending_id_ = ours;
}

void FakeWindowsFiles::hold_interrupts() {
  calls.push_back("hold_interrupts");
  held_ = true;
}

void FakeWindowsFiles::release_interrupts() {
  calls.push_back("release_interrupts");
  // A flag and not a count: one release ends any number of holds.
  held_ = false;
}

std::string FakeWindowsFiles::temporary_name() {
  std::string number = std::to_string(++temporary_);
  // Numbers are padded to six digits: 1 gives 000001 and 12 gives 000012, so a test can know the
  // next name beforehand. The min keeps the unsigned subtraction from wrapping once a number has
  // more than six digits.
  return ".kirdeco-" + std::string(6 - std::min<std::size_t>(6, number.size()), '0') + number;
}

}  // namespace test
