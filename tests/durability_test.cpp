// What a power cut finds: the order of the flushes and the name changes, the room set aside
// for the output, and what a failed flush says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::hex;
using test::lines;

namespace {

// The system calls that make the output durable, in the order the program made them.
std::vector<std::string> durability_calls(const test::Sandbox& box, const test::Launch& launch) {
  const fs::path log = box.root() / "calls";
  test::Launch traced = launch;
  const std::string traced_calls = "trace=linkat,fdatasync,fsync,rename,renameat,renameat2";
  // -E: the address sanitizer's leak check cannot run under a tracer; elsewhere it is unused.
  traced.wrapper = {test::tracer, "-f",         "-qq",
                    "-o",         log.string(), "-e",
                    traced_calls, "-E",         "ASAN_OPTIONS=detect_leaks=0"};
  const test::Result r = test::run(box, traced);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit, 0);
  std::vector<std::string> calls;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    const std::size_t start = line.find_first_not_of("0123456789 ");  // the thread's number
    const std::size_t paren = line.find('(', start);
    if (start == std::string::npos || paren == std::string::npos) continue;
    std::string call = line.substr(start, paren - start);
    if (call == "linkat" && line.find("\".kirdeco-") != std::string::npos) call += " temporary";
    if (call == "renameat2")
      call += line.find("RENAME_EXCHANGE") != std::string::npos ? " exchange" : " noreplace";
    calls.push_back(call);
  }
  return calls;
}

// When the program says it is done, a power cut keeps the new output: its data reach the
// disk before it has a name (and again once it has one, on a file system that could lose
// them otherwise), before it takes the output's, and the directory entry before the program
// ends. Devices are written directly, with no flush.
TEST(Durability, DataBeforeTheNameAndTheNameBeforeTheEnd) {
  if (!test::can_trace()) GTEST_SKIP() << test::cannot_trace;
  const test::Sandbox probe;
  struct statfs where {};
  ASSERT_EQ(statfs(probe.dir().c_str(), &where), 0);
  const bool keeps = where.f_type == EXT4_SUPER_MAGIC || where.f_type == XFS_SUPER_MAGIC ||
                     where.f_type == TMPFS_MAGIC;
  const auto calls_for = [&](const char* rename) {
    std::vector<std::string> calls = {"fdatasync", "linkat temporary"};
    if (!keeps) calls.push_back("fdatasync");
    calls.push_back(rename);
    calls.push_back("fsync");
    return calls;
  };
  const std::vector<std::string> named = calls_for("renameat2 noreplace");
  const std::vector<std::string> replaced = calls_for("renameat2 exchange");
  const struct {
    const char* what;
    bool existing;
    std::string typed;
    std::vector<std::string> calls;
  } rows[] = {
      {"new output", false, "out\n", named},
      {"replaced output", true, "out\n", replaced},
      {"a device", false, "/dev/null\n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::Sandbox box;
    box.write("in", lines(3'000'000));
    if (row.existing) box.write("out", "the old output\r\n");
    std::string shown;
    const std::vector<std::string> calls =
        durability_calls(box, {.args = {"in"}, .typed = row.typed});
    for (const std::string& call : calls) shown += call + "; ";
    EXPECT_EQ(calls, row.calls) << shown;
  }
}

// A flush of the directory that fails after the new output took its place is reported: the
// run fails, saying the output is there but may not survive a power cut.
TEST(Durability, AFailedFlushOfTheDirectoryIsReported) {
  if (!test::can_refuse_calls()) GTEST_SKIP() << test::cannot_refuse_calls;
  const test::Launch launch{.args = {"in"}, .typed = "out\n", .fsync_fails = true};
  const std::string err =
      "kirdeco: out: the new output is in place but may not survive a power cut: Input/output "
      "error\n";
  // clang-format off
  const test::Case cases[] = {
      {.what = "new output", .before = {{"in", "\x80"}}, .launch = launch, .err = err, .exit = 1, .after = {{"out", "\xc0\r\n"}}},
      {.what = "existing output", .before = {{"in", "\x80"}, {"out", "old"}}, .launch = launch, .err = err, .exit = 1,
       .after = {{"out", "\xc0\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) test::check(c);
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

// An output of more than one block is first given the input's size: on a disk without room
// for it the run fails at once, with the usual line, and leaves nothing there.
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

}  // namespace
