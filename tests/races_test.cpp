// Other actors at the moment the output is put in place, for real: a link that another
// program flips, several runs replacing one output at once, signals at random moments,
// another user's link in a directory such as /tmp. Each race is tried many times; the rule
// must hold in every run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "program.h"
#include "support.h"

namespace fs = std::filesystem;
using test::lines;

namespace {

const std::string old_text = "the old output\r\n";

// A name flipped between a link to /dev/null and a link to the input, as fast as another
// program can, while the program runs with it as the output: the input is never written,
// whatever the moment.
TEST(Races, ALinkFlippedToTheInputNeverTruncatesIt) {
  test::Sandbox box;
  const std::string text = lines(2000);
  box.write("in", text);
  // Another process, as the program's runs are forked from this one: a thread here could
  // hold a lock that a forked child then waits for.
  const pid_t flipper = fork();
  ASSERT_GE(flipper, 0);
  if (flipper == 0) {
    const fs::path out = box.dir() / "out", next = box.dir() / "next";
    for (bool to_input = false;; to_input = !to_input) {
      unlink(next.c_str());
      if (symlink(to_input ? "in" : "/dev/null", next.c_str()) == 0) rename(next.c_str(), out.c_str());
    }
  }
  int failed = 0;
  for (int i = 0; i < 300; ++i) {
    const test::Result r = test::run(box, {.args = {"in"}, .typed = "out\n"});
    failed += r.exit != 0;
    if (box.read("in") != text) {
      ADD_FAILURE() << "run " << i << " changed the input; it said: " << r.err;
      break;
    }
  }
  kill(flipper, SIGKILL);
  waitpid(flipper, nullptr, 0);
  std::cout << failed << " of 300 runs refused the output\n";
}

// Runs that replace one output at the same moment: one puts its file in place and says so,
// every other fails and leaves nothing of its own, and none removes another's file.
TEST(Races, RunsReplacingOneOutputAtOnceLeaveOneWinner) {
  signal(SIGPIPE, SIG_IGN);  // a run that fails early stops reading its input
  for (const int runs : {3, 5, 10}) {
    for (int trial = 0; trial < 5; ++trial) {
      SCOPED_TRACE(std::to_string(runs) + " runs, trial " + std::to_string(trial));
      test::Sandbox box;  // where the output is; each run has a sandbox of its own
      box.write("out", old_text);
      const std::string out = (box.dir() / "out").string();
      std::vector<std::string> texts;
      std::vector<std::unique_ptr<test::Sandbox>> boxes;
      std::vector<std::unique_ptr<test::Child>> children;
      for (int i = 0; i < runs; ++i) {
        boxes.push_back(std::make_unique<test::Sandbox>());
        ASSERT_EQ(mkfifo((boxes.back()->dir() / "in").c_str(), 0644), 0);
        texts.push_back(lines(200'000, "run " + std::to_string(i) + " \x80\r\n"));
        children.push_back(std::make_unique<test::Child>(*boxes.back(), test::Launch{.args = {"in"}, .typed = out + "\n"}));
      }
      // Every run has examined the output before any is fed.
      std::vector<int> feeds;
      for (const auto& b : boxes) feeds.push_back(open((b->dir() / "in").c_str(), O_WRONLY));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::vector<std::thread> feeders;
      for (int i = 0; i < runs; ++i)
        feeders.emplace_back([&, i] {
          const std::string& t = texts[static_cast<std::size_t>(i)];
          (void)!write(feeds[static_cast<std::size_t>(i)], t.data(), t.size());
          close(feeds[static_cast<std::size_t>(i)]);
        });
      for (std::thread& t : feeders) t.join();
      int winner = -1, winners = 0;
      for (int i = 0; i < runs; ++i) {
        const test::Result r = children[static_cast<std::size_t>(i)]->wait();
        if (r.exit == 0) {
          winner = i;
          ++winners;
        } else {
          EXPECT_EQ(r.err, "kirdeco: " + out + ": is no longer the file it was at the start; it is left as it is\n")
              << "exit " << r.exit << ", signal " << r.signal;
        }
        EXPECT_EQ(boxes[static_cast<std::size_t>(i)]->names(), std::set<std::string>{"in"});
      }
      ASSERT_EQ(winners, 1);
      EXPECT_TRUE(box.read("out") == test::recode_by_lines(texts[static_cast<std::size_t>(winner)], 1, 2))
          << "the output is not the winner's";
      EXPECT_EQ(box.names(), std::set<std::string>{"out"});
    }
  }
}

// SIGTERM at a random moment of a short run that replaces a file: the run either ends by it
// with the old output and nothing of its own left, or ends as the success it was, with
// the new one; never a success reported as an interruption.
TEST(Races, ASignalAtAnyMomentMeansWhatHappened) {
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay(0, 4000);  // microseconds
  int interrupted = 0, completed = 0;
  for (int i = 0; i < 200; ++i) {
    test::Sandbox box;
    box.write("in", "\x80");
    box.write("out", old_text);
    test::Child child(box, {.args = {"in"}, .typed = "out\n"});
    std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
    kill(child.pid(), SIGTERM);
    const test::Result r = child.wait();
    SCOPED_TRACE("run " + std::to_string(i));
    if (r.signal == SIGTERM) {
      ++interrupted;
      EXPECT_EQ(box.read("out").value_or("(none)"), old_text);
    } else {
      ++completed;
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(box.read("out").value_or("(none)"), "\xc0\r\n");
    }
    EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
  }
  std::cout << interrupted << " runs interrupted, " << completed << " completed\n";
}

// Root converting into a sticky directory that anyone may write (as /tmp) follows no link
// of another user's there: not to create a file of that user's choosing, nor to replace one.
TEST(Races, AnotherUsersLinkInASharedDirectoryIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "only root's runs can be led elsewhere this way";
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to root's file");
    test::Sandbox box;
    box.write("in", "\x80");
    const fs::path elsewhere = box.root() / "elsewhere";
    if (!dangling) std::ofstream(elsewhere) << "root's file\n";
    ASSERT_EQ(chmod(box.dir().c_str(), 01777), 0);
    const fs::path link = box.dir() / "out";
    fs::create_symlink(elsewhere, link);
    ASSERT_EQ(lchown(link.c_str(), 65534, 65534), 0);
    const test::Result r = test::run(box, {.args = {"in"}, .typed = "out\n"});
    EXPECT_EQ(r.err, "kirdeco: out: Permission denied\n");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(fs::exists(elsewhere), !dangling);
    if (!dangling) {
      EXPECT_EQ(box.read("../elsewhere").value_or("(none)"), "root's file\n");
    }
  }
}

// A directory that takes new names but lets none go (chattr +a) is found before the
// conversion, and nothing is left in it.
TEST(Races, AnAppendOnlyDirectoryIsRefusedAtTheStart) {
  test::Sandbox box;
  box.write("in", "\x80");
  box.write("out", old_text);
  const std::string chattr = "chattr +a '" + box.dir().string() + "' 2>/dev/null";
  if (std::system(chattr.c_str()) != 0)
    GTEST_SKIP() << "chattr +a needs root, chattr (Debian: e2fsprogs) and a file system that has it";
  const test::Result r = test::run(box, {.args = {"in"}, .typed = "out\n"});
  const std::string unset = "chattr -a '" + box.dir().string() + "'";
  EXPECT_EQ(std::system(unset.c_str()), 0);
  EXPECT_EQ(r.err, "kirdeco: out: its directory " + box.dir().string() +
                       " lets no name be removed or changed, so no new file can take its place\n");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
  EXPECT_EQ(box.read("out").value_or("(none)"), old_text);
}

// The program's own standard input, as /dev/stdin names it, is not an output: its text
// would vanish into the program's own input.
TEST(Races, StandardInputIsNotAnOutput) {
  test::check({.what = "/dev/stdin",
               .before = {{"in", "\x80"}},
               .launch = {.args = {"in"}, .typed = "/dev/stdin\n"},
               .err = "kirdeco: /dev/stdin: is the standard input\n",
               .exit = 1});
}

}  // namespace
