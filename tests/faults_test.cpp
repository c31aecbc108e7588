// Failures of the file system, of the console and of memory: each is one line, and a failed
// run has changed nothing. Real files, devices and limits, no mocks.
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

// Each run fails: one line on stderr, exit 1, every file exactly as it was, nothing left.
TEST(Faults, FailuresLoseNothing) {
  const std::string text = lines(300'000);  // one block: read, recoded and written on one thread
  const std::string blocks = lines(12'000'000);  // a thread for each
  const auto dir = [](const char* name) {
    return [name](const test::Sandbox& b) { fs::create_directory(b.dir() / name); };
  };
  // clang-format off
  const test::Case faults[] = {
      {.what = "output is /dev/full", .before = {{"in", text}}, .launch = {.args = {"in"}, .typed = "/dev/full\n"},
       .err = "kirdeco: /dev/full: No space left on device\n", .exit = 1},
      {.what = "file size limit over an existing output", .before = {{"in", text}, {"out", "the old output\r\n"}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 100'000, .ignored = {SIGXFSZ}},
       .err = "kirdeco: out: File too large\n", .exit = 1},
      {.what = "file size limit on a new name", .before = {{"in", text}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 100'000, .ignored = {SIGXFSZ}},
       .err = "kirdeco: out: File too large\n", .exit = 1},
      {.what = "file size limit, SIGXFSZ at its default, existing output", .before = {{"in", text}, {"out", "the old output\r\n"}},
       .launch = {.args = {"in"}, .typed = "out\n", .file_size_limit = 100'000}, .err = "kirdeco: out: File too large\n",
       .exit = 1},
      {.what = "file size limit, SIGXFSZ at its default, new name", .before = {{"in", text}},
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
      {.what = "console is a pipe without a reader", .before = {{"in", "x"}},
       .launch = {.args = {"in"}, .typed = "out\n", .stdout_broken_pipe = true},
       .err = "kirdeco: standard output: Broken pipe\n", .exit = 1},
      {.what = "console appended to the input (kirdeco in >> in)", .before = {{"in", "x"}},
       .prepare = [](const test::Sandbox&) {}, .launch = {.args = {"in"}, .typed = "out\n", .stdout_path = "in", .stdout_appended = true},
       .err = "kirdeco: standard output: is the input file\n", .exit = 1},
      {.what = "console is closed", .before = {{"in", "x"}}, .launch = {.args = {"in"}, .typed = "out\n", .stdout_closed = true},
       .err = "kirdeco: standard output: Bad file descriptor\n", .exit = 1},
      {.what = "a NUL in the typed name", .before = {{"in", "x"}}, .launch = {.args = {"in"}, .typed = "out\0.txt\n"s},
       .err = "kirdeco: out\\000.txt: Invalid argument\n", .exit = 1},
      {.what = "a typed name longer than a path can be", .before = {{"in", "x"}},
       .launch = {.args = {"in"}, .typed = std::string(1 << 20, 'n') + "\n"}, .err = "kirdeco: output file: File name too long\n", .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// Too few descriptors for the steps of a run: the message names the step refused, whichever
// it is.
TEST(Faults, TooFewDescriptorsNameTheStepRefused) {
  if (!test::can_limit_descriptors()) GTEST_SKIP() << test::cannot_limit_descriptors;
  const auto limited = [](long n) {
    return test::Launch{.args = {"in"}, .typed = "out\n", .open_files_limit = n};
  };
  // clang-format off
  const test::Case faults[] = {
      {.what = "none for the output's directory", .before = {{"in", "x"}, {"out", "the old output\r\n"}},
       .launch = limited(4), .err = "kirdeco: out: cannot open its directory {dir}: Too many open files\n", .exit = 1},
      {.what = "none for the new file", .before = {{"in", "x"}, {"out", "the old output\r\n"}},
       .launch = limited(5), .err = "kirdeco: out: cannot create the new file in its directory {dir}: Too many open files\n",
       .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// Failures the system gives only when made to: each is the usual line, and a failed run
// has changed nothing, as every step that can fail comes before the output takes its place.
TEST(Faults, InjectedFailuresLoseNothing) {
  if (!test::can_refuse_calls()) GTEST_SKIP() << test::cannot_refuse_calls;
  const std::string old = "the old output\r\n";
  const auto launch = [](test::Launch l) {
    l.args = {"in"};
    l.typed = "out\n";
    return l;
  };
  // clang-format off
  const test::Case faults[] = {
      {.what = "closing standard output fails, existing output", .before = {{"in", "x"}, {"out", old}},
       .launch = launch({.stdout_close_fails = true}), .err = "kirdeco: standard output: Input/output error\n", .exit = 1},
      {.what = "closing standard output fails, new output", .before = {{"in", "x"}},
       .launch = launch({.stdout_close_fails = true}), .err = "kirdeco: standard output: Input/output error\n", .exit = 1},
      {.what = "flushing the new file fails, existing output", .before = {{"in", "x"}, {"out", old}},
       .launch = launch({.data_flush_fails = true}), .err = "kirdeco: out: Input/output error\n", .exit = 1},
      {.what = "flushing the new file fails, new output", .before = {{"in", "x"}},
       .launch = launch({.data_flush_fails = true}), .err = "kirdeco: out: Input/output error\n", .exit = 1},
      {.what = "stat of the output finds nothing: the file found at the end is kept", .before = {{"in", "x"}, {"out", old}},
       .launch = launch({.stat_finds_nothing = true}), .err = "kirdeco: out: was created during the run; it is left as it is\n",
       .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// Memory that cannot be had is the usual line, not an abort with a core dump.
TEST(Faults, MemoryThatCannotBeHadIsReported) {
  if (!test::can_limit_memory()) GTEST_SKIP() << test::cannot_limit_memory;
  // The least address space, to a quarter MiB, in which the program converts a one-byte
  // file, whose buffers are small: a file of many long blocks needs more for its buffers
  // (and threads) than that, however large the system's libraries make the start. (A few
  // MB go in short blocks, whose buffers a quarter MiB may still hold.)
  constexpr long step = 256 << 10;
  long limit = step;
  for (;; limit += step) {
    ASSERT_LT(limit, 256L << 20) << "the program does not start in 256 MiB";
    test::Sandbox box;
    box.write("in", "x");
    if (test::run(box, {.args = {"in"}, .typed = "out\n", .address_space_limit = limit}).exit == 0)
      break;
  }
  const test::Launch small{.args = {"in"}, .typed = "out\n", .address_space_limit = limit};
  const std::string blocks = lines(12'000'000);
  // clang-format off
  const test::Case faults[] = {
      {.what = "new output", .before = {{"in", blocks}}, .launch = small, .err = "kirdeco: memory: Cannot allocate memory\n", .exit = 1},
      {.what = "existing output", .before = {{"in", blocks}, {"out", "old"}}, .launch = small,
       .err = "kirdeco: memory: Cannot allocate memory\n", .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// An output FIFO whose reader goes away mid-run: reported as the failed write it is.
TEST(Faults, AFifoWithoutAReaderIsAFailedWrite) {
  test::Sandbox box;
  box.write("in", lines(2'000'000));
  const fs::path fifo = box.dir() / "out";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  test::Child child(box, {.args = {"in"}, .typed = "out\n"});
  const int drain = open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(drain, 0);
  char buffer[4096];
  EXPECT_GT(read(drain, buffer, sizeof buffer), 0);
  close(drain);
  const test::Result r = child.wait();
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.err, "kirdeco: out: Broken pipe\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
}

// Output names as long as the system accepts (4095 bytes) work, whatever the length of the
// temporary names.
TEST(Faults, LongOutputNames) {
  const auto name = [](std::size_t size) {
    std::string dots;
    while (dots.size() + 7 < size) dots += "./";
    return dots + "out.txt";
  };
  for (const bool named : {false, true}) {
    for (const std::size_t size : {4087u, 4095u}) {
      if (named && !test::can_refuse_calls())
        GTEST_SKIP() << "the named temporary file not tried: " << test::cannot_refuse_calls;
      SCOPED_TRACE(std::to_string(size) + " bytes" + (named ? ", named temporary file" : ""));
      const test::Launch launch{
          .args = {"in"}, .typed = name(size) + "\n", .refuse_tmpfile = named};
      test::check({.what = "new",
                   .before = {{"in", "\x80"}},
                   .launch = launch,
                   .after = {{"out.txt", "\xc0\r\n"}}});
      test::check({.what = "existing",
                   .before = {{"in", "\x80"}, {"out.txt", "old"}},
                   .launch = launch,
                   .after = {{"out.txt", "\xc0\r\n"}}});
    }
  }
}

// What was refused, for a user whose permissions are checked (not root): the message names
// the directory when it is the directory that refuses.
TEST(Faults, RefusalsSayWhatWasRefused) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << test::cannot_run_as_nobody;
  const auto modes = [](mode_t dir, mode_t out, bool owned) {
    return [=](const test::Sandbox& b) {
      if (owned) (void)!chown(b.dir().c_str(), 65534, 65534);
      chmod(b.dir().c_str(), dir);
      if (fs::exists(b.dir() / "out")) {
        chmod((b.dir() / "out").c_str(), out);
        if (owned) (void)!chown((b.dir() / "out").c_str(), 65534, 65534);
      }
    };
  };
  const test::Launch nobody{.args = {"in"}, .typed = "out\n", .as_nobody = true};
  // clang-format off
  const test::Case cases[] = {
      {.what = "directory not writable, output writable", .before = {{"in", "x"}, {"out", "old"}}, .prepare = modes(0755, 0666, false),
       .launch = nobody, .err = "kirdeco: out: cannot create the new file in its directory {dir}: Permission denied\n", .exit = 1},
      {.what = "directory not writable, new output", .before = {{"in", "x"}}, .prepare = modes(0755, 0, false),
       .launch = nobody, .err = "kirdeco: out: cannot create the new file in its directory {dir}: Permission denied\n", .exit = 1},
      {.what = "sticky directory, another user's output", .before = {{"in", "x"}, {"out", "old"}}, .prepare = modes(01777, 0666, false),
       .launch = nobody, .err = "kirdeco: out: cannot put the new file in its place in its directory {dir}: Operation not permitted\n",
       .exit = 1},
      {.what = "read-only output", .before = {{"in", "x"}, {"out", "old"}}, .prepare = modes(0755, 0444, true),
       .launch = nobody, .err = "kirdeco: out: Permission denied\n", .exit = 1},
      {.what = "own output in a sticky directory", .before = {{"in", "x"}, {"out", "old"}}, .prepare = modes(01777, 0644, true),
       .launch = nobody, .after = {{"out", "x\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) test::check(c);
}

}  // namespace
