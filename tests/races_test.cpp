// Other actors at the moment the output is put in place, for real: a link that another
// program flips, several runs replacing one output at once, signals at random moments,
// another user's link in a directory such as /tmp. Each race is tried many times; the rule
// must hold in every run.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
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

// Another program holding a file, in a process of its own as `user`: a shared lock (as
// `flock -s` takes, which anyone who may read the file can), an exclusive one, or a write
// lease (as a file server takes with its oplocks, the file being the user's), let go of
// `after` it was taken, or for a lease after the kernel told the holder to; nothing: never.
class Holder {
 public:
  enum Kind { shared_lock, exclusive_lock, lease };
  Holder(const fs::path& file, Kind kind, uid_t user,
         std::optional<std::chrono::milliseconds> after) {
    int ready[2];
    if (pipe(ready) != 0) throw std::runtime_error("no pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("no fork");
    if (pid_ == 0) {
      close(ready[0]);
      sigset_t broken;
      sigemptyset(&broken);
      sigaddset(&broken, SIGIO);  // the kernel's word that another program opens the file
      sigprocmask(SIG_BLOCK, &broken, nullptr);
      // Opened to be read, as the user may, wherever the test's directory is.
      const int fd = open(file.c_str(), O_RDONLY);
      if (fd < 0) _exit(2);
      if (user != 0 && (setgroups(0, nullptr) != 0 || setresgid(user, user, user) != 0 ||
                        setresuid(user, user, user) != 0))
        _exit(1);
      const bool held = kind == lease ? fcntl(fd, F_SETLEASE, F_WRLCK) == 0
                                      : flock(fd, kind == shared_lock ? LOCK_SH : LOCK_EX) == 0;
      if (!held || write(ready[1], "!", 1) != 1) _exit(3);
      if (!after) pause();
      int sig = 0;
      if (kind == lease) sigwait(&broken, &sig);
      std::this_thread::sleep_for(*after);
      if (kind == lease) fcntl(fd, F_SETLEASE, F_UNLCK);
      else flock(fd, LOCK_UN);
      pause();
    }
    close(ready[1]);
    char byte;
    const bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!held) throw std::runtime_error("the holder could not hold " + file.string());
  }
  ~Holder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

 private:
  pid_t pid_;
};

// Another program holding the output (root, or another user, who may only read it) keeps a
// run that replaces it waiting for a while, never for good: the run says what it waits for
// after a second, and replaces the output once the holder lets go, or fails after 10 s with
// the old output kept. One holding the input is no reason to wait or fail: a lock does not
// keep it from being read, a lease only as long as its holder takes to let go, which the
// kernel bounds. The runs go at once, each with its holder.
TEST(Races, AnotherProgramHoldingAFileNeverKeepsARunWaitingForGood) {
  if (geteuid() != 0) GTEST_SKIP() << "holders of another user need root to become one";
  constexpr uid_t root = 0, user = 65534;
  using std::chrono::milliseconds;
  const std::string waiting =
      "kirdeco: out: is held by another program; waiting for it to let go, 10 seconds at most\n";
  const std::string held =
      "kirdeco: out: is held by another program, which did not let go of it in 10 seconds; it is "
      "left as it is\n";
  struct Row {
    const char* what;
    const char* file;  // the one held
    Holder::Kind kind;
    uid_t holder;
    std::optional<milliseconds> after;
    std::string err;
  };
  const milliseconds soon{4000};  // long after the run's first second of waiting
  // clang-format off
  const Row rows[] = {
      {"root's shared lock on the output, let go after 4 s", "out", Holder::shared_lock, root, soon, waiting},
      {"a reader's shared lock on the output, let go after 4 s", "out", Holder::shared_lock, user, soon, waiting},
      {"a reader's shared lock on the output, never let go", "out", Holder::shared_lock, user, std::nullopt, waiting + held},
      {"root's lease on the output, let go 4 s after it was broken", "out", Holder::lease, root, soon, waiting},
      {"the owner's lease on the output, let go 4 s after it was broken", "out", Holder::lease, user, soon, waiting},
      {"the owner's lease on the output, never let go", "out", Holder::lease, user, std::nullopt, waiting + held},
      {"a reader's exclusive lock on the input, never let go", "in", Holder::exclusive_lock, user, std::nullopt, ""},
      {"the owner's lease on the input, let go 1 s after it was broken", "in", Holder::lease, user, milliseconds(1000), ""},
  };
  // clang-format on
  const std::string old_text_held = "the old output\r\n";
  std::vector<std::unique_ptr<test::Sandbox>> boxes;
  std::vector<std::unique_ptr<Holder>> holders;
  std::vector<std::unique_ptr<test::Child>> runs;
  for (const Row& row : rows) {
    boxes.push_back(std::make_unique<test::Sandbox>());
    const test::Sandbox& box = *boxes.back();
    box.write("in", "\x80");
    box.write("out", old_text_held);
    const fs::path file = box.dir() / row.file;
    ASSERT_EQ(chown(file.c_str(), row.holder, row.holder), 0);
    holders.push_back(std::make_unique<Holder>(file, row.kind, row.holder, row.after));
    runs.push_back(std::make_unique<test::Child>(box, test::Launch{.args = {"in"}, .typed = "out\n"}));
  }
  std::vector<test::Result> results;
  for (const auto& run : runs) results.push_back(run->wait());
  holders.clear();  // a lease never let go would keep the test's own reads waiting
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.what);
    const test::Result& r = results[i];
    const bool failed = row.err.find("did not let go") != std::string::npos;
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.exit, failed ? 1 : 0);
    EXPECT_EQ(boxes[i]->read("out").value_or("(none)"), failed ? old_text_held : "\xc0\r\n");
    EXPECT_EQ(boxes[i]->names(), (std::set<std::string>{"in", "out"}));
  }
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
