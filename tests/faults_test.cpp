// Failures of the file system and of the console, interrupted runs, and what the output
// keeps when it is replaced: real files, devices, limits and signals, no mocks.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "program.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::hex;

namespace {

std::string lines(std::size_t n) {
  std::string text;
  while (text.size() < n) text += "\x80\xa0\xe0 line\r\n";
  return text;
}

// Each run fails: one line on stderr, exit 1, every file exactly as it was, nothing left.
TEST(Faults, FailuresLoseNothing) {
  const std::string text = lines(300'000);  // one block: read, recoded and written on one thread
  const std::string blocks = lines(3'000'000);  // a thread for each
  const auto dir = [](const char* name) {
    return [name](const test::Sandbox& b) { fs::create_directory(b.dir() / name); };
  };
  // clang-format off
  const test::Case faults[] = {
      {.what = "output is /dev/full", .before = {{"in", text}}, .launch = {.args = {"in"}, .typed = "/dev/full\n"},
       .err = "kirdeco: /dev/full: No space left on device\n", .exit = 1},
      {.what = "file size limit over an existing output", .before = {{"in", text}, {"out", "the old output\r\n"}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 100'000}, .err = "kirdeco: out: File too large\n",
       .exit = 1},
      {.what = "file size limit on a new name", .before = {{"in", text}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 100'000}, .err = "kirdeco: out: File too large\n",
       .exit = 1},
      {.what = "output is /dev/full, several blocks", .before = {{"in", blocks}},
       .launch = {.args = {"in"}, .typed = "/dev/full\n"}, .err = "kirdeco: /dev/full: No space left on device\n", .exit = 1},
      {.what = "file size limit, several blocks", .before = {{"in", blocks}, {"out", "the old output\r\n"}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 1'000'000}, .err = "kirdeco: out: File too large\n",
       .exit = 1},
      {.what = "input is a directory", .prepare = dir("d"), .launch = {.args = {"d"}, .typed = "out\n"},
       .err = "kirdeco: d: Is a directory\n", .exit = 1},
      {.what = "output is a directory", .before = {{"in", "x"}}, .prepare = dir("d"), .launch = {.args = {"in"}, .typed = "d\n"},
       .err = "kirdeco: d: Is a directory\n", .exit = 1},
      {.what = "output in a missing directory", .before = {{"in", "x"}}, .launch = {.args = {"in"}, .typed = "nodir/out\n"},
       .err = "kirdeco: nodir/out: No such file or directory\n", .exit = 1},
      {.what = "console is /dev/full", .before = {{"in", "x"}},
       .launch = {.args = {"in"}, .typed = "out\n", .stdout_path = "/dev/full"},
       .err = "kirdeco: standard output: No space left on device\n", .exit = 1},
      {.what = "console is closed", .before = {{"in", "x"}}, .launch = {.args = {"in"}, .typed = "out\n", .stdout_closed = true},
       .err = "kirdeco: standard output: Bad file descriptor\n", .exit = 1},
      {.what = "a NUL in the typed name", .before = {{"in", "x"}}, .launch = {.args = {"in"}, .typed = "out\0.txt\n"s},
       .err = "kirdeco: out\0.txt: Invalid argument\n"s, .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// Interrupted while the input, a FIFO, is still being fed: the temporary file goes, the
// old output stays, and the program ends by the signal itself.
TEST(Faults, InterruptsRemoveTheTemporaryFile) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    test::Sandbox box;
    box.write("out", "the old output\r\n");
    const fs::path fifo = box.dir() / "in";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    test::Child child(box, {.args = {"in"}, .typed = "out\n"});
    const int feed = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const std::string text = lines(100'000);
    ASSERT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    const auto temporary = [&] { return box.names().size() > 2; };
    for (int wait = 0; wait < 500 && !temporary(); ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(temporary());
    kill(child.pid(), sig);
    const test::Result r = child.wait();
    close(feed);
    EXPECT_EQ(r.signal, sig);
    EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
    EXPECT_EQ(box.read("out").value(), "the old output\r\n");
  }
}

// A small file system mounted inside the sandbox for one test, by a shell command (root
// only); unmounted at the end.
class Volume {
 public:
  Volume(const test::Sandbox& box, const std::string& mount_command) : at_(box.root() / "volume") {
    fs::create_directory(at_);
    const std::string command =
        "cd '" + box.root().string() + "' && " + mount_command + " 2>/dev/null";
    mounted_ = std::system(command.c_str()) == 0;
  }
  ~Volume() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  bool mounted() const { return mounted_; }
  const fs::path& at() const { return at_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The output is first given the input's size: on a disk without room for it the run fails
// at once, with the usual line, and leaves nothing there.
TEST(Reservation, ADiskTooSmallFailsAndLeavesNothing) {
  test::Sandbox box;
  const Volume volume(box, "mount -t tmpfs -o size=1m tmpfs volume");
  if (!volume.mounted())
    GTEST_SKIP() << "mounting a 1 MiB tmpfs needs root and a system that lets us";
  const std::string text = lines(3 << 20);
  box.write("in", text);
  const std::string out = (volume.at() / "out").string();
  const test::Result r = test::run(box, {.args = {"in"}, .typed = out + "\n"});
  EXPECT_EQ(r.err, "kirdeco: " + out + ": No space left on device\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(fs::is_empty(volume.at()));
  EXPECT_EQ(box.names(), (std::set<std::string>{"in"}));
  EXPECT_EQ(box.read("in").value(), text);
}

// A file system that cannot set room aside (ext2) is written as it goes.
TEST(Reservation, AFileSystemWithoutItIsWrittenAsUsual) {
  test::Sandbox box;
  const Volume volume(box,
                      "truncate -s 16M ext2.img && mke2fs -q -t ext2 ext2.img && "
                      "mount -o loop ext2.img volume");
  if (!volume.mounted())
    GTEST_SKIP() << "mounting an ext2 image needs root, mke2fs and a loop device";
  const std::string text = lines(3 << 20);
  box.write("in", text);
  const std::string out = (volume.at() / "out").string();
  const test::Result r = test::run(box, {.args = {"in"}, .typed = out + "\n"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit, 0);
  std::ifstream written(out, std::ios::binary);
  const std::string got{std::istreambuf_iterator<char>(written), {}};
  EXPECT_TRUE(got == test::recode_by_lines(text, 1, 2))
      << "sizes " << got.size() << " and " << text.size();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Replacement, KeepsThePermissionsOfAnExistingOutput) {
  for (const mode_t mode : {0600, 0640, 0755}) {
    test::Sandbox box;
    box.write("in", "\x80");
    box.write("out", "old");
    chmod((box.dir() / "out").c_str(), mode);
    EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "out\n"}).exit, 0);
    EXPECT_EQ(mode_of(box.dir() / "out"), mode);
    EXPECT_EQ(box.read("out").value(), "\xc0\r\n");
  }
}

TEST(Replacement, NewOutputGetsTheModeOfANewFile) {
  for (const auto& [mask, mode] :
       {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    test::Sandbox box;
    box.write("in", "\x80");
    EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "out\n", .umask = mask}).exit, 0);
    EXPECT_EQ(mode_of(box.dir() / "out"), mode) << "umask " << mask;
  }
}

TEST(Replacement, KeepsTheOwnerWhereItMay) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may give a file away";
  test::Sandbox box;
  box.write("in", "\x80");
  box.write("out", "old");
  ASSERT_EQ(chown((box.dir() / "out").c_str(), 1234, 5678), 0);
  EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "out\n"}).exit, 0);
  struct stat st {};
  stat((box.dir() / "out").c_str(), &st);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
}

// A large old output is replaced whole; what the program drops of it from memory first
// changes nothing of it where it has another name.
TEST(Replacement, ALargeOldOutputIsReplacedWholeAndKeptUnderItsOtherName) {
  const std::string text = lines(3'000'000);
  const std::string old = lines(5'000'000) + "the old output\r\n";
  const test::Case c = {
      .what = "large output with a hard link",
      .before = {{"in", text}, {"out", old}},
      .prepare =
          [](const test::Sandbox& b) { fs::create_hard_link(b.dir() / "out", b.dir() / "old"); },
      .launch = {.args = {"in"}, .typed = "out\n"},
      .after = {{"out", test::recode_by_lines(text, 1, 2)}, {"old", old}},
  };
  test::check(c);
}

TEST(Replacement, ASymbolicLinkStaysALink) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    test::Sandbox box;
    box.write("in", "\x80");
    fs::create_directory(box.dir() / "sub");
    if (!dangling) box.write("sub/target", "old");
    fs::create_symlink("sub/target", box.dir() / "link");
    EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "link\n"}).exit, 0);
    EXPECT_TRUE(fs::is_symlink(box.dir() / "link"));
    EXPECT_EQ(box.read("sub/target").value_or("(none)"), "\xc0\r\n");
    EXPECT_EQ(box.names(), (std::set<std::string>{"in", "link", "sub"}));
  }
}

TEST(Replacement, AFifoIsWrittenDirectly) {
  test::Sandbox box;
  box.write("in", "\x80\r\n\xa0");
  const fs::path fifo = box.dir() / "out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  test::Child child(box, {.args = {"in"}, .typed = "out\n"});
  const int drain = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(drain, 0);
  std::string got;
  char buffer[256];
  for (ssize_t n; (n = read(drain, buffer, sizeof buffer)) > 0;)
    got.append(buffer, static_cast<std::size_t>(n));
  close(drain);
  EXPECT_EQ(child.wait().exit, 0);
  EXPECT_EQ(hex(got), hex("\xc0\r\n\xe0\r\n"));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
}

TEST(Replacement, DevNullIsWrittenDirectly) {
  test::Sandbox box;
  box.write("in", "\x80");
  EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "/dev/null\n"}).exit, 0);
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(box.names(), (std::set<std::string>{"in"}));
}

}  // namespace
