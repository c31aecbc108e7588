#include "fake_files.h"

#include <cerrno>
#include <algorithm>
#include <stdexcept>

namespace test {

using replace::Handle;
using replace::Kind;

namespace {

// Stands for both the user and the group of a runner who is not root; may_write() and set_owner()
// compare groups with it too.
constexpr std::uint32_t user = 1000;

// Empty parts are dropped, so "/w//in/" gives "w" and "in", and "/" gives nothing at all, a case
// walk() has to handle by itself.
std::vector<std::string> parts(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) out.push_back(path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

FakeFiles::FakeFiles(bool root) : runner_(root ? 0 : user) {
  // This must be the first node made: walk() starts absolute paths at node 0, and
  // path_of_directory() stops there.
  const int top = make(Kind::directory, 0755, 0);
  // The top directory is its own parent, so ".." at "/" stays at "/".
  node(top).parent = top;
  cwd_ = top;
  add_directory("/w");
  Where w = must_walk("/w", true);
  cwd_ = w.node;
}

int FakeFiles::make(Kind kind, std::uint32_t mode, std::uint32_t owner) {
  // Braced initialisers run left to right, so ++clock_ is done before clock_ is read and both get
  // the same new tick. The node starts without links; whoever enters it in a directory counts the
  // name.
  Node n{kind, mode, owner, owner, {}, {}, -1, ++clock_, clock_, 0, false, {}, {}};
  nodes_.push_back(n);
  return static_cast<int>(nodes_.size() - 1);
}

// The system's path walk: links in the middle always followed, the last one where asked,
// at most 40 of them, and in a sticky directory that anyone may write only the runner's or
// the directory owner's.
int FakeFiles::walk(const std::string& path, bool follow_last, Where& where, int depth) const {
  if (path.empty()) return ENOENT;
  // Node 0 is "/"; any other path starts at the current directory, which the constructor makes /w.
  int dir = path.front() == '/' ? 0 : cwd_;
  const std::vector<std::string> names = parts(path);
  // Only slashes: there is no last name to give, so the directory itself is the answer, under ".".
  if (names.empty()) {
    where = {node(dir).parent, ".", dir};
    return 0;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    const Node& d = node(dir);
    // Checked at the start of each step, so a file in the middle of a path, as in "in/x", fails
    // here on the step after it was found.
    if (d.kind != Kind::directory) return ENOTDIR;
    int found = -1;
    // "." and ".." are not kept among the entries; they are answered from the node and its parent.
    if (names[i] == ".") found = dir;
    else if (names[i] == "..") found = d.parent;
    else if (auto it = d.entries.find(names[i]); it != d.entries.end()) found = it->second;
    if (found >= 0 && node(found).kind == Kind::link && (!last || follow_last)) {
      if (depth >= 40) return ELOOP;
      // Both bits must be set, the sticky one and write for others: 01777 & 01002 is 01002 and the
      // rule applies, while 0777 & 01002 is 2 and it does not.
      if ((d.mode & 01002) == 01002 && node(found).owner != runner_ && node(found).owner != d.owner)
        return EACCES;
      const std::string& target = node(found).data;
      // The link is replaced in the text of the path and the walk begins again. With /w/l pointing
      // to "d", "/w/l/x" becomes "/w/d/x"; with l pointing to "/v" it becomes "/v/x". The prefix
      // from path_of_directory() names real directories, so walking it again uses up no links.
      std::string rest;
      for (std::size_t j = i + 1; j < names.size(); ++j) rest += "/" + names[j];
      const std::string next =
          target.front() == '/' ? target + rest : path_of_directory(dir) + "/" + target + rest;
      return walk(next, follow_last, where, depth + 1);
    }
    // A missing last name is still a success, with node -1: the caller learns the directory and
    // the free name, and decides itself whether that means ENOENT.
    if (last) {
      where = {dir, names[i], found};
      return 0;
    }
    if (found < 0) return ENOENT;
    dir = found;
  }
  return ENOENT;
}

// Climbs the parents and looks for the entry that holds each directory. "/" gives an empty string
// so that joining with a slash makes "/w" and not "//w". A directory no longer in its parent gives
// a path that is not meant to be found.
std::string FakeFiles::path_of_directory(int dir) const {
  if (dir == 0) return "";
  const int parent = node(dir).parent;
  for (const auto& [name, n] : node(parent).entries)
    if (n == dir) return path_of_directory(parent) + "/" + name;
  return "/(gone)";
}

// For the tests' own paths, where a wrong one is a mistake in the test and not an error to return.
// The last name may still be missing, as the add methods need; then node is -1.
FakeFiles::Where FakeFiles::must_walk(const std::string& path, bool follow_last) const {
  Where w;
  if (walk(path, follow_last, w) != 0 || w.directory < 0)
    throw std::logic_error("the test's path " + path + " leads nowhere");
  return w;
}

void FakeFiles::add_file(const std::string& path, const std::string& data, std::uint32_t mode,
                         std::uint32_t owner) {
  const Where w = must_walk(path, false);
  const int n = make(Kind::regular, mode, owner);
  node(n).data = data;
  node(n).links = 1;
  // A file already under this name only loses the name; its node stays for open handles and for
  // its other names.
  if (w.node >= 0) --node(w.node).links;
  node(w.directory).entries[w.name] = n;
}

void FakeFiles::add_directory(const std::string& path, std::uint32_t mode, std::uint32_t owner) {
  const Where w = must_walk(path, false);
  const int n = make(Kind::directory, mode, owner);
  // Without the parent neither ".." nor path_of_directory() could lead out of the new directory.
  node(n).parent = w.directory;
  node(n).links = 1;
  node(w.directory).entries[w.name] = n;
}

void FakeFiles::add_link(const std::string& path, const std::string& target, std::uint32_t owner) {
  // The last link is not followed, so an existing link is replaced itself and not what it points
  // to.
  const Where w = must_walk(path, false);
  const int n = make(Kind::link, 0777, owner);
  node(n).data = target;
  node(n).links = 1;
  if (w.node >= 0) --node(w.node).links;
  node(w.directory).entries[w.name] = n;
}

// Makes a hard link: two entries with one node number, so a change through either name shows under
// both.
void FakeFiles::add_name(const std::string& path, const std::string& existing) {
  const Where w = must_walk(path, false), e = must_walk(existing, false);
  ++node(e.node).links;
  touch(e.node);
  node(w.directory).entries[w.name] = e.node;
}

void FakeFiles::add_device(const std::string& path) {
  const Where w = must_walk(path, false);
  const int n = make(Kind::other, 0666, 0);
  node(n).links = 1;
  node(w.directory).entries[w.name] = n;
}

int FakeFiles::count(const std::string& call) const {
  const auto it = counts_.find(call);
  return it == counts_.end() ? 0 : it->second;
}

// Takes a name away as another program would: unlike remove(), it is not logged, cannot be made to
// fail and ignores the append-only flag.
void FakeFiles::remove_entry(const std::string& path) {
  const Where w = must_walk(path, false);
  if (w.node >= 0) --node(w.node).links;
  node(w.directory).entries.erase(w.name);
}

void FakeFiles::rename_entry(const std::string& from, const std::string& to) {
  const Where f = must_walk(from, false), t = must_walk(to, false);
  if (t.node >= 0) --node(t.node).links;
  node(t.directory).entries[t.name] = f.node;
  node(f.directory).entries.erase(f.name);
  // A moved directory needs its new parent for ".." and for path_of_directory().
  if (node(f.node).kind == Kind::directory) node(f.node).parent = t.directory;
}

void FakeFiles::chmod(const std::string& path, std::uint32_t mode) {
  const Where w = must_walk(path, true);
  node(w.node).mode = mode;
  touch(w.node);
}

void FakeFiles::chown(const std::string& path, std::uint32_t owner, std::uint32_t group) {
  const Where w = must_walk(path, true);
  node(w.node).owner = owner;
  node(w.node).group = group;
  touch(w.node);
}

void FakeFiles::set_acl(const std::string& path, const std::string& acl) {
  const Where w = must_walk(path, true);
  node(w.node).acl = acl;
  touch(w.node);
}

void FakeFiles::set_attribute(const std::string& path, const std::string& name,
                              const std::string& value) {
  const Where w = must_walk(path, true);
  node(w.node).attributes[name] = value;
  touch(w.node);
}

void FakeFiles::set_append_only(const std::string& path) {
  node(must_walk(path, true).node).append_only = true;
}

// Links are followed, so a link gives its target's data, and a dangling one gives nothing, like a
// missing name.
std::optional<std::string> FakeFiles::read(const std::string& path) const {
  Where w;
  if (walk(path, true, w) != 0 || w.node < 0) return std::nullopt;
  return node(w.node).data;
}

std::optional<replace::Status> FakeFiles::status(const std::string& path) const {
  Where w;
  if (walk(path, true, w) != 0 || w.node < 0) return std::nullopt;
  return status_of_node(w.node);
}

std::string FakeFiles::acl(const std::string& path) const {
  return node(must_walk(path, true).node).acl;
}

std::map<std::string, std::string> FakeFiles::attributes(const std::string& path) const {
  return node(must_walk(path, true).node).attributes;
}

std::set<std::string> FakeFiles::names(const std::string& directory) const {
  std::set<std::string> out;
  for (const auto& [name, n] : node(must_walk(directory, true).node).entries) out.insert(name);
  return out;
}

// The act runs once, just before the nth call of that name takes effect. Calls are counted from
// the creation of the object, not from here.
void FakeFiles::before(const std::string& call, std::function<void(FakeFiles&)> act, int nth) {
  hands_.push_back({call, nth, std::move(act)});
}

// The fault lasts: with nth 2 the first call works, and the second and all later ones fail.
void FakeFiles::fail(const std::string& call, int error, int nth) {
  faults_.push_back({call, error, nth});
}

// Records the call, runs the hands waiting for it, and gives the error it is to fail with.
int FakeFiles::call(const std::string& name) {
  calls.push_back(name);
  const int count = ++counts_[name];
  // The act is taken out of the hand before it runs, so it cannot run again if it leads to the
  // same call. Hands come before the faults: their changes stay even if this call then fails.
  for (Hand& hand : hands_)
    if (hand.call == name && hand.nth == count && hand.act) std::exchange(hand.act, nullptr)(*this);
  for (const Fault& fault : faults_)
    if (fault.call == name && count >= fault.nth) return fault.error;
  return 0;
}

replace::Status FakeFiles::status_of_node(int n) const {
  const Node& x = node(n);
  replace::Status st;
  st.kind = x.kind;
  // One device for everything and the node's number as the file's. Nodes are not reused, so two
  // files never share an id, even when one took the other's name.
  st.id = {1, static_cast<std::uint64_t>(n)};
  st.mode = x.mode;
  st.owner = x.owner;
  st.group = x.group;
  st.size = x.kind == Kind::regular ? x.data.size() : 0;
  st.modified = x.modified;
  st.changed = x.changed;
  st.links = static_cast<std::uint64_t>(x.links);
  return st;
}

int FakeFiles::handle_node(Handle h) const {
  const auto it = handles_.find(h);
  // A closed handle is caught here, since handle numbers are not given out twice.
  if (it == handles_.end()) throw std::logic_error("a handle that is not open");
  return it->second;
}

int FakeFiles::status_of_path(const std::string& path, replace::Status& st) {
  if (const int e = call("status_of_path")) return e;
  Where w;
  if (const int e = walk(path, true, w)) return e;
  // The walk succeeds for a free last name; for a status that is a missing file.
  if (w.node < 0) return ENOENT;
  st = status_of_node(w.node);
  return 0;
}

int FakeFiles::status_of_entry(const std::string& path, replace::Status& st) {
  if (const int e = call("status_of_entry")) return e;
  Where w;
  if (const int e = walk(path, false, w)) return e;
  if (w.node < 0) return ENOENT;
  st = status_of_node(w.node);
  return 0;
}

int FakeFiles::read_link(const std::string& path, std::string& target) {
  if (const int e = call("read_link")) return e;
  Where w;
  if (const int e = walk(path, false, w)) return e;
  if (w.node < 0) return ENOENT;
  if (node(w.node).kind != Kind::link) return EINVAL;
  target = node(w.node).data;
  return 0;
}

int FakeFiles::open_directory(const std::string& path, Handle& dir) {
  if (const int e = call("open_directory")) return e;
  Where w;
  if (const int e = walk(path, true, w)) return e;
  if (w.node < 0) return ENOENT;
  if (node(w.node).kind != Kind::directory) return ENOTDIR;
  dir = next_handle_++;
  handles_[dir] = w.node;
  return 0;
}

int FakeFiles::append_only(Handle dir, bool& yes) {
  if (const int e = call("append_only")) return e;
  yes = node(handle_node(dir)).append_only;
  return 0;
}

int FakeFiles::open_device(const std::string& path, Handle& fd) {
  if (const int e = call("open_device")) return e;
  Where w;
  if (const int e = walk(path, true, w)) return e;
  if (w.node < 0) return ENOENT;
  fd = next_handle_++;
  handles_[fd] = w.node;
  return 0;
}

int FakeFiles::status_of(Handle h, replace::Status& st) {
  if (const int e = call("status_of")) return e;
  st = status_of_node(handle_node(h));
  return 0;
}

// The name is looked up in the open directory itself, so a link gives its own status, and later
// renames of the directory do not matter.
int FakeFiles::status_at(Handle dir, const std::string& name, replace::Status& st) {
  if (const int e = call("status_at")) return e;
  const Node& d = node(handle_node(dir));
  const auto it = d.entries.find(name);
  if (it == d.entries.end()) return ENOENT;
  st = status_of_node(it->second);
  return 0;
}

int FakeFiles::may_write(Handle dir, const std::string& name) {
  if (const int e = call("may_write")) return e;
  const Node& d = node(handle_node(dir));
  const auto it = d.entries.find(name);
  if (it == d.entries.end()) return ENOENT;
  const Node& f = node(it->second);
  if (runner_ == 0) return 0;
  // Only one class of bits decides, as in the system: the owner of a file with mode 0466 is
  // refused, although its group and others may write.
  const std::uint32_t bit = f.owner == runner_ ? 0200 : f.group == user ? 020 : 02;
  return f.mode & bit ? 0 : EACCES;
}

int FakeFiles::create_unnamed(Handle dir, std::uint32_t mode, Handle& fd) {
  if (const int e = call("create_unnamed")) return e;
  if (!unnamed_files) return EOPNOTSUPP;
  (void)handle_node(dir);
  // The mask is 022, so 0666 becomes 0644. The file is in no directory and has no links until
  // give_name().
  const int n = make(Kind::regular, mode & ~022u, runner_);
  fd = next_handle_++;
  handles_[fd] = n;
  return 0;
}

int FakeFiles::list(Handle dir, std::vector<std::string>& names) {
  if (const int e = call("list")) return e;
  // Listing works only once the test has names to hide. These are full paths such as "/w/out", and
  // they can still be found by status_at().
  if (unlisted_.empty()) return EOPNOTSUPP;
  const std::string at = path_of_directory(handle_node(dir));
  for (const auto& [name, n] : node(handle_node(dir)).entries)
    if (!unlisted_.count(at + "/" + name)) names.push_back(name);
  return 0;
}

int FakeFiles::create_named(Handle dir, const std::string& name, std::uint32_t mode, Handle& fd) {
  if (const int e = call("create_named")) return e;
  Node& d = node(handle_node(dir));
  if (d.entries.count(name)) return EEXIST;
  const int n = make(Kind::regular, mode & ~022u, runner_);
  node(n).links = 1;
  // The directory is looked up again because make() has added a node, which may have moved the one
  // d refers to.
  node(handle_node(dir)).entries[name] = n;
  fd = next_handle_++;
  handles_[fd] = n;
  // Recorded within the call that creates the file, so remove_pending() can already find it before
  // the caller does anything more.
  pending_ = Pending{handle_node(dir), name, {1, static_cast<std::uint64_t>(n)}};
  return 0;
}

int FakeFiles::give_name(Handle fd, Handle dir, const std::string& name) {
  if (const int e = call("give_name")) return e;
  if (!hard_links) return EPERM;
  Node& d = node(handle_node(dir));
  // An existing name is not replaced, as with a hard link in the system; taking over a name is
  // left to rename().
  if (d.entries.count(name)) return EEXIST;
  const int n = handle_node(fd);
  d.entries[name] = n;
  ++node(n).links;
  touch(n);
  return 0;
}

void FakeFiles::set_pending(Handle dir, const std::string* name, const replace::FileId& ours) {
  // Logged for the order of calls only: it is not counted, and no hands or faults apply to it.
  calls.push_back(name != nullptr ? "set_pending" : "set_pending none");
  if (name == nullptr) {
    pending_.reset();
    return;
  }
  pending_ = Pending{handle_node(dir), *name, ours};
}

int FakeFiles::open_replaced(Handle dir, const std::string& name, Handle& fd) {
  if (const int e = call("open_replaced")) return e;
  const Node& d = node(handle_node(dir));
  const auto it = d.entries.find(name);
  if (it == d.entries.end()) return ENOENT;
  // The last link is refused and not followed, so the handle is always for the entry itself.
  if (node(it->second).kind == Kind::link) return ELOOP;
  if (held(lease_held_for)) return EWOULDBLOCK;
  fd = next_handle_++;
  handles_[fd] = it->second;
  return 0;
}

int FakeFiles::lock_replaced(Handle fd) {
  if (const int e = call("lock_replaced")) return e;
  handle_node(fd);
  return held(lock_held_for) ? EWOULDBLOCK : 0;
}

// No time passes. The number of pauses is the clock that held() reads, so waiting tests end at
// once.
void FakeFiles::pause(std::chrono::milliseconds) {
  call("pause");
}

bool FakeFiles::held(int held_for) const {
  // A negative number means held for good and 0 not at all; 3 means held while 0, 1 or 2 pauses
  // were made and free from the third on.
  return held_for < 0 || count("pause") < held_for;
}

int FakeFiles::set_owner(Handle fd, std::optional<std::uint32_t> owner, std::uint32_t group) {
  // The two uses have names of their own, so a test can let the owner fail and the group succeed.
  if (const int e = call(owner ? "set_owner" : "set_group")) return e;
  if (!owners) return ENOSYS;
  Node& f = node(handle_node(fd));
  // Without root only a change to what the runner already is goes through: the own user, if one is
  // given, and the own group.
  if (runner_ != 0 && ((owner && *owner != runner_) || group != user)) return EPERM;
  if (owner) f.owner = *owner;
  f.group = group;
  touch(handle_node(fd));
  return 0;
}

int FakeFiles::set_mode(Handle fd, std::uint32_t mode) {
  if (const int e = call("set_mode")) return e;
  if (!owners) return ENOSYS;
  node(handle_node(fd)).mode = mode;
  touch(handle_node(fd));
  return 0;
}

// What could not be loaded: a library of the fake's own.
int FakeFiles::load_copiers(Handle, Handle, std::string& library, std::string& why) {
  const int e = call("load_copiers");
  if (e != 0) {
    library = "libcopy.so";
    why = "error " + std::to_string(e);
  }
  return e;
}

int FakeFiles::copy_acl(Handle from, Handle to) {
  if (const int e = call("copy_acl")) return e;
  const Node& old = node(handle_node(from));
  Node& ours = node(handle_node(to));
  // An empty ACL is copied as well, which clears any the new file had, and the mode then stays.
  // Otherwise only the nine permission bits come over: 04600 with an old 0640 becomes 04640.
  ours.acl = old.acl;
  // The ACL's owner, mask and other entries are the mode's bits: the old file's come too.
  if (!old.acl.empty()) ours.mode = (ours.mode & ~0777u) | (old.mode & 0777);
  return 0;
}

int FakeFiles::copy_attributes(Handle from, Handle to) {
  if (const int e = call("copy_attributes")) return e;
  // This brings security.capability too, which a later write() or cut() drops again, so it has to
  // come after the data.
  node(handle_node(to)).attributes = node(handle_node(from)).attributes;
  return 0;
}

int FakeFiles::rename(Handle dir, const std::string& from, const std::string& to,
                      replace::Rename how) {
  // Indexed by the value of `how`, so the order must be that of the Rename enumerators.
  const char* names[] = {"rename no_replace", "rename exchange", "rename plain"};
  if (const int e = call(names[static_cast<int>(how)])) return e;
  if (how != replace::Rename::plain && !rename_flags) return EINVAL;
  Node& d = node(handle_node(dir));
  if (d.append_only) return EPERM;
  const auto f = d.entries.find(from);
  if (f == d.entries.end()) return ENOENT;
  const auto t = d.entries.find(to);
  if (how == replace::Rename::no_replace && t != d.entries.end()) return EEXIST;
  if (how == replace::Rename::exchange && t == d.entries.end()) return ENOENT;
  // Kept because erasing `from` below ends the life of the iterator f.
  const int moved = f->second;
  touch(moved);
  if (how == replace::Rename::exchange) {
    touch(t->second);
    // Only the node numbers change places; both files keep a name, so the link counts stay.
    std::swap(f->second, t->second);
    return 0;
  }
  if (t != d.entries.end()) --node(t->second).links;
  d.entries.erase(from);
  d.entries[to] = moved;
  return 0;
}

int FakeFiles::remove(Handle dir, const std::string& name) {
  if (const int e = call("remove")) return e;
  Node& d = node(handle_node(dir));
  if (d.append_only) return EPERM;
  const auto it = d.entries.find(name);
  if (it == d.entries.end()) return ENOENT;
  --node(it->second).links;
  d.entries.erase(it);
  return 0;
}

// As the system does, a write or a cut drops a file capability.
int FakeFiles::reserve(Handle fd, std::uint64_t n) {
  // The file grows to n with zeros and is never made shorter, so the reserved size shows in its
  // status until cut() brings it down to what was written.
  if (const int e = call("reserve")) return e;
  Node& f = node(handle_node(fd));
  if (f.data.size() < n) f.data.resize(n, '\0');
  return 0;
}

int FakeFiles::write(Handle fd, const unsigned char* data, std::size_t n, std::uint64_t at) {
  if (const int e = call("write")) return e;
  Node& f = node(handle_node(fd));
  if (f.kind != Kind::regular) return 0;  // a device takes it all
  // Room is made first, so that replacing n bytes by n keeps the length: four bytes written at 2
  // into "abcd" give a file of six. A gap before `at` reads as zeros.
  if (f.data.size() < at + n) f.data.resize(at + n, '\0');
  f.data.replace(at, n, reinterpret_cast<const char*>(data), n);
  f.attributes.erase("security.capability");
  f.modified = ++clock_;
  return 0;
}

int FakeFiles::cut(Handle fd, std::uint64_t size) {
  if (const int e = call("cut")) return e;
  Node& f = node(handle_node(fd));
  f.data.resize(size);
  f.attributes.erase("security.capability");
  return 0;
}

// Nothing is held back in memory, so a flush matters only for its place in the log and for the
// error it may be given.
int FakeFiles::flush(Handle) { return call("flush"); }
int FakeFiles::flush_directory(Handle, Handle) { return call("flush_directory"); }

int FakeFiles::close(Handle h) {
  const int e = call("close");
  // The handle is gone even when the close reports an error, so it must not be used or closed
  // again.
  handles_.erase(h);
  return e;
}

std::string FakeFiles::temporary_name() {
  std::string number = std::to_string(++temporary_);
  // Padded to six digits: the first name is ".kirdeco-000001". The min keeps the unsigned
  // subtraction from wrapping once the number has more than six digits. A test can foresee these
  // names and occupy one beforehand.
  return ".kirdeco-" + std::string(6 - std::min<std::size_t>(6, number.size()), '0') + number;
}

void FakeFiles::catch_signals() { call("catch_signals"); }

void FakeFiles::hold_signals() {
  call("hold_signals");
  held_ = true;
}

int FakeFiles::signal_waiting() {
  call("signal_waiting");
  // A signal set by the test is reported only after hold_signals(); before that the answer is 0.
  return held_ ? signal_ : 0;
}

// The directory is kept as a node number, so this works after its handle is closed. The entry goes
// only if it is still the recorded file; another one that has taken the name since is left alone.
void FakeFiles::remove_pending() {
  if (!pending_) return;
  Node& d = node(pending_->directory);
  const auto it = d.entries.find(pending_->name);
  if (it != d.entries.end() && replace::FileId{1, static_cast<std::uint64_t>(it->second)} == pending_->ours) {
    --node(it->second).links;
    d.entries.erase(it);
  }
}

}  // namespace test
