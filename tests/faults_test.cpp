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
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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
  // file, whose buffers are as small: a file of many blocks needs more for its buffers
  // (and threads) than that, however large the system's libraries make the start.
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
  const std::string blocks = lines(3'000'000);
  // clang-format off
  const test::Case faults[] = {
      {.what = "new output", .before = {{"in", blocks}}, .launch = small, .err = "kirdeco: memory: Cannot allocate memory\n", .exit = 1},
      {.what = "existing output", .before = {{"in", blocks}, {"out", "old"}}, .launch = small,
       .err = "kirdeco: memory: Cannot allocate memory\n", .exit = 1},
  };
  // clang-format on
  for (const test::Case& f : faults) test::check(f);
}

// Whether the program holds its unfinished output open in the sandbox, with data in it.
bool writing(const test::Child& child, const test::Sandbox& box) {
  std::error_code error;
  for (const auto& fd :
       fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd", error)) {
    const fs::path file = fs::read_symlink(fd, error);
    if (file.parent_path() == box.dir() && file.filename() != "in" && file.filename() != "out" &&
        fs::file_size(fd, error) > 0)
      return true;
  }
  return false;
}

// A run over an existing output whose input, a FIFO, is fed only in part: the program is
// still writing when it gets `sig`. Nothing where `sig` cannot be sent here (qemu-user,
// say, cannot send the last real-time signal): the program is then killed.
std::optional<test::Result> signalled(int sig, const test::Launch& launch, test::Sandbox& box) {
  box.write("out", "the old output\r\n");
  const fs::path fifo = box.dir() / "in";
  if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  test::Child child(box, launch);
  const int feed = open(fifo.c_str(), O_WRONLY);
  const std::string text = lines(100'000);
  EXPECT_EQ(write(feed, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  for (int wait = 0; wait < 500 && !writing(child, box); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(writing(child, box));
  const bool sent = kill(child.pid(), sig) == 0;
  if (!sent) kill(child.pid(), SIGKILL);
  const test::Result r = child.wait();
  close(feed);
  if (!sent) return std::nullopt;
  return r;
}

// Every signal that ends the program, sent while it writes, leaves the old output and no
// file of its own (an unnamed one, or where the system refuses those a named one that the
// program removes); the program ends by that same signal.
TEST(Faults, SignalsLeaveNothingBehind) {
  std::set<std::string> not_sent;
  for (const bool named : {false, true}) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                          SIGPROF, SIGXCPU, SIGPWR, SIGRTMIN, SIGRTMAX}) {
      if (named && !test::can_refuse_calls()) continue;
      SCOPED_TRACE(std::string(strsignal(sig)) + (named ? ", named temporary file" : ""));
      test::Sandbox box;
      const std::optional<test::Result> r =
          signalled(sig, {.args = {"in"}, .typed = "out\n", .refuse_tmpfile = named}, box);
      if (!r) {
        not_sent.insert(strsignal(sig));
        continue;
      }
      EXPECT_EQ(r->signal, sig);
      EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
      EXPECT_EQ(box.read("out").value(), "the old output\r\n");
    }
  }
  std::string names;
  for (const std::string& name : not_sent) names += (names.empty() ? "" : ", ") + name;
  if (!test::can_refuse_calls())
    GTEST_SKIP() << "the named temporary file not tried: " << test::cannot_refuse_calls;
  if (!names.empty()) GTEST_SKIP() << "not tried, as this system cannot send them: " << names;
}

// SIGKILL cannot be caught: the unnamed file vanishes with the program. Only where the
// system refuses unnamed files is a temporary file left, under the name the README gives.
TEST(Faults, KilledLeavesNothingButANamedTemporaryFile) {
  for (const bool named : {false, true}) {
    if (named && !test::can_refuse_calls())
      GTEST_SKIP() << "the named temporary file not tried: " << test::cannot_refuse_calls;
    SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
    test::Sandbox box;
    const std::optional<test::Result> r =
        signalled(SIGKILL, {.args = {"in"}, .typed = "out\n", .refuse_tmpfile = named}, box);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->signal, SIGKILL);
    std::set<std::string> names = box.names();
    EXPECT_EQ(box.read("out").value(), "the old output\r\n");
    EXPECT_EQ(names.erase("in") + names.erase("out"), 2u);
    if (named) {
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names.begin()->starts_with(".kirdeco-")) << *names.begin();
      EXPECT_EQ(names.begin()->size(), 15u) << *names.begin();
    } else {
      EXPECT_EQ(names, std::set<std::string>{});
    }
  }
}

// A run whose input, a FIFO, is fed in two halves: `meanwhile` runs once the program is
// writing its output (it is given the program's process), then the rest is fed and the run
// ends.
test::Result fed_in_halves(const test::Sandbox& box, const std::string& half,
                           const test::Launch& launch,
                           const std::function<void(pid_t)>& meanwhile) {
  const fs::path fifo = box.dir() / "in";
  if (mkfifo(fifo.c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
  test::Child child(box, launch);
  const int feed = open(fifo.c_str(), O_WRONLY);
  EXPECT_EQ(write(feed, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  for (int wait = 0; wait < 500 && !writing(child, box); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(writing(child, box));
  meanwhile(child.pid());
  EXPECT_EQ(write(feed, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  close(feed);
  return child.wait();
}

// A signal ignored when the program starts (as under nohup) does not stop it, also where
// the program catches the others to remove a named temporary file.
TEST(Faults, IgnoredSignalsStayIgnored) {
  for (const bool named : {false, true}) {
    if (named && !test::can_refuse_calls())
      GTEST_SKIP() << "the named temporary file not tried: " << test::cannot_refuse_calls;
    SCOPED_TRACE(named ? "named temporary file" : "unnamed file");
    test::Sandbox box;
    box.write("out", "the old output\r\n");
    const std::string text = lines(100'000);
    const test::Launch launch{
        .args = {"in"}, .typed = "out\n", .ignored = {SIGHUP, SIGUSR1}, .refuse_tmpfile = named};
    const test::Result r = fed_in_halves(box, text, launch, [](pid_t program) {
      kill(program, SIGHUP);
      kill(program, SIGUSR1);
    });
    EXPECT_EQ(r.exit, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(box.read("out") == test::recode_by_lines(text + text, 1, 2))
        << "the output is not the input's two halves, recoded";
    EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
  }
}

// A signal that reaches the program while the output takes its place means what happened:
// one that comes before the step that cannot be undone stops the run with nothing changed
// and nothing left, and the program ends by it; one that comes after it waits, and the run
// ends as the success it is. The tracer sends it as the call returns.
TEST(Faults, ASignalWhileTheOutputTakesItsPlaceMeansWhatHappened) {
  if (!test::can_trace()) GTEST_SKIP() << test::cannot_trace;
  const struct {
    const char* what;
    bool existing;
    bool named;
    const char* call;
    bool in_place;  // the signal came once the output was in place
  } rows[] = {
      {"unnamed file, as it is named", false, false, "linkat", false},
      {"unnamed file replacing, as it is named", true, false, "linkat", false},
      {"unnamed file, as it takes the output's name", false, false, "renameat2", true},
      {"unnamed file, as it swaps names with the old output", true, false, "renameat2", true},
      {"named temporary file, as it swaps names with the old output", true, true, "renameat2", true},
  };
  for (const auto& row : rows) {
    if (row.named && !test::can_refuse_calls()) continue;
    SCOPED_TRACE(row.what);
    test::Sandbox box;
    box.write("in", "\x80");
    if (row.existing) box.write("out", "the old output\r\n");
    const std::string call = row.call;
    const test::Result r = test::run(
        box,
        {.args = {"in"},
         .typed = "out\n",
         .refuse_tmpfile = row.named,
         .wrapper = {test::tracer, "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                     "inject=" + call + ":signal=SIGTERM", "-E", "ASAN_OPTIONS=detect_leaks=0"}});
    EXPECT_EQ(r.signal, row.in_place ? 0 : SIGTERM);
    EXPECT_EQ(r.exit, row.in_place ? 0 : -1);
    EXPECT_EQ(r.err, "");
    const bool out_left = row.in_place || row.existing;
    const std::set<std::string> names =
        out_left ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
    EXPECT_EQ(box.names(), names);
    if (out_left) {
      EXPECT_EQ(box.read("out").value_or("(none)"),
                row.in_place ? "\xc0\r\n" : "the old output\r\n");
    }
  }
  if (!test::can_refuse_calls())
    GTEST_SKIP() << "the named temporary file not tried: " << test::cannot_refuse_calls;
}

// Where the file system has no unnamed files, a signal that comes just as the temporary file
// is made waits until the name is recorded for removal: nothing is left. The tracer finds
// which openat(2) makes it, then sends the signal as that call returns.
TEST(Faults, ASignalAsTheTemporaryFileIsMadeLeavesNothing) {
  if (!test::can_trace()) GTEST_SKIP() << test::cannot_trace;
  if (!test::can_refuse_calls()) GTEST_SKIP() << test::cannot_refuse_calls;
  const auto traced = [](const test::Sandbox& box, const std::vector<std::string>& how) {
    std::vector<std::string> wrapper = {test::tracer, "-qq", "-o", (box.root() / "calls").string(),
                                        "-e", "trace=openat", "-E", "ASAN_OPTIONS=detect_leaks=0"};
    wrapper.insert(wrapper.end(), how.begin(), how.end());
    return test::run(box, {.args = {"in"}, .typed = "out\n", .refuse_tmpfile = true, .wrapper = wrapper});
  };
  test::Sandbox probe;
  probe.write("in", "\x80");
  probe.write("out", "the old output\r\n");
  ASSERT_EQ(traced(probe, {}).exit, 0);
  int nth = 0;
  std::ifstream calls(probe.root() / "calls");
  for (std::string line; std::getline(calls, line);) {
    ++nth;
    if (line.find("O_EXCL") != std::string::npos) break;
  }
  test::Sandbox box;
  box.write("in", "\x80");
  box.write("out", "the old output\r\n");
  const test::Result r = traced(box, {"-e", "inject=openat:signal=SIGTERM:when=" + std::to_string(nth)});
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
  EXPECT_EQ(box.read("out").value_or("(none)"), "the old output\r\n");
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
// disk once it has a temporary name and before it takes the output's, and the directory
// entry before the program ends. Devices are written directly, with no flush.
TEST(Durability, DataBeforeTheNameAndTheNameBeforeTheEnd) {
  if (!test::can_trace()) GTEST_SKIP() << test::cannot_trace;
  const std::vector<std::string> named = {"linkat temporary", "fdatasync", "renameat2 noreplace",
                                          "fsync"};
  const std::vector<std::string> replaced = {"linkat temporary", "fdatasync", "renameat2 exchange",
                                             "fsync"};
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

TEST(Replacement, KeepsThePermissionsOfAnExistingOutput) {
  for (const mode_t mode : {0600, 0640, 0755}) {
    test::Sandbox box;
    box.write("in", "\x80");
    box.write("out", "old");
    chmod((box.dir() / "out").c_str(), mode);
    EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "out\n"}).exit, 0);
    EXPECT_EQ(test::mode_of(box.dir() / "out"), mode);
    EXPECT_EQ(box.read("out").value(), "\xc0\r\n");
  }
}

TEST(Replacement, NewOutputGetsTheModeOfANewFile) {
  for (const auto& [mask, mode] :
       {std::pair<mode_t, mode_t>{022, 0644}, {077, 0600}, {002, 0664}}) {
    test::Sandbox box;
    box.write("in", "\x80");
    EXPECT_EQ(test::run(box, {.args = {"in"}, .typed = "out\n", .umask = mask}).exit, 0);
    EXPECT_EQ(test::mode_of(box.dir() / "out"), mode) << "umask " << mask;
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

// The output is replaced as it is when the run ends, and only if it is still the file that
// was examined at the start: one made, replaced, removed or made a link meanwhile is left
// as it is, and the run fails. So too where the file system has no rename that swaps or
// refuses to replace.
TEST(Replacement, WhatChangesDuringTheRunIsRespected) {
  const std::string half = lines(100'000);
  const std::string changed =
      "kirdeco: out: is no longer the file it was at the start; it is left as it is\n";
  struct Row {
    const char* what;
    bool existing;  // an old output is there at the start
    std::function<void(const fs::path& out)> meanwhile;
    std::string err;
    std::optional<std::string> out;  // its content after the run; nothing: none, or a dangling link
    mode_t mode;                     // its mode after the run, where it has content
    std::set<std::string> names;
  };
  const std::string recoded = test::recode_by_lines(half + half, 1, 2);
  // clang-format off
  const Row rows[] = {
      {"a file made at a new output's name", false,
       [](const fs::path& out) { const mode_t saved = umask(077); std::ofstream(out) << "SECRET\n"; umask(saved); },
       "kirdeco: out: was created during the run; it is left as it is\n", "SECRET\n", 0600, {"in", "out"}},
      {"the output's mode changed", true, [](const fs::path& out) { chmod(out.c_str(), 0600); }, "", recoded, 0600, {"in", "out"}},
      {"the output replaced by another file", true,
       [](const fs::path& out) { std::ofstream(out.string() + ".new") << "another\n"; fs::rename(out.string() + ".new", out); },
       changed, "another\n", 0644, {"in", "out"}},
      {"the output removed", true, [](const fs::path& out) { fs::remove(out); }, changed, std::nullopt, 0, {"in"}},
      {"the output made a symbolic link", true,
       [](const fs::path& out) { fs::remove(out); fs::create_symlink("elsewhere", out); }, changed, std::nullopt, 0, {"in", "out"}},
  };
  // clang-format on
  for (const bool plain_rename : {false, true}) {
    if (plain_rename && !test::can_refuse_calls())
      GTEST_SKIP() << "plain renames not tried: " << test::cannot_refuse_calls;
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (plain_rename ? ", plain rename" : ""));
      test::Sandbox box;
      const fs::path out = box.dir() / "out";
      if (row.existing) box.write("out", "the old output\r\n");
      const test::Result r = fed_in_halves(
          box, half, {.args = {"in"}, .typed = "out\n", .refuse_rename_flags = plain_rename},
          [&](pid_t) { row.meanwhile(out); });
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.exit, row.err.empty() ? 0 : 1);
      const std::optional<std::string> got = box.read("out");
      EXPECT_EQ(got.has_value(), row.out.has_value());
      if (got && row.out) {
        EXPECT_TRUE(*got == *row.out) << "the output holds " << got->size() << " bytes";
        EXPECT_EQ(test::mode_of(out), row.mode) << std::oct << test::mode_of(out);
      }
      EXPECT_EQ(box.names(), row.names);
    }
  }
}

// A read-only output is refused at the end as at the start: one made read-only during the
// run is left as it is, for a user whose permissions are checked (not root).
TEST(Replacement, AnOutputMadeReadOnlyDuringTheRunIsLeftAsItIs) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << test::cannot_run_as_nobody;
  test::Sandbox box;
  const fs::path out = box.dir() / "out";
  box.write("out", "the old output\r\n");
  ASSERT_EQ(chown(box.dir().c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(out.c_str(), 65534, 65534), 0);
  const test::Result r =
      fed_in_halves(box, lines(100'000), {.args = {"in"}, .typed = "out\n", .as_nobody = true},
                    [&](pid_t) { chmod(out.c_str(), 0444); });
  EXPECT_EQ(r.err, "kirdeco: out: Permission denied\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(box.read("out") == "the old output\r\n") << "the old output was replaced";
  EXPECT_EQ(test::mode_of(out), 0444u) << std::oct << test::mode_of(out);
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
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
