// The Windows replacement's rules, each a row run in process on a Windows file system in
// memory that acts between any two of its calls: the input is refused however it is
// reached, nothing that is not the run's own is removed or replaced, each of ReplaceFileW's
// failures keeps one whole copy under a name the message gives, the directory flushed is
// the one the file is in (a drive's root too), and a failure at any step leaves everything
// as it was or says what is left.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_order.h"
#include "fake_windows_files.h"
#include "replace/windows.h"

namespace {

using test::FakeWindowsFiles;

const std::string old_text = "the old output\r\n";
const std::string new_text = "\xc0\r\n";
const std::string changed = replace::changed_text;
const std::string created = replace::created_text;
const std::string out = R"(C:\w\out.txt)";
const std::string temp = R"(C:\w\.kirdeco-000001)";         // the new file's name
const std::string backup = R"(C:\w\.kirdeco-000002)";       // the old one's after the replacement
const std::string pending = R"(\\?\C:\w\.kirdeco-000001)";  // the new file's, as it is kept

struct Input {
  replace::FileId id;
  std::string final_path;
};

// One run as the program makes it: examined, filled and put in place, stopping at the first
// failure, after which what the end of the program removes is removed too. The message is
// what follows "kirdeco: <name>: ", a system's reason shown as "error N"; empty where the
// run succeeded.
std::string run(FakeWindowsFiles& fs, const std::string& typed, std::optional<Input> input = {}) {
  if (!input) input = Input{*fs.id(R"(C:\w\in.txt)"), R"(\\?\C:\w\in.txt)"};
  replace_windows::Output output(fs, typed, input->id, input->final_path);
  replace::Failed f = output.open();
  if (!f) f = output.reserve(new_text.size() * 2);
  if (!f)
    f = output.write(reinterpret_cast<const unsigned char*>(new_text.data()), new_text.size());
  if (!f) f = output.commit();
  if (!f) return "";
  fs.remove_pending();
  return replace::describe(*f, "error " + std::to_string(f->error));
}

struct Row {
  const char* what;
  std::function<void(FakeWindowsFiles&)> setup;
  std::string err = {};  // empty: success
  std::vector<std::pair<std::string, std::optional<std::string>>> after = {};
  std::set<std::string> names = {"in.txt", "out.txt"};  // what the directory holds afterwards
  std::string typed = "out.txt";
  std::string directory = R"(C:\w)";
  std::optional<std::vector<std::string>> flushed = {};  // the directories flushed, if asked
  std::optional<Input> input = {};
};

void check(const Row& row) {
  SCOPED_TRACE(row.what);
  FakeWindowsFiles fs;
  fs.add_file(R"(C:\w\in.txt)", "\x80");
  row.setup(fs);
  EXPECT_EQ(run(fs, row.typed, row.input), row.err);
  for (const auto& [path, content] : row.after) EXPECT_EQ(fs.read(path), content) << path;
  EXPECT_EQ(fs.names(row.directory), row.names);
  if (row.flushed) {
    EXPECT_EQ(fs.flushed_directories, *row.flushed);
  }
  EXPECT_EQ(fs.open_handles(), 0u);
  EXPECT_FALSE(fs.interrupts_held());
}

void old_output(FakeWindowsFiles& fs) { fs.add_file(out, old_text); }

// The other file a second program puts at the output's name.
void another_at_out(FakeWindowsFiles& fs) {
  fs.add_file(R"(C:\w\other)", "another\n");
  fs.rename_entry(R"(C:\w\other)", out);
}

TEST(ReplaceWindows, NewAndReplacedOutputs) {
  using V = std::vector<std::string>;
  // clang-format off
  const Row rows[] = {
      {"a new output, moved written through", [](FakeWindowsFiles&) {}, "", {{out, new_text}}, {"in.txt", "out.txt"},
       "out.txt", R"(C:\w)", V{}},
      {"an existing output, its directory flushed", old_output, "", {{out, new_text}}, {"in.txt", "out.txt"},
       "out.txt", R"(C:\w)", V{R"(\\?\C:\w)"}},
      {"the input", [](FakeWindowsFiles&) {}, replace::input_text, {{R"(C:\w\in.txt)", "\x80"}}, {"in.txt"}, "in.txt"},
      {"the input through a link", [](FakeWindowsFiles& fs) { fs.add_link(out, R"(C:\w\in.txt)"); },
       replace::input_text, {{R"(C:\w\in.txt)", "\x80"}}},
      {"a directory", [](FakeWindowsFiles& fs) { fs.add_directory(out); }, "is a directory"},
      {"in a missing directory", [](FakeWindowsFiles&) {}, "error 3", {}, {"in.txt"}, R"(nodir\out.txt)"},
      {"a device is written directly", [](FakeWindowsFiles& fs) { fs.add_device(out); }, ""},
      {"a read-only output", [](FakeWindowsFiles& fs) { fs.add_file(out, old_text, replace_windows::read_only_attribute); },
       "error 5", {{out, old_text}}},
      {"an existing output where a file cannot be deleted on closing",
       [](FakeWindowsFiles& fs) { old_output(fs); fs.deletes_on_close = false; }, "", {{out, new_text}}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// The directory flushed after a replacement is the one the file is in, also where that is a
// drive's root: without its backslash, the name would be the volume's.
TEST(ReplaceWindows, ADriveRootIsADirectory) {
  using V = std::vector<std::string>;
  const auto at = [](const std::string& path) {
    return [path](FakeWindowsFiles& fs) { fs.add_file(path, old_text); };
  };
  // clang-format off
  const Row rows[] = {
      {"C:\\x.txt", at(R"(C:\x.txt)"), "", {{R"(C:\x.txt)", new_text}}, {"w", "x.txt"}, R"(C:\x.txt)", R"(C:\)",
       V{R"(\\?\C:\)"}},
      {"D:x.txt, D:'s current directory its root", at(R"(D:\x.txt)"), "", {{R"(D:\x.txt)", new_text}}, {"x.txt"},
       "D:x.txt", R"(D:\)", V{R"(\\?\D:\)"}},
      {"\\\\?\\C:\\x.txt", at(R"(C:\x.txt)"), "", {{R"(C:\x.txt)", new_text}}, {"w", "x.txt"}, R"(\\?\C:\x.txt)",
       R"(C:\)", V{R"(\\?\C:\)"}},
      {"\\\\srv\\share\\x.txt", at(R"(\\srv\share\x.txt)"), "", {{R"(\\srv\share\x.txt)", new_text}}, {"x.txt"},
       R"(\\srv\share\x.txt)", R"(\\srv\share\)", V{R"(\\?\UNC\srv\share\)"}},
      {"a link into a root", [](FakeWindowsFiles& fs) { fs.add_file(R"(D:\x.txt)", old_text); fs.add_link(out, R"(D:\x.txt)"); },
       "", {{R"(D:\x.txt)", new_text}, {out, new_text}}, {"in.txt", "out.txt"}, "out.txt", R"(C:\w)", V{R"(\\?\D:\)"}},
      {"a new output in a root", [](FakeWindowsFiles&) {}, "", {{R"(C:\new.txt)", new_text}}, {"w", "new.txt"},
       R"(C:\new.txt)", R"(C:\)", V{}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// A FAT or exFAT volume (a USB stick: no permissions, no streams) and a share's root take
// new and replaced outputs as NTFS does.
TEST(ReplaceWindows, FatVolumesAndShareRoots) {
  using V = std::vector<std::string>;
  const auto fat = [](FakeWindowsFiles& fs) { fs.keeps_acls = false; };
  // clang-format off
  const Row rows[] = {
      {"FAT: a new output", fat, "", {{out, new_text}}},
      {"FAT: an existing output", [&](FakeWindowsFiles& fs) { fat(fs); old_output(fs); }, "", {{out, new_text}}},
      {"FAT: a read-only output", [&](FakeWindowsFiles& fs) {
         fat(fs); fs.add_file(out, old_text, replace_windows::read_only_attribute);
       }, "error 5", {{out, old_text}}},
      {"a new output in a share's root", [](FakeWindowsFiles&) {}, "", {{R"(\\srv\share\new.txt)", new_text}},
       {"new.txt"}, R"(\\srv\share\new.txt)", R"(\\srv\share\)", V{}},
      {"a share's root on FAT", [&](FakeWindowsFiles& fs) { fat(fs); fs.add_file(R"(\\srv\share\x.txt)", old_text); },
       "", {{R"(\\srv\share\x.txt)", new_text}}, {"x.txt"}, R"(\\srv\share\x.txt)", R"(\\srv\share\)",
       V{R"(\\?\UNC\srv\share\)"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
  SCOPED_TRACE("FAT: a hidden output stays hidden");
  FakeWindowsFiles fs;
  fs.add_file(R"(C:\w\in.txt)", "\x80");
  fs.keeps_acls = false;
  fs.add_file(out, old_text, 0x22);
  ASSERT_EQ(run(fs, "out.txt"), "");
  EXPECT_EQ(fs.read(out), new_text);
  EXPECT_EQ(*fs.attributes(out) & 0x02u, 0x02u);
}

TEST(ReplaceWindows, PathsAsTheSystemTakesThem) {
  const std::pair<std::string, std::string> directories[] = {
      {R"(C:\x.txt)", R"(C:\)"},
      {R"(C:\k\x.txt)", R"(C:\k)"},
      {R"(\\?\C:\x.txt)", R"(\\?\C:\)"},
      {R"(\\?\C:\k\x.txt)", R"(\\?\C:\k)"},
      {R"(\\server\share\x.txt)", R"(\\server\share\)"},
      {R"(\\server\share\d\x.txt)", R"(\\server\share\d)"},
      {R"(\\?\UNC\server\share\x.txt)", R"(\\?\UNC\server\share\)"},
      {R"(\\?\UNC\server\share\d\x.txt)", R"(\\?\UNC\server\share\d)"},
      {"C:/k/x.txt", "C:/k"},
  };
  for (const auto& [path, directory] : directories)
    EXPECT_EQ(replace_windows::directory_of(path), directory) << path;
  EXPECT_EQ(replace_windows::in_directory(R"(C:\)", ".k"), R"(C:\.k)");
  EXPECT_EQ(replace_windows::in_directory(R"(C:\k)", ".k"), R"(C:\k\.k)");
  EXPECT_EQ(replace_windows::shown(R"(\\?\C:\k\x.txt)"), R"(C:\k\x.txt)");
  EXPECT_EQ(replace_windows::shown(R"(\\?\UNC\server\share\x.txt)"), R"(\\server\share\x.txt)");
  EXPECT_EQ(replace_windows::shown(R"(C:\k\x.txt)"), R"(C:\k\x.txt)");
}

// The input is the output where either its identity or its final path is the output's: a
// share may give no file IDs, or other ones by another way to it.
TEST(ReplaceWindows, TheInputIsRefusedHoweverItIsReached) {
  const replace::FileId other{9, 1};
  // clang-format off
  const Row rows[] = {
      {"the same final path, another identity", old_output, replace::input_text, {{out, old_text}}, {"in.txt", "out.txt"},
       "out.txt", R"(C:\w)", {}, Input{other, R"(\\?\C:\w\out.txt)"}},
      {"the same final path in other letters' case", old_output, replace::input_text, {{out, old_text}},
       {"in.txt", "out.txt"}, "out.txt", R"(C:\w)", {}, Input{other, R"(\\?\C:\W\OUT.TXT)"}},
      {"a mapped drive and its UNC name", [](FakeWindowsFiles& fs) {
         fs.add_file(R"(\\srv\share\x.txt)", old_text); fs.add_link(R"(D:\x.txt)", R"(\\srv\share\x.txt)");
       }, replace::input_text, {{R"(\\srv\share\x.txt)", old_text}}, {"x.txt"}, R"(D:\x.txt)", R"(\\srv\share\)", {},
       Input{other, R"(\\?\UNC\srv\share\x.txt)"}},
      {"another file, another path", old_output, "", {{out, new_text}}, {"in.txt", "out.txt"}, "out.txt", R"(C:\w)", {},
       Input{other, R"(\\?\C:\w\out2.txt)"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// The new file has the replaced one's permissions and Hidden, System and not-indexed
// attributes from its creation (a private file is never readable by others on the way),
// and as they are when it is replaced.
TEST(ReplaceWindows, ProtectionsAreTheOnesOfTheMoment) {
  constexpr std::uint32_t hidden_system =
      replace_windows::hidden_attribute | replace_windows::system_attribute;
  struct Case {
    const char* what;
    std::function<void(FakeWindowsFiles&)> setup;
    std::string security;
    std::uint32_t attributes;
  } cases[] = {
      {"kept", [](FakeWindowsFiles&) {}, "D:(A;;FA;;;OW)", hidden_system},
      {"changed during the conversion",
       [](FakeWindowsFiles& fs) {
         fs.before("write",
                   [](FakeWindowsFiles& f) { f.set_protections(out, 0x20, "D:(A;;FR;;;WD)"); });
       },
       "D:(A;;FR;;;WD)", 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeWindowsFiles fs;
    fs.add_file(R"(C:\w\in.txt)", "\x80");
    fs.add_file(out, old_text, hidden_system | 0x20, "D:(A;;FA;;;OW)");
    std::optional<std::string> while_written;
    fs.before("write", [&](FakeWindowsFiles& f) { while_written = f.security(temp); });
    c.setup(fs);
    EXPECT_EQ(run(fs, "out.txt"), "");
    EXPECT_EQ(while_written, "D:(A;;FA;;;OW)") << "the old file's permissions from the creation";
    EXPECT_EQ(fs.security(out), c.security);
    EXPECT_EQ(fs.attributes(out), c.attributes);
  }
}

// The output is replaced only while it is still what was examined at the start: whatever
// another program puts at its name meanwhile is left as it is, and nothing of this run's is
// left; the old file is removed only while it is still under the backup name.
TEST(ReplaceWindows, WhatChangesDuringTheRunIsRespected) {
  // clang-format off
  const Row rows[] = {
      {"a file made at a new output's name", [](FakeWindowsFiles& fs) {
         fs.before("move", [](FakeWindowsFiles& f) { f.add_file(out, "SECRET\n"); });
       }, created, {{out, "SECRET\n"}}},
      {"the output replaced before its permissions are read", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("open_entry protections", another_at_out);
       }, changed, {{out, "another\n"}}},
      {"the output removed", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("open_entry protections", [](FakeWindowsFiles& f) { f.remove_entry(out); });
       }, changed, {{out, std::nullopt}}, {"in.txt"}},
      {"the file displaced is not the one examined: it is put back", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", another_at_out);
       }, changed, {{out, "another\n"}}},
      {"the file displaced is not the one examined, and a third takes the name", [](FakeWindowsFiles& fs) {
         old_output(fs);
         fs.before("replace", another_at_out);
         fs.before("identify", [](FakeWindowsFiles& f) { f.add_file(out, "a third\n"); }, 2);
       }, "a file put there during the run is left as " + backup, {{out, "a third\n"}, {backup, "another\n"}},
       {"in.txt", "out.txt", ".kirdeco-000002"}},
      {"the backup name holding another file before its removal", [](FakeWindowsFiles& fs) {
         old_output(fs);
         fs.before("open_entry removal", [](FakeWindowsFiles& f) {
           f.rename_entry(backup, R"(C:\w\old-moved)"); f.add_file(backup, "not the old file\n");
         });
       }, "", {{out, new_text}, {backup, "not the old file\n"}, {R"(C:\w\old-moved)", old_text}},
       {"in.txt", "out.txt", ".kirdeco-000002", "old-moved"}},
      {"the new file's name taken by another file before a failure", [](FakeWindowsFiles& fs) {
         old_output(fs);
         fs.deletes_on_close = false;
         fs.before("flush", [](FakeWindowsFiles& f) { f.remove_entry(temp); f.add_file(temp, "not ours\n"); });
         fs.fail("flush", 1117);
       }, "error 1117", {{out, old_text}, {temp, "not ours\n"}}, {"in.txt", "out.txt", ".kirdeco-000001"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// ReplaceFileW's documented failures, each leaving one complete copy at the output's name
// or under a name the message gives.
TEST(ReplaceWindows, AFailedReplacementKeepsOneWholeCopy) {
  using replace_windows::unable_to_move_replacement;
  using replace_windows::unable_to_move_replacement_2;
  using replace_windows::unable_to_remove_replaced;
  // clang-format off
  const Row rows[] = {
      {"1175: nothing moved", [](FakeWindowsFiles& fs) { old_output(fs); fs.fail("replace", unable_to_remove_replaced); },
       "cannot put the new file in its place: error 1175", {{out, old_text}}},
      {"1175, the output removed meanwhile", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", [](FakeWindowsFiles& f) { f.remove_entry(out); });
         fs.fail("replace", unable_to_remove_replaced);
       }, changed, {{out, std::nullopt}}, {"in.txt"}},
      {"1176, the old file kept: nothing moved", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.fail("replace", unable_to_move_replacement);
       }, "cannot put the new file in its place: error 1176", {{out, old_text}}},
      {"1176, the old file gone: the new one kept", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", [](FakeWindowsFiles& f) { f.remove_entry(out); });
         fs.fail("replace", unable_to_move_replacement);
       }, "the new output is left as " + temp + ": error 1176", {{temp, new_text}}, {"in.txt", ".kirdeco-000001"}},
      {"1177, the old file under the backup name: the new one moved in", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", [](FakeWindowsFiles& f) { f.rename_entry(out, backup); });
         fs.fail("replace", unable_to_move_replacement_2);
       }, "", {{out, new_text}}},
      {"1177, the old file under the backup name, the new one cannot be moved", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", [](FakeWindowsFiles& f) { f.rename_entry(out, backup); });
         fs.fail("replace", unable_to_move_replacement_2);
         fs.fail("move", replace_windows::access_denied);
       }, "the new output is left as " + temp + " and the old one as " + backup + ": error 5",
       {{temp, new_text}, {backup, old_text}}, {"in.txt", ".kirdeco-000001", ".kirdeco-000002"}},
      {"1177, the old file elsewhere", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.before("replace", [](FakeWindowsFiles& f) { f.rename_entry(out, out + ".moved"); });
         fs.fail("replace", unable_to_move_replacement_2);
       }, "the new output is left as " + temp + ": error 1177", {{temp, new_text}, {out + ".moved", old_text}},
       {"in.txt", ".kirdeco-000001", "out.txt.moved"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// A failure once the new file has the output's name says so, and what may be left.
TEST(ReplaceWindows, AFailureAfterTheReplacementSaysWhatIsLeft) {
  const std::string left = "the new output is in place; the old one may be left as " + backup;
  // clang-format off
  const Row rows[] = {
      {"the backup cannot be looked at", [](FakeWindowsFiles& fs) { old_output(fs); fs.fail("identify", 1117); },
       left + ": error 1117", {{out, new_text}, {backup, old_text}}, {"in.txt", "out.txt", ".kirdeco-000002"}},
      {"the backup cannot be opened", [](FakeWindowsFiles& fs) { old_output(fs); fs.fail("open_entry removal", 5); },
       left + ": error 5", {{out, new_text}, {backup, old_text}}, {"in.txt", "out.txt", ".kirdeco-000002"}},
      {"the backup cannot be deleted", [](FakeWindowsFiles& fs) {
         old_output(fs); fs.fail("delete_on_close", 5, 2); fs.fail("remove", 5);
       },
       left + ": error 5", {{out, new_text}, {backup, old_text}}, {"in.txt", "out.txt", ".kirdeco-000002"}},
      {"the directory cannot be flushed", [](FakeWindowsFiles& fs) { old_output(fs); fs.fail("flush_directory", 5); },
       std::string(replace::not_durable_text) + ": error 5", {{out, new_text}}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// The new file is deleted with its handle while it is written; only where the file system
// cannot, and from the moment its handle is closed, is its name kept for Ctrl-C, which waits
// while the name is given up.
TEST(ReplaceWindows, TheNewFileIsRemovedWhateverEndsTheRun) {
  for (const bool deletes : {true, false}) {
    SCOPED_TRACE(deletes ? "deleted on closing" : "no deletion on closing");
    FakeWindowsFiles fs;
    fs.add_file(R"(C:\w\in.txt)", "\x80");
    old_output(fs);
    fs.deletes_on_close = deletes;
    std::optional<std::string> while_written, while_replaced;
    bool held = false;
    fs.before("write", [&](FakeWindowsFiles& f) { while_written = f.pending(); });
    fs.before("replace", [&](FakeWindowsFiles& f) {
      while_replaced = f.pending();
      held = f.interrupts_held();
    });
    EXPECT_EQ(run(fs, "out.txt"), "");
    EXPECT_EQ(while_written, deletes ? std::nullopt : std::optional(pending));
    EXPECT_EQ(while_replaced, pending);
    EXPECT_TRUE(held);
    EXPECT_EQ(fs.pending(), std::nullopt);
  }
  {
    SCOPED_TRACE("a failed write where the file system cannot delete on closing");
    FakeWindowsFiles fs;
    fs.add_file(R"(C:\w\in.txt)", "\x80");
    fs.deletes_on_close = false;
    fs.fail("write", replace_windows::disk_full);
    EXPECT_EQ(run(fs, "out.txt"), "error 112");
    EXPECT_EQ(fs.names(R"(C:\w)"), (std::set<std::string>{"in.txt"}));
    EXPECT_EQ(fs.pending(), std::nullopt);
  }
}

// The order that makes a replacement safe: the protections before the data are flushed,
// the data on the disk before the name changes, Ctrl-C held while it changes, the
// directory after it.
TEST(ReplaceWindows, StepsComeInTheirOrder) {
  FakeWindowsFiles fs;
  fs.add_file(R"(C:\w\in.txt)", "\x80");
  old_output(fs);
  ASSERT_EQ(run(fs, "out.txt"), "");
  const std::vector<std::string> order = {"open_to_write",   "security_of",
                                          "create",          "delete_on_close",
                                          "write",           "open_entry protections",
                                          "set_security",    "set_attributes",
                                          "flush",           "hold_interrupts",
                                          "set_pending",     "keep_on_close",
                                          "close",           "replace",
                                          "identify",        "open_entry removal",
                                          "delete_on_close", "release_interrupts",
                                          "flush_directory"};
  EXPECT_TRUE(test::in_order(fs.calls, order));
}

// Every call that fails, from any step on: that call every time from its nth on, or every
// call from the nth on, as on a disk that dies. Before the output's name changes the run
// fails with everything as it was; after it, the message says the new output is in place;
// any file left is named.
TEST(ReplaceWindows, AFailureAtAnyStepLosesNothing) {
  struct Way {
    const char* what;
    bool existing, deletes;
  } ways[] = {
      {"new output", false, true},
      {"existing output", true, true},
      {"new output, no deletion on closing", false, false},
      {"existing output, no deletion on closing", true, false},
  };
  constexpr replace_windows::Error dying = 1117;  // ERROR_IO_DEVICE
  for (const Way& way : ways) {
    const auto fresh = [&] {
      FakeWindowsFiles fs;
      fs.add_file(R"(C:\w\in.txt)", "\x80");
      if (way.existing) old_output(fs);
      fs.deletes_on_close = way.deletes;
      return fs;
    };
    FakeWindowsFiles probe = fresh();
    ASSERT_EQ(run(probe, "out.txt"), "") << way.what;
    const auto verify = [&](FakeWindowsFiles& fs, const std::string& err) {
      if (err.empty() || err.find("in place") != std::string::npos) {
        EXPECT_EQ(fs.read(out), new_text) << err;
      } else {
        EXPECT_EQ(fs.read(out), way.existing ? std::optional(old_text) : std::nullopt) << err;
      }
      for (const std::string& name : fs.names(R"(C:\w)"))
        if (name != "in.txt" && name != "out.txt") {
          EXPECT_NE(err.find(name), std::string::npos) << name << " left, and " << err;
        }
      EXPECT_EQ(fs.open_handles(), 0u);
      EXPECT_FALSE(fs.interrupts_held());
    };
    std::map<std::string, int> seen;
    int nth_call = 0;
    for (const std::string& call : probe.calls) {
      if (call.starts_with("set_pending") || call.ends_with("_interrupts")) continue;
      const int nth = ++seen[call];
      {
        SCOPED_TRACE(std::string(way.what) + ": call " + std::to_string(nth) + " of " + call +
                     " fails");
        FakeWindowsFiles fs = fresh();
        fs.fail(call, dying, nth);
        verify(fs, run(fs, "out.txt"));
      }
      {
        SCOPED_TRACE(std::string(way.what) + ": every call from the " + std::to_string(++nth_call) +
                     "th fails");
        FakeWindowsFiles fs = fresh();
        fs.fail_every(dying, nth_call);
        verify(fs, run(fs, "out.txt"));
      }
    }
  }
}

}  // namespace
