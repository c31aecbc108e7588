#include "replace/posix.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <utility>

namespace replace {

namespace {

// The most links the system follows for one name.
constexpr int most_links = 40;

bool same_protections(const Status& a, const Status& b) {
  return a.mode == b.mode && a.owner == b.owner && a.group == b.group;
}

// A disk quota reached (an error that not every platform names).
bool is_quota(int error) {
#ifdef EDQUOT
  return error == EDQUOT;
#else
  (void)error;
  return false;
#endif
}

// A sticky directory that anyone may write to, such as /tmp.
bool shared_sticky(const Status& dir) { return (dir.mode & 01002) == 01002; }

// A name as a file system that ignores case compares it: its ASCII and Cyrillic letters
// (in UTF-8) in small letters.
std::string folded(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if ((c == 0xd0 || c == 0xd1) && i + 1 < name.size()) {
      unsigned letter = (c & 0x1fu) << 6 | (static_cast<unsigned char>(name[++i]) & 0x3fu);
      if (letter >= 0x410 && letter <= 0x42f) letter += 0x20;       // А to Я
      else if (letter >= 0x400 && letter <= 0x40f) letter += 0x50;  // Ѐ to Џ, Ё among them
      out += static_cast<char>(0xc0 | letter >> 6);
      out += static_cast<char>(0x80 | (letter & 0x3f));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A call the file system does not have (such as a change of owner where it keeps none).
bool unsupported(int error) { return error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP; }

// Another program that holds the file about to be replaced is asked again every moment, and
// waited for 10 s at most: a lease's holder (a file server) lets it go within a second once
// told to, a lock's holder is a run replacing it too or a reader that may never let go. The
// first second, which most take, goes by without a word.
constexpr std::chrono::milliseconds held_moment{50};
constexpr int quiet_moments = 20;
constexpr int most_moments = 200;
constexpr const char* waiting_text =
    N_("is held by another program; waiting for it to let go, 10 seconds at most");
constexpr const char* held_text =
    N_("is held by another program, which did not let go of it in 10 seconds; it is left as it is");

}  // namespace

Seen seen(const Status& st) {
  return {.id = st.id,
          .regular = st.kind == Kind::regular,
          .size = st.size,
          .modified = st.modified,
          .final_path = {}};
}

std::string directory_of(const std::string& path) {
  const std::size_t last = path.rfind('/');
  if (last == std::string::npos) return ".";
  return path.substr(0, last == 0 ? 1 : last);
}

std::uint32_t narrowed(std::uint32_t mode, bool owner_kept, bool group_kept) {
  if (owner_kept && group_kept) return mode;
  const std::uint32_t owner = (mode >> 6) & 7, group = (mode >> 3) & 7;
  std::uint32_t kept_group = group, others = mode & 7;
  if (!owner_kept) {  // the old owner is among the group or the others now
    kept_group &= owner;
    others &= owner;
  }
  if (!group_kept) {  // the old group is among the others now
    kept_group = 0;
    others &= group;
  }
  return (mode & 01700) | kept_group << 3 | others;
}

void TemporaryName::created(std::string name) {
  name_ = std::move(name);
  pending_ = true;
}

void TemporaryName::given(Handle dir, std::string name, const FileId& ours) {
  name_ = std::move(name);
  ours_again(dir, ours);
}

void TemporaryName::ours_again(Handle dir, const FileId& ours) {
  files_.set_pending(dir, &name_, ours);
  pending_ = true;
}

void TemporaryName::disowned() {
  files_.set_pending(-1, nullptr, {});
  pending_ = false;
}

std::string TemporaryName::released() {
  if (pending_) disowned();
  return std::exchange(name_, {});
}

Output::Output(Files& files, std::string name, const Status& input,
               const std::optional<Status>& standard_input, Tell tell)
    : files_(files),
      name_(std::move(name)),
      input_(input),
      standard_input_(standard_input),
      tell_(std::move(tell)),
      ours_(files) {}

Output::~Output() {
  for (const Handle h : {fd_, replaced_ ? replaced_->held : -1, directory_})
    if (h >= 0) files_.close(h);
}

std::string Output::base() const {
  const std::size_t slash = target_.rfind('/');
  return slash == std::string::npos ? target_ : target_.substr(slash + 1);
}

Failure Output::system(std::string what, int error) { return Failure(std::move(what), error); }

// The target's directory as the user can find it: a relative one from the current directory.
std::string Output::shown_directory() {
  std::string directory = directory_of(target_);
  if (directory.front() != '/') {
    const std::string here = files_.current_directory();
    if (!here.empty()) directory = directory == "." ? here : here + "/" + directory;
  }
  return directory;
}

// `what` ends with "%s" for the directory.
Failure Output::in_directory(const char* what, int error, std::vector<std::string> args) {
  args.push_back(shown_directory());
  return Failure(what, error, std::move(args));
}

// Whether `name` holds the file `id`; a missing name is no error, it holds no file.
int Output::compare_unless_missing(const std::string& name, const FileId& id, bool& same,
                                   Status* seen) {
  Status st;
  const int e = files_.status_at(directory_, name, st);
  same = e == 0 && st.id == id;
  if (same && seen != nullptr) *seen = st;
  return e == ENOENT ? 0 : e;
}

bool Output::holds(const std::string& name, const FileId& id) {
  bool same = false;
  return compare_unless_missing(name, id, same) == 0 && same;
}

// A run that fails removes its new file's name, and only while that name is still its
// file's: another run's or program's file is never removed.
Failure Output::undo(Failure why) {
  if (!ours_.temp.empty()) {
    bool ours = false;
    // Where it cannot be told, or not removed, the message names it.
    if (compare_unless_missing(ours_.temp.name(), ours_.id, ours) != 0 ||
        (ours && files_.remove(directory_, ours_.temp.name()) != 0))
      why.left = ours_.temp.name();
    ours_.temp.released();
  }
  return why;
}

Failed Output::open() {
  Status st;
  const int e = files_.status_of_path(name_, st);
  if (e != 0 && e != ENOENT) return system({}, e);
  const bool exists = e == 0;
  if (exists && st.kind == Kind::directory) return system({}, EISDIR);
  if (exists && is_input(seen(st), seen(input_))) return Failure(input_text);
  if (exists && standard_input_ && st.id == standard_input_->id)
    return Failure(N_("is the standard input"));
  if (exists && st.kind != Kind::regular) {
    // A FIFO or a device cannot be replaced: it is written as it is, once it is known to be
    // the very file examined (a link moved meanwhile could lead to any file).
    Status opened;
    if (const int o = files_.open_device(name_, fd_); o != 0) return system({}, o);
    if (const int s = files_.status_of(fd_, opened); s != 0) return system({}, s);
    if (opened.id != st.id || opened.kind == Kind::regular) return Failure(changed_text);
    return {};
  }
  if (exists) {
    replaced_ = Replaced{};  // not emplace(): clang takes Replaced as not constructible there
    replaced_->examined = st;
  }
  return prepare_new_file();
}

// Follows the links of `path` by hand, as the system would, to the file it names (or would
// name, where a link dangles): a link in a sticky directory that anyone may write is
// followed only where it is the runner's or the directory owner's, so that no other user
// can lead the program to a file of their choosing. `end` is what the path's last name is
// at the end, nothing where there is none.
Failed Output::resolve(std::string& path, std::optional<Status>& end) {
  for (int hops = 0;; ++hops) {
    Status st;
    const int e = files_.status_of_entry(path, st);
    end.reset();
    if (e == ENOENT) return {};
    if (e != 0) return system({}, e);
    end = st;
    if (st.kind != Kind::link) return {};
    if (hops == most_links) return system({}, ELOOP);
    const std::string dir = directory_of(path);
    Status d;
    if (const int de = files_.status_of_path(dir, d); de != 0) return system({}, de);
    if (shared_sticky(d) && st.owner != files_.runner() && st.owner != d.owner)
      return system({}, EACCES);
    std::string link;
    if (const int le = files_.read_link(path, link); le != 0) return system({}, le);
    if (link.empty()) return system({}, ENOENT);
    if (link.front() == '/' || path.find('/') == std::string::npos)
      path = link;
    else
      path = (dir == "/" ? "" : dir) + "/" + link;
  }
}

// Where the new file goes, and the checks that need no new file: all before the conversion,
// so that a refusal costs no reading.
Failed Output::prepare_new_file() {
  target_ = name_;
  std::optional<Status> end;
  if (auto failure = resolve(target_, end)) return failure;
  // The links followed by hand must end where the system's did.
  if (end && !replaced_) return Failure(created_text);
  if (replaced_ && (!end || end->id != replaced_->examined.id)) return Failure(changed_text);
  // Names in the directory are taken relative to it, so that no temporary name can be
  // longer than a path the system accepts.
  // One that is there but cannot be opened (no descriptor left, say) names the step.
  if (const int d = files_.open_directory(directory_of(target_), directory_); d != 0)
    return d == ENOENT || d == ENOTDIR ? system({}, d)
                                       : in_directory(N_("cannot open its directory %s"), d);
  if (auto failure = check_name()) return failure;
  if (replaced_ && is_input_spelled_otherwise()) return Failure(input_text);
  // Replacing a file must not get round its write protection.
  if (replaced_)
    if (const int w = files_.may_write(directory_, base()); w != 0) return system({}, w);
  bool append_only = false;
  if (files_.append_only(directory_, append_only) == 0 && append_only)
    return Failure(N_("its directory %s lets no name be removed or changed, so no new file can "
                      "take its place"),
                   0, {shown_directory()});
  return create();
}

// A name its file system cannot hold is refused before anything is written, where it would
// be refused only as the new file took it, or (a dot or blank at its end) quietly changed.
Failed Output::check_name() {
  const std::string name = base();
  switch (files_.names_held(directory_)) {
    case Names::any:
      return {};
    case Names::windows:
      if (name.find_first_of("\\:*?\"<>|") == std::string::npos && name.back() != '.' &&
          name.back() != ' ' &&
          std::none_of(name.begin(), name.end(), [](unsigned char c) { return c < ' '; }))
        return {};
      return Failure(N_("is not a name its file system can hold: none of \\ : * ? \" < > | and no "
                        "dot or blank at its end"));
    case Names::dos:
      return Failure(N_("is on a file system of 8.3 names only (msdos), where the new file can "
                        "have no temporary name; mount it as vfat"));
  }
  return {};
}

// Where a file has another identity under each spelling of its name, a name the directory
// does not list as typed is the listed one it folds to: the input, if that one is.
bool Output::is_input_spelled_otherwise() {
  std::vector<std::string> names;
  if (files_.list(directory_, names) != 0) return false;
  const std::string typed = base();
  if (std::find(names.begin(), names.end(), typed) != names.end()) return false;
  const std::string key = folded(typed);
  Status st;
  for (const std::string& name : names)
    if (folded(name) == key && files_.status_at(directory_, name, st) == 0 &&
        is_input(seen(st), seen(input_)))
      return true;
  return false;
}

// A new output is created as any new file is (the umask and a default ACL apply); one that
// replaces a file is private until it has that file's permissions. It has no name until it
// is complete, so that nothing is left if the program is killed; only where the file system
// has no unnamed files does it get a temporary name now.
Failed Output::create() {
  const std::uint32_t mode = replaced_ ? 0600 : 0666;
  int e = files_.create_unnamed(directory_, mode, fd_);
  if (e == EOPNOTSUPP || e == EISDIR) {
    files_.catch_signals();  // the name stays while the conversion runs
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string temp = files_.temporary_name();
      e = files_.create_named(directory_, temp, mode, fd_);
      if (e == 0) ours_.temp.created(std::move(temp));
      if (e != EEXIST) break;
    }
  }
  if (e != 0) return in_directory(N_("cannot create the new file in its directory %s"), e);
  Status st;
  if (const int s = files_.status_of(fd_, st); s != 0) {
    if (!ours_.temp.empty() && files_.remove(directory_, ours_.temp.name()) == 0)
      ours_.temp.released();  // made just now: ours
    return undo(system({}, s));
  }
  ours_.id = st.id;
  return {};
}

Failed Output::reserve(std::uint64_t n) {
  if (directory_ < 0 || n == 0) return {};  // only a file of our own is given a size
  const int e = files_.reserve(fd_, n);
  if (e == 0) reserved_ = n;
  if (e == ENOSPC || e == EFBIG || is_quota(e)) return undo(system({}, e));
  // Any other failure (a file system that cannot) leaves the file to grow as it is written.
  return {};
}

Failed Output::write(const unsigned char* data, std::size_t n) {
  if (const int e = files_.write(fd_, data, n, written_); e != 0) return undo(system({}, e));
  written_ += n;
  return {};
}

Failed Output::commit() {
  if (directory_ < 0) {  // written directly
    if (const int e = files_.close(std::exchange(fd_, -1)); e != 0) return system({}, e);
    return {};
  }
  // A file reserve() made longer than what was written is cut to it, before the protections:
  // the system drops a file capability at a write.
  if (reserved_ > written_)
    if (const int e = files_.cut(fd_, written_); e != 0) return undo(system({}, e));
  if (replaced_) {
    if (auto failure = hold_replaced()) return undo(*failure);
    if (auto failure = protect()) return undo(*failure);
  }
  // Its data on the disk before it takes the output's name: a power cut after that finds
  // either file whole. Flushed before it has a name, so that a sudden end meanwhile leaves
  // nothing; and again under its temporary name where the file system needs it.
  if (const int e = files_.flush(fd_); e != 0) return undo(system({}, e));
  const bool flush_again = ours_.temp.empty() && !files_.naming_keeps_flushed_data(fd_);
  flush_named_ = files_.entry_flushed_with_file(fd_);
  if (auto failure = still_leads_there()) return undo(*failure);
  // From here the new file has a name: a signal waits until the end, or until it is
  // removed again. The moment until the swap is as short as it can be, as SIGKILL then
  // leaves the new file under that name.
  files_.hold_signals();
  if (auto failure = name_new_file()) return undo(*failure);
  if (flush_again)
    if (const int e = files_.flush(fd_); e != 0) return undo(system({}, e));
  if (const int sig = files_.signal_waiting()) {
    Failure interrupted;
    interrupted.signal = sig;
    return undo(interrupted);
  }
  if (auto failure = put_in_place()) return failure;
  // The file replaced keeps its other names (hard links), and they lead to the old text.
  if (replaced_ && replaced_->protections.links > 1)
    tell_(Failure(N_("its other names (hard links) keep the old text")));
  return make_durable();
}

// The file about to be replaced is held, so that another run waits until this one is done
// (another program's lease or lock on it is waited for a while, never for good), and must
// still be the one examined at the start, at the output's name, and writable.
Failed Output::hold_replaced() {
  int waited = 0;
  const int e = unless_held(
      waited, [&] { return files_.open_replaced(directory_, base(), replaced_->held); });
  if (e == EWOULDBLOCK) return Failure(held_text);
  if (e == ENOENT || e == ELOOP) return Failure(changed_text);
  if (e != 0) return Failure(N_("cannot read the ACL and extended attributes of the file"), e);
  // A file system without locks has none, and runs there do not take turns.
  if (unless_held(waited, [&] { return files_.lock_replaced(replaced_->held); }) == EWOULDBLOCK)
    return Failure(held_text);
  Status held;
  if (const int s = files_.status_of(replaced_->held, held); s != 0) return system({}, s);
  // A name that cannot be looked at (a share's ESTALE) says why, not that it changed.
  bool same = false;
  if (const int c = compare_unless_missing(base(), replaced_->examined.id, same); c != 0)
    return system({}, c);
  if (held.id != replaced_->examined.id || !same) return Failure(changed_text);
  // Made read-only during the run, it is refused as it would have been at the start.
  if (const int w = files_.may_write(directory_, base()); w != 0) return system({}, w);
  return {};
}

// `attempt` made again while another program holds the file, until `waited` reaches the
// most; its last result.
int Output::unless_held(int& waited, const std::function<int()>& attempt) {
  int e;
  while ((e = attempt()) == EWOULDBLOCK && waited < most_moments) {
    if (waited++ == quiet_moments) tell_(Failure(waiting_text));
    files_.pause(held_moment);
  }
  return e;
}

// The protections of the file about to be replaced, read now (not at the start, so that a
// change made meanwhile is kept) and put on the new file before it has a name. The owner
// where allowed, else at least the group; the mode, narrowed where either is the runner's
// instead, so that no one gains a right; the ACL and the extended attributes.
Failed Output::protect() {
  Status st;
  if (const int e = files_.status_of(replaced_->held, st); e != 0) return system({}, e);
  std::string library, why;
  if (files_.load_copiers(replaced_->held, fd_, library, why) != 0)
    return Failure(N_("cannot load %s: %s"), 0, {library, why});
  bool owner_kept = true, group_kept = true;
  if (const int e = files_.set_owner(fd_, st.owner, st.group); e == EPERM) {
    owner_kept = false;
    const int g = files_.set_owner(fd_, std::nullopt, st.group);
    if (g != 0 && g != EPERM)
      return Failure(N_("cannot give the new file the group of the old one"), g);
    group_kept = g == 0;
  } else if (unsupported(e)) {
    // A file system without owners (FAT, exFAT, many FUSE ones) gives every file the same:
    // kept where the new file has the old one's.
    Status made;
    if (const int s = files_.status_of(fd_, made); s != 0) return system({}, s);
    owner_kept = made.owner == st.owner;
    group_kept = made.group == st.group;
  } else if (e != 0) {
    return Failure(N_("cannot give the new file the owner of the old one"), e);
  }
  // A file of the runner's own keeps its owner even where its group cannot be kept.
  const std::uint32_t mode =
      narrowed(st.mode & 07777, owner_kept || st.owner == files_.runner(), group_kept);
  if (auto failure = give_mode(mode)) return failure;
  if (const int e = files_.copy_acl(replaced_->held, fd_); e != 0)
    return Failure(N_("cannot give the new file the ACL of the old one"), e);
  if (const int e = files_.copy_attributes(replaced_->held, fd_); e != 0)
    return Failure(N_("cannot give the new file the extended attributes of the old one"), e);
  // The ACL brought the old group bits back; the narrowed mode narrows its mask too.
  if (mode != (st.mode & 07777))
    if (auto failure = give_mode(mode)) return failure;
  replaced_->protections = st;
  return {};
}

// Where the file system keeps no modes either, the new file has the one it gives every
// file, as long as that gives no one a right that `mode` does not.
Failed Output::give_mode(std::uint32_t mode) {
  const int e = files_.set_mode(fd_, mode);
  if (e == 0) return {};
  if (!unsupported(e)) return system({}, e);
  Status made;
  if (const int s = files_.status_of(fd_, made); s != 0) return system({}, s);
  if ((made.mode & ~mode & 07777) != 0)
    return Failure(N_("cannot give the new file the permissions of the old one"), e);
  return {};
}

// The complete unnamed file gets a temporary name beside the output.
Failed Output::name_new_file() {
  if (!ours_.temp.empty()) return {};
  int e = EEXIST;
  std::string temp;
  for (int attempt = 0; attempt < 100 && e == EEXIST; ++attempt) {
    temp = files_.temporary_name();
    e = files_.give_name(fd_, directory_, temp);
  }
  if (e != 0) return in_directory(N_("cannot name the new file in its directory %s"), e);
  ours_.temp.given(directory_, std::move(temp), ours_.id);
  return {};
}

// Just before the new file is named: the name as typed still leads, through the same
// links, to the same place in the directory opened at the start; and the replaced file's
// protections are still the ones the new file has.
Failed Output::still_leads_there() {
  std::string path = name_;
  std::optional<Status> end;
  if (auto failure = resolve(path, end)) return failure;
  Status now, then;
  if (path != target_ || files_.status_of_path(directory_of(target_), now) != 0 ||
      files_.status_of(directory_, then) != 0 || now.id != then.id)
    return Failure(changed_text);
  if (!replaced_) return {};
  Status st;
  if (const int e = files_.status_of(replaced_->held, st); e != 0) return system({}, e);
  if (st.changed != replaced_->protections.changed) return protect();
  return {};
}

// The new file takes the output's name. A new output never replaces a file made at its name
// meanwhile; a replaced one swaps names with the old file (exchange()).
Failed Output::put_in_place() {
  if (replaced_) return exchange();
  // Where the file system has no such rename, a second name, which is never put over a file
  // either, then the temporary one removed.
  int e = files_.rename(directory_, ours_.temp.name(), base(), Rename::no_replace);
  bool renamed = e == 0;
  if (e == EINVAL) {
    e = files_.give_name(fd_, directory_, base());
    if (e == EPERM || unsupported(e)) {  // nor a second name (many FUSE file systems)
      if (auto failure = rename_over_claim()) return failure;
      renamed = true;
      e = 0;
    }
  }
  if (e == EEXIST) return undo(Failure(created_text));
  if (e != 0)
    return undo(in_directory(N_("cannot put the new file in its place in its directory %s"), e));
  const std::string temp = ours_.temp.released();
  if (renamed) return {};
  bool ours = false;
  int r = compare_unless_missing(temp, ours_.id, ours);
  if (r == 0 && ours) r = files_.remove(directory_, temp);
  if (r != 0)
    return in_directory(
        N_("the new output is in place; its other name %s may be left in its directory %s"), r,
        {temp});
  return {};
}

// The output's name claimed by an empty file made only where there is none, and the new
// file renamed over the claim while it is still the claim. A file put in its place in the
// moment between that look and the rename would be replaced: the one moment in which this
// way can lose another's file, and a power cut in it leaves the empty claim.
Failed Output::rename_over_claim() {
  Handle claim = -1;
  const int e = files_.create_named(directory_, base(), 0600, claim);
  ours_.temp.ours_again(directory_, ours_.id);  // the claim is removed by hand
  if (e == EEXIST) return undo(Failure(created_text));
  if (e != 0)
    return undo(in_directory(N_("cannot put the new file in its place in its directory %s"), e));
  Status claimed;
  const int s = files_.status_of(claim, claimed);
  files_.close(claim);
  if (s != 0) {
    files_.remove(directory_, base());  // made just now: ours
    return undo(system({}, s));
  }
  bool ours = false;
  if (const int i = compare_unless_missing(base(), claimed.id, ours); i != 0)
    return undo(Failure(unclaimed_text, i));
  if (!ours) return undo(Failure(created_text));
  if (const int r = files_.rename(directory_, ours_.temp.name(), base(), Rename::plain); r != 0) {
    if (compare_unless_missing(base(), claimed.id, ours) != 0) return undo(Failure(unclaimed_text, r));
    if (ours) files_.remove(directory_, base());
    return undo(in_directory(N_("cannot put the new file in its place in its directory %s"), r));
  }
  return {};
}

// The new file swaps names with the old one in one step, and what it displaced must be the
// file examined at the start: any other is swapped back (while the output's name still holds
// ours) and kept. Comparing first and renaming then would leave a moment in which another
// file could be put there and lost. Where the file system cannot swap, that comparison just
// before the rename is all there is.
Failed Output::exchange() {
  const std::string& temp = ours_.temp.name();
  const int e = files_.rename(directory_, temp, base(), Rename::exchange);
  if (e == 0) {
    bool old = false, ours = false;
    Status displaced;  // the old file's status after the swap, where it is the old file
    if (const int s = compare_unless_missing(temp, replaced_->examined.id, old, &displaced);
        s != 0 || (!old && compare_unless_missing(base(), ours_.id, ours) != 0)) {
      ours_.temp.disowned();  // what it names cannot be told
      return in_directory(N_("the new output may be in place, and the file it replaced left as %s "
                             "in its directory %s"),
                          s, {temp});
    }
    if (!old) {
      if (!ours || files_.rename(directory_, temp, base(), Rename::exchange) != 0) {
        ours_.temp.disowned();  // it names another file now
        return in_directory(N_("a file put there during the run is left as %s in its directory %s"),
                            0, {temp});
      }
      return undo(Failure(changed_text));
    }
    ours_.temp.disowned();  // it names the old file now
    // A change of the old file's protections in the moment before the swap is put on too
    // (the swap itself changes its status time, so the protections are compared); where
    // that fails, the old file is put back. They are the ones the comparison just read, so
    // that the old file's name, which SIGKILL now leaves, goes after one call.
    if (!same_protections(displaced, replaced_->protections)) {
      if (auto failure = protect()) {
        if (holds(base(), ours_.id) &&
            files_.rename(directory_, temp, base(), Rename::exchange) == 0) {
          ours_.temp.ours_again(directory_, ours_.id);
          return undo(*failure);
        }
        // The old file stays under the temporary name, which the message gives.
        return in_directory(N_("the new output may be in place, and the file it replaced left as "
                               "%s in its directory %s"),
                            failure->error, {temp});
      }
    }
    return remove_old_name();
  }
  if (e == ENOENT) return undo(Failure(changed_text));
  if (e != EINVAL)
    return undo(in_directory(N_("cannot put the new file in its place in its directory %s"), e));
  if (!holds(base(), replaced_->examined.id)) return undo(Failure(changed_text));
  if (const int r = files_.rename(directory_, temp, base(), Rename::plain); r != 0)
    return undo(in_directory(N_("cannot put the new file in its place in its directory %s"), r));
  ours_.temp.released();
  return {};
}

// The old file's name goes: it was found to be the old file's just after the swap.
Failed Output::remove_old_name() {
  const std::string old = ours_.temp.released();
  if (const int e = files_.remove(directory_, old); e != 0)
    return in_directory(
        N_("the new output is in place; the old one may be left as %s in its directory %s"), e,
        {old});
  return {};
}

// The directory entry on the disk before the program says it is done; where the file system
// writes it with the file, by the file's flush, and before the old file's room is freed.
Failed Output::make_durable() {
  int flushed = flush_named_ ? files_.flush(fd_) : 0;
  if (flushed == 0) flushed = files_.flush_directory(directory_, fd_);
  const int closed = files_.close(std::exchange(fd_, -1));
  if (replaced_ && replaced_->held >= 0) files_.close(std::exchange(replaced_->held, -1));
  if (flushed != 0 || closed != 0)
    return Failure(not_durable_text, flushed != 0 ? flushed : closed);
  return {};
}

}  // namespace replace
