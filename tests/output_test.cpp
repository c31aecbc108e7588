// The output as a user finds it after a run, end to end: its permissions and owner, links,
// FIFOs and devices, and what another program changed during the run.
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
      .err = "kirdeco: out: its other names (hard links) keep the old text\n",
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
