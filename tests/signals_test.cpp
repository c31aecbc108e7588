// Signals that would end the program, at any moment of a run: what they leave and how the
// program ends.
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
TEST(Signals, SignalsLeaveNothingBehind) {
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
TEST(Signals, KilledLeavesNothingButANamedTemporaryFile) {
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

// A signal ignored when the program starts (as under nohup) does not stop it, also where
// the program catches the others to remove a named temporary file.
TEST(Signals, IgnoredSignalsStayIgnored) {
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
TEST(Signals, ASignalWhileTheOutputTakesItsPlaceMeansWhatHappened) {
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
TEST(Signals, ASignalAsTheTemporaryFileIsMadeLeavesNothing) {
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

}  // namespace
