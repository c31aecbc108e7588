// The replacement's file calls as Linux makes them, each tried against a real directory. The
// failures the kernel would not give at will are forced by a seccomp filter on a thread of
// the test's own, which the call then runs on; what needs another user runs as nobody in a
// child process where the tests run as root.

#include <acl/libacl.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "os/linux/files.h"

namespace {

namespace fs = std::filesystem;
namespace linux_files = platform::linux_files;
using replace::Handle;
using replace::Kind;

// The tests reach most calls through the replace::Files interface, as its users would. What is
// called as linux_files:: directly (start, remove_pending, end_by) lies outside that interface.
replace::Files& files() { return linux_files::files(); }

// The number Linux systems conventionally give the user nobody. It serves as a group number too,
// in unprivileged() and in the ownership rows.
constexpr uid_t nobody = 65534;

// A call the kernel refuses with `error`: every such call, or those whose argument `arg` is
// `value` (or, where `bit`, has that bit set).
struct Refusal {
  long call;
  int error;
  // Counted from 0 in the kernel's order of arguments. Left at -1, the call is refused whatever
  // its arguments are.
  int arg = -1;
  std::uint32_t value = 0;
  bool bit = false;
};

Refusal refuse(long call, int error) { return {call, error}; }
// The value is compared with the argument's low 32 bits only, which is enough for the handles and
// flags used here.
Refusal refuse_for(long call, int error, int arg, std::uint32_t value) {
  return {call, error, arg, value, false};
}
Refusal refuse_with_bit(long call, int error, int arg, std::uint32_t bit) {
  return {call, error, arg, bit, true};
}

// Each refusal becomes a block of its own, 3 instructions long or 5 where an argument is looked
// at, and one closing instruction allows whatever no block refused. One refusal by argument and
// one without thus give 5 + 3 + 1 = 9 instructions. The blocks are tried in order, so the first
// that matches decides the error.
std::vector<sock_filter> filter_of(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> f;
  for (const Refusal& r : refusals) {
    const bool by_argument = r.arg >= 0;
    // The call's number is loaded again for every block, because a block that looks at an argument
    // leaves that argument in the accumulator instead.
    f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    // The last two operands are how many instructions to skip on a match and on a mismatch. A
    // match goes straight on. A mismatch has to land on the next block: past the return alone (1),
    // or past the load, the second test and the return (3).
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(r.call), 0,
                         static_cast<unsigned char>(by_argument ? 3 : 1)));
    if (by_argument) {
      // The argument's low 32 bits, which are its second word on a big-endian machine.
      const std::size_t low = offsetof(seccomp_data, args) + sizeof(std::uint64_t) * r.arg +
                              (std::endian::native == std::endian::big ? sizeof(std::uint32_t) : 0);
      f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(low)));
      // BPF_JSET is true where the argument has a bit in common with the value, BPF_JEQ where the
      // two are equal. A mismatch skips the one return below and so reaches the next block.
      f.push_back(BPF_JUMP(BPF_JMP | (r.bit ? BPF_JSET : BPF_JEQ) | BPF_K, r.value, 0, 1));
    }
    f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(r.error)));
  }
  // Without this last instruction a call that matches no block would run off the end of the
  // program, and the kernel does not accept a filter that can do so.
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return f;
}

constexpr const char* cannot_refuse =
    "no seccomp filter can be set here (under qemu-user, say): the forced failures are not tried";

// Runs `call` on a thread of its own whose calls `refusals` are refused; false, without
// running it, where no filter can be set. Without refusals it runs on that thread all the same.
bool refusing(const std::vector<Refusal>& refusals, const std::function<void()>& call) {
  // Written on the thread and read only after join(), so it needs no lock. It stays false on the
  // early return, which tells the caller that `call` never ran and that its results mean nothing.
  bool set = false;
  std::thread([&] {
    if (!refusals.empty()) {
      std::vector<sock_filter> f = filter_of(refusals);
      // The kernel copies the program when the filter is set, so the vector need only live until
      // then. PR_SET_NO_NEW_PRIVS has to come first, since without it a process lacking
      // CAP_SYS_ADMIN may not set a filter.
      const sock_fprog program{static_cast<unsigned short>(f.size()), f.data()};
      // Both are the thread's own: the rest of the tests goes on unfiltered.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return;
    }
    // Set before the call and not after it: true means that the call was run, whatever it found.
    set = true;
    call();
  }).join();
  return set;
}

// What `call` returns in a child process, as the user nobody where the tests run as root
// (whom no permission stops); run here otherwise. -1 where it could not be run.
int unprivileged(const std::function<int()>& call) {
  // Without root the call runs in this very process, so what it writes to captured variables
  // stays. In the child such writes are lost, and only the returned number, an exit status of 0 to
  // 254, gets back.
  if (geteuid() != 0) return call();
  std::fflush(nullptr);  // nothing buffered written twice
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups. Status 255 is kept for a failure here, which the parent turns into -1, so `call`
    // must not return it.
    if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) _exit(255);
    // _exit skips the exit handlers and the stream buffers the child shares with the test program,
    // so the child reports nothing in the parent's name.
    _exit(call());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

// How a child process that ran `body` ended: its exit status, or minus the signal that ended it.
int ending_of(const std::function<int()>& body) {
  std::fflush(nullptr);  // nothing buffered written twice
  const pid_t pid = fork();
  // 1000 can be mistaken for no real ending: exit statuses run from 0 to 255 and signals come back
  // negative, SIGTERM as -15.
  if (pid < 0) return 1000;
  if (pid == 0) _exit(body());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 1000;
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

// What `call` returns where it does not wait; where it still runs after two seconds, a
// failure, and `release` is to let it end.
int without_waiting(const std::function<int()>& call, const std::function<void()>& release,
                    const char* waited_for) {
  // -1 means that the call is still running, so the call itself must return something else, 0 or
  // an error number. It is atomic because this thread polls it while the other one sets it.
  std::atomic<int> e{-1};
  std::thread run([&] { e = call(); });
  // Polls about once a millisecond, up to 2000 times, so a call that returns at once costs next to
  // nothing and one that hangs is noticed after some two seconds.
  for (int waited = 0; e == -1 && waited < 2000; ++waited)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (e == -1) {
    ADD_FAILURE() << "waited for " << waited_for;
    release();
  }
  // A running std::thread must be joined before it is destroyed, so after a failure this waits
  // until `release` has had its effect. What is returned is then the call's late result, beside
  // the failure already recorded.
  run.join();
  return e;
}

// Comparing names instead of numbers makes a failed check read as EEXIST against ENOENT.
std::string text_of(int error) { return error == 0 ? "0" : std::string(strerrorname_np(error)); }

// A handle as the replacement needs it: not passed on to another program, opened for `access`.
void expect_handle(int fd, int access, const std::string& what) {
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << what << ": kept open across exec";
  // A negative `access` leaves the access mode unchecked, as for the directory handles, which are
  // only used to reach what is in them.
  if (access >= 0) {
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, access) << what;
  }
}

// A fresh directory for each test, its handle opened by the calls under test; what a test
// changes of the process (signal dispositions, the pending name) put back after it.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    linux_files::start();
    // Read after start(), so TearDown brings back the dispositions as start() left them. Signal
    // numbers the C library keeps for itself make sigaction fail, which does no harm as the same
    // numbers fail again on the way back.
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, nullptr, &dispositions_[sig]);
    std::string pattern = (fs::temp_directory_path() / "kirdeco-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X in the string's own buffer, so root_ can be
    // taken from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(files().open_directory(root_.string(), dir_), 0);
  }

  void TearDown() override {
    // Done first, so that no pending name is left recorded while the directory it lies in is taken
    // apart and its handle closed.
    files().set_pending(-1, nullptr, {});
    // SIGKILL and SIGSTOP are left out because their dispositions cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig)
      if (sig != SIGKILL && sig != SIGSTOP) sigaction(sig, &dispositions_[sig], nullptr);
    // Nothing can be removed from an append-only or immutable directory, so the flags have to go
    // before remove_all. Calling set_flags with 0 adds nothing to flagged_, so the list does not
    // change while it is being walked.
    for (const fs::path& d : flagged_) set_flags(d, 0);
    if (dir_ >= 0) ::close(dir_);
    std::error_code ignored;
    // Gives the owner back the rights to list and change the directory, whatever mode a test left
    // on it, since remove_all needs them. Errors are ignored here so that clean-up cannot fail a
    // test that passed.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path at(const std::string& name) const { return root_ / name; }

  void put(const std::string& name, const std::string& bytes, mode_t mode = 0644) const {
    std::ofstream(at(name), std::ios::binary) << bytes;
    // The mode is set after writing, for two reasons: the umask would have trimmed it at creation,
    // and a mode such as 0444 would keep anyone but root from opening the file to write it.
    ASSERT_EQ(chmod(at(name).c_str(), mode), 0);
  }

  // Nothing means that the file could not be opened, which keeps a missing file apart from an
  // empty one.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(at(name), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  bool exists(const std::string& name) const {
    struct stat st;
    // lstat does not follow a link, so a dangling one counts as existing.
    return lstat(at(name).c_str(), &st) == 0;
  }

  // Gives a link's own number, not its target's. A name that is not there gives 0, as the
  // structure starts zeroed and lstat's failure leaves it so.
  ino_t inode(const std::string& name) const {
    struct stat st {};
    lstat(at(name).c_str(), &st);
    return st.st_ino;
  }

  // A file of the test's own, open for reading and writing.
  int open_file(const std::string& name) const {
    return open(at(name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  }

  // Sets a directory's inode flags (chattr's); the error where they cannot be set.
  int set_flags(const fs::path& d, int flags) {
    const int fd = open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int now = 0;
    int e = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 ? 0 : errno;
    if (e == 0) {
      // Only the append-only and immutable bits are replaced. The directory's other flags are read
      // first and written back as they were, because FS_IOC_SETFLAGS sets the whole word.
      now = (now & ~(FS_APPEND_FL | FS_IMMUTABLE_FL)) | flags;
      e = ioctl(fd, FS_IOC_SETFLAGS, &now) == 0 ? 0 : errno;
    }
    ::close(fd);
    // Noted only once the flags are really set, so that TearDown knows which directories it must
    // free before it can delete them.
    if (e == 0 && flags != 0) flagged_.push_back(d);
    return e;
  }

  fs::path root_;
  Handle dir_ = -1;

 private:
  struct sigaction dispositions_[NSIG] {};
  std::vector<fs::path> flagged_;
};

TEST_F(FilesTest, StatusOfPathFollowsLinksAndStatusOfEntryDoesNot) {
  put("f", "12345");
  fs::create_directory(at("d"));
  fs::create_symlink("f", at("l"));
  fs::create_directory_symlink("d", at("ld"));
  fs::create_symlink("missing", at("dangling"));
  struct Row {
    const char* name;
    int error;
    Kind kind;  // examined
    int entry_error;
    Kind entry_kind;  // its last name examined
    // The name whose inode the followed status must show: for the link l that is f, while the
    // status of the entry must show l's own inode.
    const char* followed_to;
  } rows[] = {
      {"f", 0, Kind::regular, 0, Kind::regular, "f"},
      {"d", 0, Kind::directory, 0, Kind::directory, "d"},
      {"l", 0, Kind::regular, 0, Kind::link, "f"},
      {"ld", 0, Kind::directory, 0, Kind::link, "d"},
      {"dangling", ENOENT, {}, 0, Kind::link, nullptr},
      {"missing", ENOENT, {}, ENOENT, {}, nullptr},
      {"f/x", ENOTDIR, {}, ENOTDIR, {}, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The two calls part on the links: for "dangling" the path gives ENOENT, as its target is
    // missing, while the entry itself is found. For "f/x" both give ENOTDIR, since f, a regular
    // file, stands where a directory is needed.
    replace::Status st, entry;
    ASSERT_EQ(text_of(files().status_of_path(at(row.name), st)), text_of(row.error));
    ASSERT_EQ(text_of(files().status_of_entry(at(row.name), entry)), text_of(row.entry_error));
    if (row.error == 0) {
      EXPECT_EQ(st.kind, row.kind);
      EXPECT_EQ(st.id.index, inode(row.followed_to));
    }
    if (row.entry_error == 0) {
      EXPECT_EQ(entry.kind, row.entry_kind);
      EXPECT_EQ(entry.id.index, inode(row.name));
      replace::Status in_directory;
      if (std::string(row.name).find('/') == std::string::npos) {
        ASSERT_EQ(files().status_at(dir_, row.name, in_directory), 0);  // not followed either
        EXPECT_EQ(in_directory.kind, row.entry_kind);
        EXPECT_EQ(in_directory.id, entry.id);
      }
    }
  }
}

TEST_F(FilesTest, StatusSaysWhatTheFileIs) {
  put("f", "12345");
  // The first time is that of last access, the second that of last change to the content.
  // 1234567890 s and 123456789 ns must come back as the single count 1234567890123456789, which
  // shows that no nanoseconds are lost.
  const timespec times[2] = {{1, 0}, {1234567890, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  struct stat sys;
  ASSERT_EQ(stat(at("f").c_str(), &sys), 0);
  // Opened before the modes are tried, because the handle goes on working when the file's mode
  // becomes 0, which would stop a new open by anyone but root.
  const int fd = open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Set-ID and sticky bits are the file's as much as its permissions.
  for (const mode_t mode : {0640, 04755, 02710, 01777, 07777, 0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(fchmod(fd, mode), 0);
    replace::Status by_path, by_handle;
    ASSERT_EQ(files().status_of_path(at("f"), by_path), 0);
    ASSERT_EQ(files().status_of(fd, by_handle), 0);
    for (const replace::Status& st : {by_path, by_handle}) {
      EXPECT_EQ(st.kind, Kind::regular);
      EXPECT_EQ(st.mode, mode);
      EXPECT_EQ(st.id, (replace::FileId{sys.st_dev, sys.st_ino}));
      EXPECT_EQ(st.owner, geteuid());
      EXPECT_EQ(st.group, sys.st_gid);
      EXPECT_EQ(st.size, 5u);
      EXPECT_EQ(st.links, 1u);
      EXPECT_EQ(st.modified, 1234567890123456789);
      struct stat now;
      // Every fchmod moves the change time, so it is read afresh here, while identity and group
      // can be compared with the status taken once before the loop.
      ASSERT_EQ(fstat(fd, &now), 0);
      EXPECT_EQ(st.changed, now.st_ctim.tv_sec * 1'000'000'000LL + now.st_ctim.tv_nsec);
    }
  }
  replace::Status st;
  // A second name for the same file raises its link count, and the handle sees that without being
  // opened again.
  ASSERT_EQ(link(at("f").c_str(), at("g").c_str()), 0);
  ASSERT_EQ(files().status_of(fd, st), 0);
  EXPECT_EQ(st.links, 2u);
  EXPECT_EQ(files().status_of(-1, st), EBADF);
  ::close(fd);
}

TEST_F(FilesTest, ReadLinkGivesTheWholeTarget) {
  // Around the first buffer's size, and the longest a target may be.
  for (const std::size_t length : {1, 255, 256, 257, 512, 4095}) {
    SCOPED_TRACE(length);
    const std::string target(length, 'x');
    fs::remove(at("l"));
    fs::create_symlink(target, at("l"));
    // Starts with other text to show that the target replaces what the string held and is not
    // added to it. The failing calls below must leave their string as it was.
    std::string got = "stale";
    ASSERT_EQ(files().read_link(at("l"), got), 0);
    EXPECT_EQ(got, target);
  }
  put("f", "");
  std::string untouched = "kept";
  // EINVAL is the kernel's answer for something that exists but is no link, as against ENOENT for
  // a name that is not there.
  EXPECT_EQ(files().read_link(at("f"), untouched), EINVAL);
  EXPECT_EQ(files().read_link(at("missing"), untouched), ENOENT);
  EXPECT_EQ(untouched, "kept");
}

TEST_F(FilesTest, OpenDirectoryNeedsNoRightToReadIt) {
  fs::create_directory(at("d"));
  put("d/inside", "");
  fs::create_directory(at("closed"));
  put("closed/inside", "");
  // With mode 0 an open that asked to read the directory would give EACCES to nobody, and to an
  // owner who is not root. The row still expects 0, so the handle has to be had without that
  // right.
  ASSERT_EQ(chmod(at("closed").c_str(), 0), 0);  // no one but root may read or search it
  fs::create_directory_symlink("d", at("ld"));
  put("f", "");
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);  // nobody may reach what is in it
  struct Row {
    const char* name;
    int error;
  } rows[] = {{"d", 0}, {"closed", 0}, {"ld", 0}, {"f", ENOTDIR}, {"missing", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handle d = -1;
    const int e = unprivileged([&] { return files().open_directory(at(row.name), d); });
    EXPECT_EQ(text_of(e), text_of(row.error));
    if (row.error != 0 || e != 0) continue;
    // Opened once more in this process: where the tests run as root, the first handle was made in
    // the child and ended with it.
    ASSERT_EQ(files().open_directory(at(row.name), d), 0);
    expect_handle(d, -1, row.name);
    replace::Status st;
    EXPECT_EQ(files().status_of(d, st), 0);
    EXPECT_EQ(st.kind, Kind::directory);
    // Looking up a name takes the right to search the directory, which mode 0 denies to all but
    // root. Having the handle does not give that right.
    if (std::string(row.name) != "closed" || geteuid() == 0) {  // one that may search it
      EXPECT_EQ(files().status_at(d, "inside", st), 0);
    }
    ::close(d);
  }
  ASSERT_EQ(chmod(at("closed").c_str(), 0700), 0);  // for its removal
}

TEST_F(FilesTest, AppendOnlySaysWhetherNamesCanBeRemoved) {
  struct Row {
    const char* what;
    int flags;
    bool yes;
  } rows[] = {
      {"a plain directory", 0, false},
      {"an append-only directory (chattr +a)", FS_APPEND_FL, true},
      {"an immutable directory (chattr +i)", FS_IMMUTABLE_FL, true},
  };
  std::string untried;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The flags' value is part of the name, so each row gets a directory of its own and an
    // earlier, flagged one need not be removed first.
    const fs::path d = at(std::string("d") + std::to_string(row.flags));
    fs::create_directory(d);
    if (row.flags != 0) {
      if (const int e = set_flags(d, row.flags); e != 0) {
        // A row that could not be set up is only noted, and the skip comes after the loop, so the
        // rows that can be tried are still checked.
        untried += std::string(" ") + row.what + " (" + strerrorname_np(e) + ")";
        continue;
      }
    }
    Handle h = -1;
    ASSERT_EQ(files().open_directory(d.string(), h), 0);
    // Starts as the wrong answer, so a call that returned 0 without setting it would be found out.
    bool yes = !row.yes;
    const int e = files().append_only(h, yes);
    ::close(h);
    if (e == EOPNOTSUPP)
      GTEST_SKIP() << "this file system does not say whether a directory is append-only";
    ASSERT_EQ(e, 0);
    EXPECT_EQ(yes, row.yes);
  }
  if (!untried.empty())
    GTEST_SKIP() << "not tried, as the flags need root's CAP_LINUX_IMMUTABLE and a file system "
                    "that has them:"
                 << untried;
}

TEST_F(FilesTest, OpenDeviceWritesWhatIsThereWithoutTruncatingOrCreating) {
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  // The reading end has to be open before open_device is tried: opening a FIFO to write waits for
  // a reader, or fails with ENXIO if told not to wait. O_NONBLOCK keeps this open itself from
  // waiting for a writer.
  const int reader = open(at("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  put("f", "old bytes");
  fs::create_directory(at("d"));
  struct Row {
    std::string path;
    int error;
  } rows[] = {
      {"/dev/null", 0}, {at("fifo"), 0}, {at("f"), 0}, {at("missing"), ENOENT}, {at("d"), EISDIR}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Handle fd = -1;
    ASSERT_EQ(text_of(files().open_device(row.path, fd)), text_of(row.error));
    if (row.error != 0) continue;
    expect_handle(fd, O_WRONLY, row.path);
    // Writing "new" at the start of "old bytes" must leave "new bytes". Had the open truncated the
    // file, only "new" would remain; had it appended, "old bytesnew".
    EXPECT_EQ(files().write(fd, reinterpret_cast<const unsigned char*>("new"), 3, 0), 0);
    EXPECT_EQ(files().close(fd), 0);
  }
  char got[8] = {};
  EXPECT_EQ(::read(reader, got, sizeof got), 3);
  EXPECT_STREQ(got, "new");
  EXPECT_EQ(read("f"), "new bytes");
  EXPECT_FALSE(exists("missing"));
  ::close(reader);
}

TEST_F(FilesTest, MayWriteAsksForTheRunnersRight) {
  put("read-only", "", 0444);
  put("writable", "", 0666);
  // mkdtemp makes the directory with mode 0700, which would give nobody EACCES on the way to every
  // file, the writable one too.
  ASSERT_EQ(chmod(root_.c_str(), 0711), 0);  // nobody may reach what is in it
  struct Row {
    const char* name;
    int error;
  } rows[] = {{"read-only", EACCES}, {"writable", 0}, {"missing", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Asked as nobody because root may write even a file of mode 0444, so EACCES could not be
    // seen. Without root the runner owns the files, and the owner's bits give the same answers.
    const int e = unprivileged([&] { return files().may_write(dir_, row.name); });
    ASSERT_NE(e, -1) << "could not run as nobody";
    EXPECT_EQ(text_of(e), text_of(row.error));
  }
}

TEST_F(FilesTest, CreateUnnamedMakesAFileWithNoNameUntilGivenOne) {
  // A umask fixed for the call makes the expected mode independent of the one the tests were
  // started with. It belongs to the whole process, so it is put back at once, before any check can
  // leave the test.
  const mode_t mask = umask(022);
  Handle fd = -1;
  const int e = files().create_unnamed(dir_, 0640, fd);
  umask(mask);
  if (e == EOPNOTSUPP) GTEST_SKIP() << "this file system makes no unnamed files (O_TMPFILE)";
  ASSERT_EQ(e, 0);
  expect_handle(fd, O_WRONLY, "unnamed");
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file is open and can be written, yet the directory lists nothing, so a run that ended here
  // would leave nothing behind.
  EXPECT_TRUE(fs::is_empty(root_));
  ASSERT_EQ(files().write(fd, reinterpret_cast<const unsigned char*>("data"), 4, 0), 0);
  ASSERT_EQ(files().give_name(fd, dir_, "named"), 0);
  EXPECT_EQ(read("named"), "data");
  EXPECT_EQ(files().close(fd), 0);
}

TEST_F(FilesTest, CreateNamedMakesOnlyANewFile) {
  put("file", "kept");
  fs::create_symlink(at("elsewhere"), at("dangling"));
  fs::create_directory(at("dir"));
  struct Row {
    const char* name;
    int error;
  } rows[] = {{"new", 0}, {"file", EEXIST}, {"dangling", EEXIST}, {"dir", EEXIST}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The umask takes effect on the new file: 0660 without the bits of 022 is 0640, the mode
    // checked below.
    const mode_t mask = umask(022);
    Handle fd = -1;
    const int e = files().create_named(dir_, row.name, 0660, fd);
    umask(mask);
    ASSERT_EQ(text_of(e), text_of(row.error));
    if (e != 0) continue;
    // Only "new" gets this far. The other three names are taken, the dangling link's too, since an
    // exclusive creation counts the link itself as the name's owner.
    expect_handle(fd, O_WRONLY, row.name);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_ino, inode(row.name));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(files().close(fd), 0);
  }
  EXPECT_EQ(read("file"), "kept");
  EXPECT_FALSE(exists("elsewhere"));  // a link in the new name's place is not followed
}

TEST_F(FilesTest, GiveNameLinksTheOpenFileTheProcWayWhereTheFirstIsRefused) {
  // What a user without the privilege of the first way gets from it.
  const Refusal unprivileged_link = refuse_with_bit(__NR_linkat, ENOENT, 4, AT_EMPTY_PATH);
  // A full quota says nothing about the right to link that way, so it must be reported as it is
  // and not lead to the second attempt.
  const Refusal quota = refuse_with_bit(__NR_linkat, EDQUOT, 4, AT_EMPTY_PATH);
  struct Row {
    const char* what;
    bool unnamed;
    std::vector<Refusal> refused;
    bool taken;  // the new name is another file's
    int error;
  } rows[] = {
      {"an unnamed file", true, {}, false, 0},
      {"an unnamed file, the first way refused", true, {unprivileged_link}, false, 0},
      {"a named file, the first way refused", false, {unprivileged_link}, false, 0},
      {"a failure of the first way that is not its refusal", true, {quota}, false, EDQUOT},
      {"a name that is taken", true, {}, true, EEXIST},
      {"a name that is taken, the first way refused", true, {unprivileged_link}, true, EEXIST},
  };
  std::string untried;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("name"));
    fs::remove(at("first"));
    if (row.taken) put("name", "another file");
    Handle fd = -1;
    if (row.unnamed) {
      if (files().create_unnamed(dir_, 0600, fd) == EOPNOTSUPP)
        GTEST_SKIP() << "this file system makes no unnamed files (O_TMPFILE)";
    } else {
      // A file that already has a name must be given a second one just as well. The row makes it
      // directly, without create_named, so that give_name alone is under test.
      fd = openat(dir_, "first", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    int e = -1;
    // The handle can be used on the other thread because handles belong to the whole process,
    // whereas the filter holds for that thread only.
    if (!refusing(row.refused, [&] { e = files().give_name(fd, dir_, "name"); })) {
      untried += std::string(" ") + row.what + ";";
      ::close(fd);
      continue;
    }
    EXPECT_EQ(text_of(e), text_of(row.error));
    if (row.error == 0) {
      struct stat st;
      ASSERT_EQ(fstat(fd, &st), 0);
      // The same inode shows that the name was linked to the open file itself. A copy would have
      // the same content but another number.
      EXPECT_EQ(inode("name"), st.st_ino);
      EXPECT_EQ(read("name"), "data");
    } else {
      EXPECT_EQ(read("name"),
                row.taken ? std::optional<std::string>("another file") : std::nullopt);
    }
    ::close(fd);
  }
  if (!untried.empty()) GTEST_SKIP() << cannot_refuse << ":" << untried;
}

TEST_F(FilesTest, RemovePendingRemovesOnlyOurFile) {
  struct Row {
    const char* what;
    bool pending;
    bool others_id;  // the pending record names another file
    bool replaced;   // the name is another file's by the time it is removed
    bool cleared;    // no longer pending
    bool removed;
  } rows[] = {
      {"our pending file", true, false, false, false, true},
      {"nothing pending", false, false, false, false, false},
      {"a pending name that is now another file's", true, false, true, false, false},
      {"a name recorded with another file's identity", true, true, false, false, false},
      {"a pending name no longer pending", true, false, false, true, false},
  };
  put("other", "another file");
  struct stat other;
  ASSERT_EQ(stat(at("other").c_str(), &other), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("t"));
    fs::remove(at("replacement"));
    put("t", "ours");
    // Both files exist at once, so their inode numbers must differ. A file made after the first
    // was deleted could be given the same number, and the row would then prove nothing.
    put("replacement", "someone else's");
    struct stat ours;
    ASSERT_EQ(stat(at("t").c_str(), &ours), 0);
    // Handed over by address. It lives for the whole row, and the record is cleared at the row's
    // end before the string goes.
    const std::string name = "t";
    // The row with the other file's identity records the name "t" with the inode of "other". The
    // name alone would match, so only a comparison of identities keeps "t" from being removed.
    const struct stat& id = row.others_id ? other : ours;
    if (row.pending) files().set_pending(dir_, &name, {id.st_dev, id.st_ino});
    if (row.cleared) files().set_pending(-1, nullptr, {});
    if (row.replaced) {
      ASSERT_EQ(rename(at("replacement").c_str(), at("t").c_str()), 0);
    }
    linux_files::remove_pending();
    EXPECT_EQ(exists("t"), !row.removed);
    if (row.replaced) {
      EXPECT_EQ(read("t"), "someone else's");
    }
    files().set_pending(-1, nullptr, {});
  }
  EXPECT_EQ(read("other"), "another file");
}

TEST_F(FilesTest, AnEndingSignalRemovesTheNamedFileWhileItIsOurs) {
  put("replacement", "someone else's");
  struct Row {
    const char* what;
    bool ignored;   // the signal ignored at the start, as under nohup
    bool replaced;  // the name another file's by the time the signal comes
    bool held;      // held back, and the run then ended by it
    int ending;
    bool removed;
  } rows[] = {
      {"our named file", false, false, false, -SIGTERM, true},
      {"the name now another file's", false, true, false, -SIGTERM, false},
      {"a signal ignored at the start", true, false, false, 0, false},
      {"a held signal, the run ended by it", false, false, true, -SIGTERM, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("t"));
    // The signal is meant to end the process, so each row runs in a child. The parent then looks
    // in the directory, which both share, to see whether "t" is still there.
    const int ending = ending_of([&] {
      // Set before catch_signals, which has to find the signal ignored for the third row: there
      // the raise does nothing, the child returns 0 and the file stays.
      signal(SIGTERM, row.ignored ? SIG_IGN : SIG_DFL);
      Handle fd = -1;
      files().catch_signals();
      // The child never calls set_pending itself, so the removal that two rows expect rests on
      // what catch_signals and create_named have set up between them. Statuses 10 to 12 tell which
      // step failed.
      if (files().create_named(dir_, "t", 0600, fd) != 0) return 10;
      if (row.replaced && renameat(dir_, "replacement", dir_, "t") != 0) return 11;
      if (row.held) {
        // A held signal is only left waiting, so the child goes on after raise and can ask which
        // one came. end_by then has to end it by that signal, not by an ordinary exit, for the
        // parent to see -SIGTERM.
        files().hold_signals();
        raise(SIGTERM);
        if (files().signal_waiting() != SIGTERM) return 12;
        linux_files::end_by(SIGTERM);
      }
      raise(SIGTERM);
      return 0;
    });
    EXPECT_EQ(ending, row.ending);
    EXPECT_EQ(exists("t"), !row.removed);
    if (row.replaced) {
      EXPECT_EQ(read("t"), "someone else's");
    }
  }
}

TEST_F(FilesTest, OpenReplacedOpensTheFileItselfAndLocksItExclusively) {
  put("f", "old");
  fs::create_symlink("f", at("l"));
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct Row {
    const char* name;
    int error;
  } rows[] = {{"f", 0}, {"l", ELOOP}, {"fifo", 0}, {"missing", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Handle fd = -1;
    // A FIFO that no one writes to is opened all the same.
    const int e = without_waiting(
        [&] { return files().open_replaced(dir_, row.name, fd); },
        [&] { ::close(open(at(row.name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); },
        "a writer");
    ASSERT_EQ(text_of(e), text_of(row.error));
    if (row.error != 0) continue;
    expect_handle(fd, O_RDONLY, row.name);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_ino, inode(row.name));
    ASSERT_EQ(files().lock_replaced(fd), 0);
    // A flock lock belongs to the open file and not to the process, so a second open of the same
    // name competes with the first just as another program's would.
    const int other = open(at(row.name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // Two shared locks can stand side by side. The refusal of a shared one is therefore what shows
    // that the first is exclusive.
    EXPECT_NE(flock(other, LOCK_SH | LOCK_NB), 0) << "the lock is not exclusive";
    EXPECT_EQ(errno, EWOULDBLOCK);
    // Another run's turn.
    EXPECT_EQ(text_of(without_waiting([&] { return files().lock_replaced(other); },
                                      [&] { flock(fd, LOCK_UN); }, "the lock")),
              text_of(EWOULDBLOCK));
    ::close(other);
    EXPECT_EQ(files().close(fd), 0);
  }
  EXPECT_EQ(read("f"), "old");
}

TEST_F(FilesTest, LockReplacedWaitsForNoOne) {
  put("f", "old");
  const int holder = open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(holder, LOCK_SH), 0);  // another program's lock, shared
  Handle fd = -1;
  ASSERT_EQ(files().open_replaced(dir_, "f", fd), 0);
  // The shared lock stands in the way of an exclusive one, so a call that waited would hang here
  // until the lock is released. EWOULDBLOCK has to come back at once instead.
  const int e = without_waiting([&] { return files().lock_replaced(fd); },
                                [&] { flock(holder, LOCK_UN); }, "the lock");
  ::close(holder);
  EXPECT_EQ(text_of(e), text_of(EWOULDBLOCK));
  // Closing the holder's only handle has dropped its lock, so the same handle that was refused can
  // now take it. The refusal leaves nothing behind that would stop a later try.
  EXPECT_EQ(files().lock_replaced(fd), 0);  // once it is let go
  files().close(fd);
}

TEST_F(FilesTest, SetOwnerSetsOwnerAndGroupOrTheGroupAlone) {
  struct Row {
    const char* what;
    std::optional<uid_t> owner;
    gid_t group;
    int error;
  };
  const uid_t me = geteuid();
  const gid_t my_group = getegid();
  // Root gives files away; anyone else may only choose among its own groups.
  const std::vector<Row> rows =
      me == 0 ? std::vector<Row>{{"owner and group", nobody, nobody, 0},
                                 {"the group alone", std::nullopt, nobody, 0}}
              : std::vector<Row>{{"the group alone", std::nullopt, my_group, 0},
                                 {"its own owner", me, my_group, 0},
                                 {"to another user", nobody, my_group, EPERM}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("f"));
    const int fd = open_file("f");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(text_of(files().set_owner(fd, row.owner, row.group)), text_of(row.error));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    if (row.error == 0) {
      // Where no owner was given, the file must still be that of the user who made it.
      EXPECT_EQ(st.st_uid, row.owner.value_or(me));
      EXPECT_EQ(st.st_gid, row.group);
    }
    ::close(fd);
  }
}

// Setting the mode of an open file is not trimmed by the umask, so each value must come back
// whole, set-ID and sticky bits with it.
TEST_F(FilesTest, SetModeSetsEveryBit) {
  const int fd = open_file("f");
  ASSERT_GE(fd, 0);
  for (const mode_t mode : {0600, 0644, 04755, 02750, 01777, 07777, 0}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(files().set_mode(fd, mode), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  ::close(fd);
  // The handle has just been closed and nothing was opened since, so its number stands for no file
  // and the call must say so.
  EXPECT_EQ(files().set_mode(fd, 0600), EBADF);
}

// For a file without an extended ACL the library makes one of three entries out of the mode bits,
// so such files can be compared as text too: 0651 reads user::rw-,group::r-x,other::--x.
std::string acl_text(int fd) {
  const acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return "none: " + std::string(strerrorname_np(errno));
  char* text = acl_to_any_text(acl, nullptr, ',', 0);
  std::string s = text != nullptr ? text : "?";
  acl_free(text);
  acl_free(acl);
  return s;
}

int set_acl(int fd, const char* text) {
  const acl_t acl = acl_from_text(text);
  const int e = acl_set_fd(fd, acl) == 0 ? 0 : errno;
  acl_free(acl);
  return e;
}

// Loads what copies the protections from one file to another, as a run does before it copies.
void load_copiers(Handle from, Handle to) {
  std::string library, why;
  EXPECT_EQ(files().load_copiers(from, to, library, why), 0) << library << ": " << why;
}

TEST_F(FilesTest, CopyAclCopiesTheAccessAcl) {
  const char* extended = "u::rw-,u:nobody:r--,g::r--,m::r--,o::---";
  struct Row {
    const char* what;
    const char* from;  // nothing: the file has none
    const char* to;
    const char* expected;  // the new file's ACL after the copy
  } rows[] = {
      {"an ACL onto a file without one", extended, nullptr,
       "user::rw-,user:nobody:r--,group::r--,mask::r--,other::---"},
      {"no ACL onto a file with one", nullptr, extended, "user::rw-,group::r--,other::---"},
      {"no ACL onto a file without one", nullptr, nullptr, "user::rw-,group::r-x,other::--x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("from"));
    fs::remove(at("to"));
    const int from = open_file("from"), to = open_file("to");
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    ASSERT_EQ(fchmod(from, 0640), 0);
    // The modes differ so that the result shows where it came from. They are set before the ACLs,
    // since on a file with an extended ACL fchmod changes the mask by way of the group bits.
    ASSERT_EQ(fchmod(to, 0651), 0);
    for (const auto& [fd, text] : {std::pair{from, row.from}, std::pair{to, row.to}})
      if (text != nullptr)
        if (const int e = set_acl(fd, text); e != 0)
          GTEST_SKIP() << "no ACL here: " << strerrorname_np(e);
    load_copiers(from, to);
    EXPECT_EQ(files().copy_acl(from, to), 0);
    EXPECT_EQ(acl_text(to), row.expected);
    ::close(from);
    ::close(to);
  }
}

TEST_F(FilesTest, CopyAttributesCopiesTheOldFilesExtendedAttributes) {
  struct Row {
    const char* what;
    bool from_has;
  } rows[] = {{"an attribute", true}, {"none", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("from"));
    fs::remove(at("to"));
    const int from = open_file("from"), to = open_file("to");
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    // The attribute on the new file does two jobs: it finds out whether the file system takes user
    // attributes at all, and it shows later that copying adds to what is there and clears nothing.
    if (fsetxattr(to, "user.own", "mine", 4, 0) != 0)
      GTEST_SKIP() << "no user attributes here: " << strerrorname_np(errno);
    if (row.from_has) {
      ASSERT_EQ(fsetxattr(from, "user.kirdeco", "value", 5, 0), 0);
    }
    load_copiers(from, to);
    EXPECT_EQ(files().copy_attributes(from, to), 0);
    // An attribute's value carries no terminating zero, so the zeroed buffer is what lets the five
    // bytes be compared as a string.
    char got[16] = {};
    EXPECT_EQ(fgetxattr(to, "user.kirdeco", got, sizeof got), row.from_has ? 5 : -1);
    if (row.from_has) {
      EXPECT_STREQ(got, "value");
    }
    // With a size of 0 the call copies nothing and returns the value's length, here the 4 bytes of
    // "mine".
    EXPECT_EQ(fgetxattr(to, "user.own", nullptr, 0), 4);  // the new file's own are kept
    ::close(from);
    ::close(to);
  }
}

TEST_F(FilesTest, RenameInEachOfItsWays) {
  using replace::Rename;
  struct Row {
    const char* what;
    Rename how;
    bool to_exists;
    int error;
    std::optional<std::string> from_after, to_after;
  } rows[] = {
      {"no replace, the name free", Rename::no_replace, false, 0, std::nullopt, "from"},
      {"no replace, the name taken", Rename::no_replace, true, EEXIST, "from", "to"},
      {"exchange", Rename::exchange, true, 0, "to", "from"},
      {"exchange with nothing", Rename::exchange, false, ENOENT, "from", std::nullopt},
      {"plain, the name taken", Rename::plain, true, 0, std::nullopt, "from"},
      {"plain, the name free", Rename::plain, false, 0, std::nullopt, "from"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("from"));
    fs::remove(at("to"));
    // Each file's content is the name it started under, so the contents tell afterwards which file
    // ended up where. An exchange leaves "to" under from and "from" under to.
    put("from", "from");
    if (row.to_exists) put("to", "to");
    EXPECT_EQ(text_of(files().rename(dir_, "from", "to", row.how)), text_of(row.error));
    EXPECT_EQ(read("from"), row.from_after);
    EXPECT_EQ(read("to"), row.to_after);
  }
}

TEST_F(FilesTest, RemoveRemovesAFileOnly) {
  put("f", "");
  fs::create_directory(at("d"));
  fs::create_symlink("f", at("l"));
  struct Row {
    const char* name;
    // The link goes first and f after it. Had removing l followed the link, f would be gone and
    // its own row would give ENOENT instead of 0.
    int error;
  } rows[] = {{"l", 0}, {"f", 0}, {"d", EISDIR}, {"missing", ENOENT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_of(files().remove(dir_, row.name)), text_of(row.error));
    // Only the directory is still there afterwards: the removed names are gone and the missing one
    // never was.
    EXPECT_EQ(exists(row.name), row.error != 0 && row.error != ENOENT);
  }
}

TEST_F(FilesTest, ReserveGivesTheFileItsSizeOnTheDisk) {
  struct Row {
    const char* what;
    std::uint64_t n;
    long size_limit;  // RLIMIT_FSIZE, or none
    int error;
  } rows[] = {
      {"a megabyte", 1 << 20, -1, 0},
      {"beyond the file size limit", 1 << 20, 64 << 10, EFBIG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove(at("f"));
    const int fd = open_file("f");
    ASSERT_GE(fd, 0);
    // Run in a child because a lowered hard limit cannot be raised again without privilege and
    // would hold for the tests after this one. The child shares the open file, so its size can be
    // checked here.
    const int e = ending_of([&] {
      if (row.size_limit >= 0) {
        // Going beyond the limit sends SIGXFSZ, which by default ends the process. Ignored, it
        // leaves the call to return EFBIG: 1048576 bytes are asked for and 65536 allowed.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{static_cast<rlim_t>(row.size_limit),
                           static_cast<rlim_t>(row.size_limit)};
        // 200 lies above the Linux error numbers, so it cannot be taken for a result of reserve.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 200;
      }
      return files().reserve(fd, row.n);
    });
    if (e == EOPNOTSUPP) GTEST_SKIP() << "this file system reserves no space (fallocate)";
    EXPECT_EQ(text_of(e), text_of(row.error));
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    if (row.error == 0) {
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), row.n);
      // st_blocks counts units of 512 bytes whatever the file system's block size, so a megabyte
      // needs at least 2048 of them. The size alone would be right for a sparse file too, which
      // has no space reserved.
      EXPECT_GE(static_cast<std::uint64_t>(st.st_blocks) * 512, row.n);
    }
    ::close(fd);
  }
}

TEST_F(FilesTest, WriteWritesItAllInOrder) {
  const int fd = open_file("f");
  ASSERT_GE(fd, 0);
  std::string big(3 << 20, '\0');
  // The pattern repeats only every 251 bytes, a prime, so it never lines up with pages or
  // megabytes, and a block written twice or in the wrong place would show.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
  const auto* bytes = reinterpret_cast<const unsigned char*>(big.data());
  // The first write is 5 bytes long, so the second starts and crosses its megabytes off their
  // boundaries and has to go where its offset says.
  ASSERT_EQ(files().write(fd, bytes, 5, 0), 0);
  ASSERT_EQ(files().write(fd, bytes + 5, big.size() - 5, 5), 0);
  EXPECT_EQ(read("f"), big);
  ::close(fd);

  // A pipe has no positions, and a write that insists on one fails with ESPIPE. The call must
  // deliver the bytes to it all the same, as it must to a device.
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_EQ(files().write(pipe_ends[1], reinterpret_cast<const unsigned char*>("abc"), 3, 0), 0);
  char got[4] = {};
  EXPECT_EQ(::read(pipe_ends[0], got, sizeof got), 3);
  EXPECT_STREQ(got, "abc");
  ::close(pipe_ends[0]);

  // The reading end is closed by now, so even one byte written would fail with EPIPE or raise
  // SIGPIPE. With a length of 0 the call has to return success.
  EXPECT_EQ(files().write(pipe_ends[1], bytes, 0, 0), 0);  // nothing to write
  const int read_only = open(at("f").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(files().write(read_only, bytes, 1, 0), EBADF);
  ::close(read_only);
  ::close(pipe_ends[1]);
}

// cachestat(2), newer than these headers: how many of a file's pages are in memory, dirty.
struct CacheRange {
  std::uint64_t offset, length;
};
struct CacheStat {
  std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
};
constexpr long cachestat_call = 451;

TEST_F(FilesTest, WriteStartsWholePiecesOnTheirWayToTheDisk) {
  struct statfs where;
  ASSERT_EQ(statfs(root_.c_str(), &where), 0);
  if (where.f_type == TMPFS_MAGIC) GTEST_SKIP() << "a file system in memory writes nothing back";
  const int fd = open_file("f");
  ASSERT_GE(fd, 0);
  constexpr std::uint64_t piece = 1 << 20, page = 4096;
  const std::string data(2 * piece, 'x');
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  // Counts the pages in the range that still have to be started: a page on its way to the disk is
  // counted as under writeback, no longer as dirty. A failure comes back as a negative error
  // number, which cannot be mistaken for a count.
  const auto dirty = [&](std::uint64_t from, std::uint64_t to) -> long {
    CacheRange range{from, to - from};
    CacheStat st{};
    if (syscall(cachestat_call, fd, &range, &st, 0) != 0) return -errno;
    return static_cast<long>(st.dirty);
  };
  // A piece and a page past it: the piece starts on its way, the page waits for the rest.
  ASSERT_EQ(files().write(fd, bytes, piece + page, 0), 0);
  const long first = dirty(0, piece);
  if (first == -ENOSYS) GTEST_SKIP() << "the kernel does not say which pages are dirty (cachestat)";
  EXPECT_EQ(first, 0) << "the first piece was not started";
  EXPECT_EQ(dirty(piece, piece + page), 1) << "a part of a piece was started";
  // The rest of the second piece, written at where it goes.
  ASSERT_EQ(files().write(fd, bytes, piece - page, piece + page), 0);
  EXPECT_EQ(dirty(piece, 2 * piece), 0) << "the second piece was not started";
  ::close(fd);
}

TEST_F(FilesTest, CutSetsTheSize) {
  put("f", "abcdefg");
  const int fd = open(at("f").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(files().cut(fd, 3), 0);
  EXPECT_EQ(read("f"), "abc");
  EXPECT_EQ(files().cut(fd, 5), 0);
  // Growing the file fills it with zero bytes. The length is given because a string built from the
  // literal alone would stop at the first of them.
  EXPECT_EQ(read("f"), std::string("abc\0\0", 5));
  ::close(fd);
  EXPECT_EQ(files().cut(fd, 0), EBADF);
}

// The flushes and the close, each with its failure forced.
TEST_F(FilesTest, FlushesAndCloseSayWhenTheyFail) {
  struct Row {
    const char* what;
    std::vector<Refusal> refused;
    int error;
    // One signature for both flushes, so one table can hold them. The lambdas below capture
    // nothing, which is what lets them turn into plain function pointers.
    int (*call)(Handle dir, Handle file);
  };
  const auto flush = [](Handle, Handle file) { return files().flush(file); };
  const auto flush_directory = [](Handle dir, Handle file) {
    return files().flush_directory(dir, file);
  };
  // Argument 2 of openat is its flags, so only opens that ask for a directory are refused. dir_
  // itself was opened in SetUp and goes on working.
  const Refusal unreadable = refuse_with_bit(__NR_openat, EACCES, 2, O_DIRECTORY);
  const std::vector<Row> rows = {
      {"the file's flush", {}, 0, flush},
      {"the file's flush failing", {refuse(__NR_fdatasync, EIO)}, EIO, flush},
      {"the directory's flush", {}, 0, flush_directory},
      {"the directory's flush failing", {refuse(__NR_fsync, EIO)}, EIO, flush_directory},
      // A directory that may not be read cannot be opened to be flushed: its file system is.
      {"an unreadable directory's file system flushed",
       {unreadable, refuse(__NR_fsync, EIO)},
       0,
       flush_directory},
      {"an unreadable directory's file system failing",
       {unreadable, refuse(__NR_syncfs, EIO)},
       EIO,
       flush_directory},
  };
  std::string untried;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int fd = open_file("f");
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "data", 4), 4);
    int e = -1;
    // The filter is set only after the file has been opened and written, and on another thread, so
    // nothing but the flush can meet the refusal.
    if (!refusing(row.refused, [&] { e = row.call(dir_, fd); }))
      untried += std::string(" ") + row.what + ";";
    else
      EXPECT_EQ(text_of(e), text_of(row.error));
    ::close(fd);
  }
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a close failing" : "a close");
    const int fd = open_file("f");
    ASSERT_GE(fd, 0);
    std::vector<Refusal> refused;
    // Refused for this one handle only, so any other handle closed on that thread closes as usual.
    if (fails) refused.push_back(refuse_for(__NR_close, EIO, 0, static_cast<std::uint32_t>(fd)));
    int e = -1;
    if (!refusing(refused, [&] { e = files().close(fd); })) {
      untried += " a close failing;";
      ::close(fd);
      continue;
    }
    EXPECT_EQ(text_of(e), text_of(fails ? EIO : 0));
    // The second close tells what the first one did: it succeeds where the first was refused and
    // fails with EBADF where the handle was already closed. It also frees the handle in the
    // refused case.
    EXPECT_EQ(::close(fd) == 0, fails);  // refused, it is still open
  }
  if (!untried.empty()) GTEST_SKIP() << cannot_refuse << ":" << untried;
}

TEST_F(FilesTest, NamingKeepsFlushedDataOnlyWhereSeenToKeepThem) {
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  EXPECT_FALSE(files().naming_keeps_flushed_data(pipe_ends[1]));  // not a file system known
  // A handle that cannot be examined must give the cautious answer, as must a file system that is
  // not recognised.
  EXPECT_FALSE(files().naming_keeps_flushed_data(-1));
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
  struct statfs shm;
  // The answer true is tried only where /dev/shm really is a file system in memory. Elsewhere the
  // test ends with the checks above.
  if (statfs("/dev/shm", &shm) != 0 || shm.f_type != TMPFS_MAGIC) return;
  const int memory = open("/dev/shm", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (memory < 0) return;
  EXPECT_TRUE(files().naming_keeps_flushed_data(memory));
  ::close(memory);
}

// Does nothing, but having a handler sets the signal apart from an ignored one: a caught ending
// signal must still be reported as waiting.
extern "C" void on_signal(int) {}

TEST_F(FilesTest, SignalWaitingSaysWhichHeldEndingSignalWaits) {
  enum Disposition { by_default, ignored, caught };
  struct Row {
    const char* what;
    int sig;
    Disposition disposition;
    int waiting;
  } rows[] = {
      {"nothing sent", 0, by_default, 0},
      {"an ending signal", SIGTERM, by_default, SIGTERM},
      {"an ending signal caught", SIGHUP, caught, SIGHUP},
      {"a real-time signal", SIGRTMIN + 2, by_default, SIGRTMIN + 2},
      {"an ignored signal", SIGUSR1, ignored, 0},
      {"a signal that ends nothing", SIGWINCH, by_default, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // On a thread of its own, which the held signals are sent to and die with.
    refusing({}, [&] {
      files().hold_signals();
      if (row.sig != 0) {
        struct sigaction act {};
        act.sa_handler = row.disposition == ignored  ? SIG_IGN
                         : row.disposition == caught ? on_signal
                                                     : SIG_DFL;
        // Set before the signal is sent, because setting a signal to be ignored throws away one
        // already waiting. Dispositions belong to the whole process, not to this thread, and
        // TearDown puts them back.
        sigaction(row.sig, &act, nullptr);
        sigset_t held;  // held as the ending signals are, so that it too is left waiting
        sigemptyset(&held);
        sigaddset(&held, row.sig);
        pthread_sigmask(SIG_BLOCK, &held, nullptr);
        // Sent to this thread alone, so that no other thread can take it. Linux keeps a blocked
        // signal waiting even where it is ignored, so the 0 expected for SIGUSR1 and SIGWINCH has
        // to come from looking at what the signal would do.
        pthread_kill(pthread_self(), row.sig);
      }
      EXPECT_EQ(files().signal_waiting(), row.waiting);
      if (row.sig != 0) {
        sigset_t sent;
        sigemptyset(&sent);
        sigaddset(&sent, row.sig);
        const timespec now{};
        // Takes the waiting signal away without waiting itself, the time limit being zero, so that
        // it is never delivered.
        sigtimedwait(&sent, nullptr, &now);
      }
    });
  }
}

TEST_F(FilesTest, TheSmallCalls) {
  EXPECT_EQ(files().runner(), geteuid());
  EXPECT_EQ(files().current_directory(), fs::current_path().string());
  const std::string name = files().temporary_name();
  constexpr std::string_view letters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // 9 characters of fixed prefix and 6 from the 64 letters above, which makes 64^6 names, about 69
  // billion. Two calls in a row giving the same one is unlikely enough for the check below.
  EXPECT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 9), ".kirdeco-");
  EXPECT_EQ(name.find_first_not_of(letters, 9), std::string::npos) << name;
  EXPECT_NE(files().temporary_name(), name);

  // What a directory on a disk's own file system says of itself (FAT's and FUSE's in the
  // media tests).
  struct statfs where;
  ASSERT_EQ(statfs(root_.c_str(), &where), 0);
  // FUSE and FAT may answer the next questions differently, so on them the test stops here.
  if (where.f_type == FUSE_SUPER_MAGIC || where.f_type == MSDOS_SUPER_MAGIC) return;
  std::vector<std::string> names;
  EXPECT_EQ(files().list(dir_, names), EOPNOTSUPP);  // a file has one identity, however spelt
  EXPECT_EQ(files().names_held(dir_), replace::Names::any);
  const int fd = open_file("f");
  EXPECT_FALSE(files().entry_flushed_with_file(fd));
  ::close(fd);
}

}  // namespace
