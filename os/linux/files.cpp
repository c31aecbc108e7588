#include "os/linux/files.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "os/platform.h"
#include "os/platform_internal.h"

namespace platform::linux_files {

namespace {

// The signals whose default action ends the process.
sigset_t ending_signals;

// The pending name, for the signal handler and for fatal(), which may read it on any thread
// at any moment: it is written only while no other thread runs, and only while `pending`
// says it is not to be read.
std::atomic<bool> pending{false};
std::atomic<int> pending_directory{-1};
std::atomic<dev_t> pending_device{0};
std::atomic<ino_t> pending_inode{0};
char pending_name[NAME_MAX + 1];
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<ino_t>::is_always_lock_free &&
              std::atomic<dev_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void on_ending_signal(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Holds the ending signals back while the pending name and its record disagree. The mask
// is the calling thread's only, so it is used only while no other thread runs.
class InterruptsHeld {
 public:
  InterruptsHeld() { sigprocmask(SIG_BLOCK, &ending_signals, &saved_); }
  ~InterruptsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  InterruptsHeld(const InterruptsHeld&) = delete;
  InterruptsHeld& operator=(const InterruptsHeld&) = delete;

 private:
  sigset_t saved_;
};

// Every signal that would end the program removes the pending name first, then ends it the
// same way; one ignored at the start (as under nohup) stays ignored. Only a file named while
// the conversion runs needs this: an unnamed one vanishes with the program, and the name it
// gets at the end exists only while the signals are held back. Setting the handlers at the
// start of every run cost a small file's run over a third of its system calls.
void catch_ending_signals() {
  struct sigaction act {};
  act.sa_handler = on_ending_signal;
  sigemptyset(&act.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old;
    if (sigismember(&ending_signals, sig) && sigaction(sig, &act, &old) == 0 &&
        old.sa_handler == SIG_IGN)
      sigaction(sig, &old, nullptr);
  }
}

void record_pending(int dir, const char* name, dev_t device, ino_t inode) {
  pending = false;
  if (name == nullptr) return;
  std::strncpy(pending_name, name, sizeof pending_name - 1);
  pending_directory = dir;
  pending_device = device;
  pending_inode = inode;
  pending = true;
}

int result(int done) { return done == 0 ? 0 : errno; }

int opened(int fd, replace::Handle& h) {
  if (fd < 0) return errno;
  h = fd;
  return 0;
}

class SystemFiles final : public replace::Files {
 public:
  int status_of_path(const std::string& path, replace::Status& st) override {
    return stat_into(stat(path.c_str(), &buffer_), st);
  }
  int status_of_entry(const std::string& path, replace::Status& st) override {
    return stat_into(lstat(path.c_str(), &buffer_), st);
  }
  int read_link(const std::string& path, std::string& target) override {
    std::string link(256, '\0');
    ssize_t length;
    while ((length = readlink(path.c_str(), link.data(), link.size())) >= 0 &&
           static_cast<std::size_t>(length) == link.size())
      link.resize(link.size() * 2);
    if (length < 0) return errno;
    link.resize(static_cast<std::size_t>(length));
    target = std::move(link);
    return 0;
  }
  int open_directory(const std::string& path, replace::Handle& dir) override {
    return opened(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), dir);
  }
  // FUSE's own numbers are given per name: a file system behind it that ignores case shows
  // one file under another number for each spelling.
  int list(replace::Handle dir, std::vector<std::string>& names) override {
    struct statfs st;
    if (fstatfs(dir, &st) != 0) return errno;
    if (st.f_type != FUSE_SUPER_MAGIC) return EOPNOTSUPP;
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    DIR* const listing = fdopendir(fd);
    if (listing == nullptr) {
      const int e = errno;
      ::close(fd);
      return e;
    }
    errno = 0;
    while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
    const int e = errno;
    closedir(listing);
    return e;
  }
  // FAT's statfs says how long a name may be: 12 characters on msdos, more on vfat.
  replace::Names names_held(replace::Handle dir) override {
    struct statfs st;
    if (fstatfs(dir, &st) != 0) return replace::Names::any;
    if (st.f_type == MSDOS_SUPER_MAGIC)
      return st.f_namelen < 255 ? replace::Names::dos : replace::Names::windows;
    return st.f_type == EXFAT_SUPER_MAGIC ? replace::Names::windows : replace::Names::any;
  }
  int append_only(replace::Handle dir, bool& yes) override {
    struct statx sx;
    if (statx(dir, "", AT_EMPTY_PATH, 0, &sx) != 0) return errno;
    if ((sx.stx_attributes_mask & STATX_ATTR_APPEND) == 0) return EOPNOTSUPP;  // cannot tell
    yes = (sx.stx_attributes & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0;
    return 0;
  }
  int open_device(const std::string& path, replace::Handle& fd) override {
    return opened(open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC), fd);
  }
  int status_of(replace::Handle h, replace::Status& st) override {
    return stat_into(fstat(h, &buffer_), st);
  }
  int status_at(replace::Handle dir, const std::string& name, replace::Status& st) override {
    return stat_into(fstatat(dir, name.c_str(), &buffer_, AT_SYMLINK_NOFOLLOW), st);
  }
  int may_write(replace::Handle dir, const std::string& name) override {
    return result(faccessat(dir, name.c_str(), W_OK, 0));
  }
  int create_unnamed(replace::Handle dir, std::uint32_t mode, replace::Handle& fd) override {
    return opened(openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode), fd);
  }
  int create_named(replace::Handle dir, const std::string& name, std::uint32_t mode,
                   replace::Handle& fd) override {
    const InterruptsHeld held;
    const int made = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (made < 0) return errno;
    struct stat st;
    if (fstat(made, &st) == 0) record_pending(dir, name.c_str(), st.st_dev, st.st_ino);
    fd = made;
    return 0;
  }
  int give_name(replace::Handle fd, replace::Handle dir, const std::string& name) override {
    // The direct way first (an older kernel refuses it to a process without privilege,
    // with ENOENT): it takes a third of the time of the way through /proc, and this is the
    // moment in which SIGKILL leaves a named file.
    if (linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT) return errno;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return result(linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW));
  }
  void set_pending(replace::Handle dir, const std::string* name,
                   const replace::FileId& ours) override {
    record_pending(dir, name != nullptr ? name->c_str() : nullptr,
                   static_cast<dev_t>(ours.volume), static_cast<ino_t>(ours.index));
  }
  int open_replaced(replace::Handle dir, const std::string& name, replace::Handle& fd) override {
    // O_NONBLOCK: a FIFO put there meanwhile would wait for a writer, a leased file for its
    // holder (the open tells it to let go).
    return opened(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), fd);
  }
  int lock_replaced(replace::Handle fd) override { return result(flock(fd, LOCK_EX | LOCK_NB)); }
  void pause(std::chrono::milliseconds moment) override { std::this_thread::sleep_for(moment); }
  int set_owner(replace::Handle fd, std::optional<std::uint32_t> owner,
                std::uint32_t group) override {
    return result(fchown(fd, owner ? *owner : static_cast<uid_t>(-1), group));
  }
  int set_mode(replace::Handle fd, std::uint32_t mode) override {
    return result(fchmod(fd, mode));
  }
  std::uint32_t runner() override { return geteuid(); }
  int rename(replace::Handle dir, const std::string& from, const std::string& to,
             replace::Rename how) override {
    if (how == replace::Rename::plain) return result(renameat(dir, from.c_str(), dir, to.c_str()));
    const unsigned flags = how == replace::Rename::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    return result(renameat2(dir, from.c_str(), dir, to.c_str(), flags));
  }
  int remove(replace::Handle dir, const std::string& name) override {
    return result(unlinkat(dir, name.c_str(), 0));
  }
  int reserve(replace::Handle fd, std::uint64_t n) override {
    return result(fallocate(fd, 0, 0, static_cast<off_t>(n)));
  }
  int write(replace::Handle fd, const unsigned char* data, std::size_t n,
            std::uint64_t at) override {
    if (!write_all(fd, data, n)) return errno;
    // What was written starts on its way to the disk now, so that the flush at the end waits
    // only for the last of it; what fails is reported by that flush (and a FIFO has no disk).
    // It goes in whole pieces of 1 MiB, a multiple of every page: a page that the next block
    // fills too would be written back half full and again, and pieces of 64 KiB cost a
    // virtual disk under ext4 a fifth more at 4 MB and a tenth more at 200 MB than these.
    constexpr std::uint64_t piece = 1 << 20;
    const std::uint64_t from = at / piece * piece, to = (at + n) / piece * piece;
    if (to > from)
      sync_file_range(fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                      SYNC_FILE_RANGE_WRITE);
    return 0;
  }
  int cut(replace::Handle fd, std::uint64_t size) override {
    return result(ftruncate(fd, static_cast<off_t>(size)));
  }
  int flush(replace::Handle fd) override { return result(fdatasync(fd)); }
  // Shown by power cuts in a virtual machine: ext4 and xfs keep them (and tmpfs keeps
  // nothing anyway); btrfs lost them, and other file systems were not tried.
  bool naming_keeps_flushed_data(replace::Handle fd) override {
    struct statfs st;
    if (fstatfs(fd, &st) != 0) return false;
    return st.f_type == EXT4_SUPER_MAGIC || st.f_type == XFS_SUPER_MAGIC ||
           st.f_type == TMPFS_MAGIC;
  }
  // FAT (vfat and msdos) by power cuts in a virtual machine: a file's entry is written with
  // it; exFAT kept the new output without. What a FUSE file system keeps where is its
  // driver's (FAT and exFAT through FUSE among them), so the flush, which finds the data on
  // the disk already, is made there too.
  bool entry_flushed_with_file(replace::Handle fd) override {
    struct statfs st;
    if (fstatfs(fd, &st) != 0) return true;
    return st.f_type == MSDOS_SUPER_MAGIC || st.f_type == FUSE_SUPER_MAGIC;
  }
  int flush_directory(replace::Handle dir, replace::Handle file) override {
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return result(syncfs(file));
    const int e = result(fsync(fd));
    close(fd);
    return e;
  }
  int close(replace::Handle h) override { return result(::close(h)); }
  std::string current_directory() override {
    char here[PATH_MAX];
    return getcwd(here, sizeof here) != nullptr ? here : "";
  }
  std::string temporary_name() override { return platform::temporary_name(); }
  void catch_signals() override { catch_ending_signals(); }
  void hold_signals() override { sigprocmask(SIG_BLOCK, &ending_signals, nullptr); }
  int signal_waiting() override {
    sigset_t waiting;
    if (sigpending(&waiting) != 0) return 0;
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction now;
      if (sigismember(&ending_signals, sig) && sigismember(&waiting, sig) &&
          sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN)
        return sig;
    }
    return 0;
  }

  // libacl's and libattr's copies, for a run that replaces a file. Loading them cost such a
  // run more than the rest of its start-up, so they are loaded only where there is something
  // to copy: an ACL on either file (copied onto a file without one, no ACL only sets the mode,
  // which is set apart), an extended attribute on the old file. A static program has them
  // inside.
  int load_copiers(replace::Handle from, replace::Handle to, std::string& library,
                   std::string& why) override {
    copies_acl_ = holds(from, "system.posix_acl_access") || holds(to, "system.posix_acl_access");
    copies_attributes_ = holds(from, nullptr);
#ifdef KIRDECO_STATIC
    (void)library, (void)why;
#else
    if (copies_acl_ && copy_acl_ == nullptr &&
        !load(copy_acl_, "libacl.so.1", "perm_copy_fd", library, why))
      return ELIBACC;
    if (copies_attributes_ && copy_attributes_ == nullptr &&
        !load(copy_attributes_, "libattr.so.1", "attr_copy_fd", library, why))
      return ELIBACC;
#endif
    return 0;
  }
  int copy_acl(replace::Handle from, replace::Handle to) override {
    if (!copies_acl_) return 0;
    return result(copy_acl_(nullptr, from, nullptr, to, nullptr));
  }
  int copy_attributes(replace::Handle from, replace::Handle to) override {
    if (!copies_attributes_) return 0;
    return result(copy_attributes_(nullptr, from, nullptr, to, nullptr, nullptr));
  }

 private:
  int stat_into(int done, replace::Status& st) {
    if (done != 0) return errno;
    st = status_from(buffer_);
    return 0;
  }

  // A function of a library, loaded; false with what failed where it cannot be.
  template <typename Function>
  static bool load(Function*& function, const char* library, const char* symbol,
                   std::string& failed_library, std::string& why) {
    void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    void* found = handle != nullptr ? dlsym(handle, symbol) : nullptr;
    if (found == nullptr) {
      const char* error = dlerror();
      failed_library = library;
      why = error != nullptr ? error : symbol;
      return false;
    }
    function = reinterpret_cast<Function*>(found);
    return true;
  }

  // Whether a file holds the extended attribute `name`, or any where none is named; where
  // the file system cannot tell, it may, and the library finds out.
  static bool holds(int fd, const char* name) {
    const ssize_t n = name != nullptr ? fgetxattr(fd, name, nullptr, 0) : flistxattr(fd, nullptr, 0);
    if (n >= 0) return name != nullptr || n > 0;
    return errno != ENODATA && errno != ENOTSUP;
  }

  struct stat buffer_ {};
#ifdef KIRDECO_STATIC
  decltype(perm_copy_fd)* copy_acl_ = perm_copy_fd;
  decltype(attr_copy_fd)* copy_attributes_ = attr_copy_fd;
#else
  decltype(perm_copy_fd)* copy_acl_ = nullptr;
  decltype(attr_copy_fd)* copy_attributes_ = nullptr;
#endif
  bool copies_acl_ = false, copies_attributes_ = false;  // as load_copiers() found
};

SystemFiles system_files;

}  // namespace

void start() {
  sigemptyset(&ending_signals);
  for (int sig : {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,
                  SIGFPE,  SIGUSR1,   SIGSEGV, SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT,
                  SIGXCPU, SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR,  SIGSYS})
    sigaddset(&ending_signals, sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) sigaddset(&ending_signals, sig);
}

replace::Files& files() { return system_files; }

void remove_pending() {
  if (!pending) return;
  struct stat st;
  const int dir = pending_directory;
  if (fstatat(dir, pending_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == pending_device &&
      st.st_ino == pending_inode)
    unlinkat(dir, pending_name, 0);
}

void end_by(int sig) {
  remove_pending();
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(1);
}

replace::Status status_from(const struct stat& st) {
  replace::Status s;
  s.kind = S_ISREG(st.st_mode)   ? replace::Kind::regular
           : S_ISDIR(st.st_mode) ? replace::Kind::directory
           : S_ISLNK(st.st_mode) ? replace::Kind::link
                                 : replace::Kind::other;
  s.id = {st.st_dev, st.st_ino};
  s.mode = st.st_mode & 07777;
  s.owner = st.st_uid;
  s.group = st.st_gid;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
  s.changed = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
  s.links = st.st_nlink;
  return s;
}

}  // namespace platform::linux_files
