// The replacement's rules, each a row run in process on a file system in memory that acts
// between any two of its calls: what is opened is what was examined, links are followed
// as the system follows them, nothing that is not the run's own is removed, the typed name
// holds the result, the protections are the replaced file's as they are when it is
// replaced, and a signal or a failure at any step leaves everything as it was.

#include "replace/posix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "call_order.h"
#include "fake_files.h"

namespace {

using test::FakeFiles;

const std::string old_text = "the old output\r\n";
const std::string new_text = "\xc0\r\n";
const std::string changed = replace::changed_text;
const std::string created = replace::created_text;

struct Ran {
  std::string err;  // the message after "kirdeco: <name>: ", empty where it succeeded
  int signal = 0;
  bool wrote = false;  // the conversion was reached
  std::vector<std::string> told;  // the lines said while the run went on
};

// One run as the program makes it: examined, filled and put in place, stopping at the first
// failure, after which what a sudden end removes is removed too.
Ran run(FakeFiles& fs, const std::string& typed, const std::string& text = new_text,
        std::optional<replace::Status> input = {},
        std::optional<replace::Status> standard_input = {}) {
  if (!input) input = fs.status("/w/in");
  Ran r;
  replace::Output out(fs, typed, *input, standard_input, [&](const replace::Failure& f) {
    r.told.push_back(replace::describe(f, std::strerror(f.error)));
  });
  replace::Failed f = out.open();
  if (!f) f = out.reserve(text.size() * 2);
  if (!f) {
    r.wrote = true;
    f = out.write(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  if (!f) f = out.commit();
  if (f) {
    r.err = replace::describe(*f, std::strerror(f->error));
    r.signal = f->signal;
    fs.remove_pending();
  }
  return r;
}

struct Row {
  const char* what;
  std::function<void(FakeFiles&)> setup;
  std::string err = {};  // empty: success
  std::vector<std::pair<std::string, std::optional<std::string>>> after = {};
  std::set<std::string> names = {"in", "out"};  // what /w holds afterwards
  std::string typed = "out";
  bool root = false;
  std::vector<std::string> told = {};
};

void check(const Row& row) {
  SCOPED_TRACE(row.what);
  FakeFiles fs(row.root);
  fs.add_file("/w/in", "\x80");
  row.setup(fs);
  const Ran r = run(fs, row.typed);
  EXPECT_EQ(r.err, row.err);
  EXPECT_EQ(r.told, row.told);
  for (const auto& [path, content] : row.after) EXPECT_EQ(fs.read(path), content) << path;
  EXPECT_EQ(fs.names("/w"), row.names);
}

void old_output(FakeFiles& fs) { fs.add_file("/w/out", old_text); }

// The other file a second program puts at the output's name.
void another_at_out(FakeFiles& fs) {
  fs.add_file("/w/other", "another\n");
  fs.rename_entry("/w/other", "/w/out");
}

TEST(Replace, NewAndReplacedOutputs) {
  // clang-format off
  const Row rows[] = {
      {"a new output", [](FakeFiles&) {}, "", {{"/w/out", new_text}}},
      {"an existing output", old_output, "", {{"/w/out", new_text}}},
      {"a new output where the file system has no unnamed files", [](FakeFiles& fs) { fs.unnamed_files = false; },
       "", {{"/w/out", new_text}}},
      {"an existing output, no renames that swap", [](FakeFiles& fs) { old_output(fs); fs.rename_flags = false; },
       "", {{"/w/out", new_text}}},
      {"a new output, no renames that refuse to replace", [](FakeFiles& fs) { fs.rename_flags = false; },
       "", {{"/w/out", new_text}}},
      {"the input", [](FakeFiles&) {}, "is the input file", {{"/w/in", "\x80"}}, {"in"}, "in"},
      {"the input through a link", [](FakeFiles& fs) { fs.add_link("/w/out", "in"); }, "is the input file",
       {{"/w/in", "\x80"}}},
      {"a directory", [](FakeFiles& fs) { fs.add_directory("/w/out"); }, "Is a directory"},
      {"in a missing directory", [](FakeFiles&) {}, "No such file or directory", {}, {"in"}, "nodir/out"},
      {"a device is written directly", [](FakeFiles& fs) { fs.add_device("/w/out"); }, ""},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// What is opened is what was examined: a link that moves between the two never leads the
// program to truncate or write another file.
TEST(Replace, ADeviceIsOpenedAsItWasExamined) {
  // clang-format off
  const Row rows[] = {
      {"a link flipped from a device to the input", [](FakeFiles& fs) {
         fs.add_device("/w/null");
         fs.add_link("/w/out", "null");
         fs.before("open_device", [](FakeFiles& f) { f.remove_entry("/w/out"); f.add_link("/w/out", "in"); });
       }, changed, {{"/w/in", "\x80"}}, {"in", "out", "null"}},
      {"a device replaced by a file of the same name", [](FakeFiles& fs) {
         fs.add_device("/w/out");
         fs.before("open_device", [](FakeFiles& f) { f.add_file("/w/out", "precious\n"); });
       }, changed, {{"/w/out", "precious\n"}}},
      {"a device whose close fails", [](FakeFiles& fs) {
         fs.add_device("/w/out"); fs.fail("close", EIO);
       }, "Input/output error"},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

TEST(Replace, TheInputAndStandardInputAreRefusedWhereverTheyAreReached) {
  {
    SCOPED_TRACE("the input through another mount of the same files");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text);
    replace::Status input = *fs.status("/w/out");
    input.id.volume = 2;  // the same inode, size and time, on another device number
    EXPECT_EQ(run(fs, "out", new_text, input).err, "is the input file");
    EXPECT_EQ(fs.read("/w/out"), old_text);
  }
  // On a medium that ignores case through FUSE, each spelling of a name has an identity of
  // its own.
  struct Spelling {
    const char* what;
    std::string input, listed, typed;
    bool refused;
  } spellings[] = {
      {"the input typed in capitals", "/w/doc.txt", "/w/doc.txt", "DOC.TXT", true},
      {"in Cyrillic capitals", "/w/\xd0\xb4\xd0\xbe\xd0\xba.txt", "/w/\xd0\xb4\xd0\xbe\xd0\xba.txt",
       "\xd0\x94\xd0\x9e\xd0\x9a.txt", true},
      {"with \xd0\x81 for \xd1\x91", "/w/\xd1\x91.txt", "/w/\xd1\x91.txt", "\xd0\x81.txt", true},
      {"another file typed in capitals", "/w/in", "/w/other.txt", "OTHER.TXT", false},
  };
  for (const Spelling& c : spellings) {
    SCOPED_TRACE(c.what);
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    if (c.input != "/w/in") fs.add_file(c.input, "\x80");
    if (c.listed != c.input) fs.add_file(c.listed, old_text);
    fs.add_file("/w/" + c.typed, *fs.read(c.listed));  // the same entry, another identity
    fs.spelled_otherwise("/w/" + c.typed);
    EXPECT_EQ(run(fs, c.typed, new_text, fs.status(c.input)).err, c.refused ? "is the input file" : "");
    EXPECT_EQ(fs.read(c.input), "\x80");
  }
  {
    SCOPED_TRACE("standard input, as /dev/stdin names it");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_device("/w/pipe");
    EXPECT_EQ(run(fs, "pipe", new_text, {}, fs.status("/w/pipe")).err, "is the standard input");
  }
}

struct SeenCase {
  const char* what;
  replace::Seen file;
  bool input;
};

// The rule itself, which both sequences and the refusal of standard output share: another
// way to the input is the input, a file that only looks like it from one side is not.
TEST(Replace, TheInputIsToldByOneRule) {
  const replace::Seen input{{1, 7}, true, 5, 100, ""};
  const replace::Seen windows_input{{9, 7}, false, 0, 0, "\\\\?\\C:\\w\\in.txt"};
  const SeenCase cases[] = {
      {"the same identity", {{1, 7}, true, 5, 100, ""}, true},
      {"the same identity, not a regular file", {{1, 7}, false, 0, 0, ""}, true},
      {"another mount: another volume, the same index, size and time",
       {{2, 7}, true, 5, 100, ""},
       true},
      {"another volume, another size", {{2, 7}, true, 6, 100, ""}, false},
      {"another volume, another time", {{2, 7}, true, 5, 101, ""}, false},
      {"another volume, not a regular file", {{2, 7}, false, 5, 100, ""}, false},
      {"another index", {{1, 8}, true, 5, 100, ""}, false},
      {"neither has a final path", {{3, 3}, false, 0, 0, ""}, false},
  };
  for (const SeenCase& c : cases) EXPECT_EQ(replace::is_input(c.file, input), c.input) << c.what;
  const SeenCase windows_cases[] = {
      {"the same final path", {{8, 1}, false, 0, 0, "\\\\?\\C:\\w\\in.txt"}, true},
      {"the same final path in other letters' case",
       {{8, 1}, false, 0, 0, "\\\\?\\c:\\W\\IN.TXT"},
       true},
      {"another final path", {{8, 1}, false, 0, 0, "\\\\?\\C:\\w\\in.txt2"}, false},
      {"no final path", {{8, 1}, false, 0, 0, ""}, false},
  };
  for (const SeenCase& c : windows_cases)
    EXPECT_EQ(replace::is_input(c.file, windows_input), c.input) << c.what;
}

// Links are followed as the system follows them, from the directory they are in; in a
// sticky directory that anyone may write (such as /tmp), only a link of the runner's or the
// directory owner's is followed, so that no other user can lead root to a file of theirs.
TEST(Replace, LinksAreFollowedAsTheSystemFollowsThem) {
  const auto sticky_as = [](FakeFiles& fs, std::uint32_t mode) {
    fs.add_directory("/tmp", mode, 0);
    fs.add_directory("/home", 0755, 0);
  };
  const auto sticky = [&](FakeFiles& fs) { sticky_as(fs, 01777); };
  // l0 -> l1 -> ... -> doc, n links in all.
  const auto chain = [](FakeFiles& fs, int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i) names.push_back(std::string(1, 'l').append(std::to_string(i)));
    names.push_back("doc");
    for (int i = 0; i < n; ++i) fs.add_link("/w/" + names[i], names[i + 1]);
    fs.add_file("/w/doc", old_text);
  };
  // clang-format off
  const Row rows[] = {
      {"a link to a file in a subdirectory", [](FakeFiles& fs) {
         fs.add_directory("/w/sub"); fs.add_file("/w/sub/target", old_text); fs.add_link("/w/out", "sub/target");
       }, "", {{"/w/sub/target", new_text}}, {"in", "out", "sub"}},
      {"a relative link in another directory, taken from that directory", [](FakeFiles& fs) {
         fs.add_directory("/w/d"); fs.add_file("/w/d/target", old_text); fs.add_file("/w/target", "not this one\n");
         fs.add_link("/w/d/link", "target");
       }, "", {{"/w/d/target", new_text}, {"/w/target", "not this one\n"}}, {"in", "d", "target"}, "d/link"},
      {"a dangling link: its target is made", [](FakeFiles& fs) {
         fs.add_directory("/w/sub"); fs.add_link("/w/out", "sub/target");
       }, "", {{"/w/sub/target", new_text}}, {"in", "out", "sub"}},
      {"root, another user's dangling link in a sticky directory", [&](FakeFiles& fs) {
         sticky(fs); fs.add_link("/tmp/out", "/home/made-by-root", 2000);
       }, "Permission denied", {{"/home/made-by-root", std::nullopt}}, {"in"}, "/tmp/out", true},
      {"root, another user's link to a file in a sticky directory", [&](FakeFiles& fs) {
         sticky(fs); fs.add_file("/home/passwd", "root:x:0:0\n", 0644, 0); fs.add_link("/tmp/out", "/home/passwd", 2000);
       }, "Permission denied", {{"/home/passwd", "root:x:0:0\n"}}, {"in"}, "/tmp/out", true},
      {"root, a link of the sticky directory's owner", [&](FakeFiles& fs) {
         sticky(fs); fs.add_file("/home/doc", old_text, 0644, 0); fs.add_link("/tmp/out", "/home/doc", 0);
       }, "", {{"/home/doc", new_text}}, {"in"}, "/tmp/out", true},
      {"root, another user's link put at the name just after it was examined", [&](FakeFiles& fs) {
         sticky(fs);
         fs.before("status_of_entry", [](FakeFiles& f) { f.add_link("/tmp/out", "/home/made-by-root", 2000); });
       }, "Permission denied", {{"/home/made-by-root", std::nullopt}}, {"in"}, "/tmp/out", true},
      {"root, another user's link put at the name during the run", [&](FakeFiles& fs) {
         sticky(fs); fs.add_file("/home/doc", old_text, 0644, 0); fs.add_link("/tmp/out", "/home/doc", 0);
         fs.before("flush", [](FakeFiles& f) { f.add_link("/tmp/out", "/home/doc", 2000); });
       }, "Permission denied", {{"/home/doc", old_text}}, {"in"}, "/tmp/out", true},
      {"root, another user's link put just after it was examined, in a sticky directory that others may write but not read", [&](FakeFiles& fs) {
         sticky_as(fs, 01733);
         fs.before("status_of_entry", [](FakeFiles& f) { f.add_link("/tmp/out", "/home/made-by-root", 2000); });
       }, "Permission denied", {{"/home/made-by-root", std::nullopt}}, {"in"}, "/tmp/out", true},
      {"the same in a sticky directory that its group may not write", [&](FakeFiles& fs) {
         sticky_as(fs, 01753);
         fs.before("status_of_entry", [](FakeFiles& f) { f.add_link("/tmp/out", "/home/made-by-root", 2000); });
       }, "Permission denied", {{"/home/made-by-root", std::nullopt}}, {"in"}, "/tmp/out", true},
      {"root, another user's link in a sticky directory that only its group may write", [&](FakeFiles& fs) {
         sticky_as(fs, 01775); fs.add_file("/home/doc", old_text, 0644, 0); fs.add_link("/tmp/out", "/home/doc", 2000);
       }, "", {{"/home/doc", new_text}}, {"in"}, "/tmp/out", true},
      {"a user, their own link in a sticky directory", [&](FakeFiles& fs) {
         sticky(fs); fs.add_link("/tmp/out", "/w/doc");
       }, "", {{"/w/doc", new_text}}, {"in", "doc"}, "/tmp/out"},
      {"a chain of 40 links, as the system follows", [&](FakeFiles& fs) { chain(fs, 40); },
       "", {{"/w/doc", new_text}}, {}, "l0"},
      {"a chain of 41 links", [&](FakeFiles& fs) { chain(fs, 41); },
       "Too many levels of symbolic links", {{"/w/doc", old_text}}, {}, "l0"},
  };
  // clang-format on
  for (const Row& row : rows) {
    Row r = row;
    if (r.names.empty()) {  // the chains: every link and the file stay
      FakeFiles probe;
      probe.add_file("/w/in", "");
      r.setup(probe);
      r.names = probe.names("/w");
    }
    check(r);
  }
}

TEST(Replace, ALinkTargetIsTakenAsItIs) {
  FakeFiles fs;
  fs.add_file("/w/in", "\x80");
  const std::string target(200, 't');
  fs.add_link("/w/out", target);
  replace::Output out(fs, "out", *fs.status("/w/in"), std::nullopt, [](const replace::Failure&) {});
  ASSERT_FALSE(out.open());
  EXPECT_EQ(out.target(), target);  // no "./" in front, which could make it too long
}

// The output is replaced only while it is still what was examined at the start, at the name
// as typed: whatever another program or run puts there meanwhile is left as it is, and
// nothing of this run's is left.
TEST(Replace, WhatChangesDuringTheRunIsRespected) {
  // clang-format off
  const Row rows[] = {
      {"a file made at a new output's name", [](FakeFiles& fs) {
         fs.before("rename no_replace", [](FakeFiles& f) { f.add_file("/w/out", "SECRET\n", 0600); });
       }, created, {{"/w/out", "SECRET\n"}}},
      {"a file made at a new output's name, no renames that refuse", [](FakeFiles& fs) {
         fs.rename_flags = false;
         fs.before("rename no_replace", [](FakeFiles& f) { f.add_file("/w/out", "SECRET\n", 0600); });
       }, created, {{"/w/out", "SECRET\n"}}},
      {"the output replaced by another file as it is swapped", [](FakeFiles& fs) {
         old_output(fs); fs.before("rename exchange", another_at_out);
       }, changed, {{"/w/out", "another\n"}}},
      {"the output replaced by another file, no renames that swap", [](FakeFiles& fs) {
         old_output(fs); fs.rename_flags = false; fs.before("flush", another_at_out);
       }, changed, {{"/w/out", "another\n"}}},
      {"the output removed", [](FakeFiles& fs) {
         old_output(fs); fs.before("flush", [](FakeFiles& f) { f.remove_entry("/w/out"); });
       }, changed, {{"/w/out", std::nullopt}}, {"in"}},
      {"the output made a link", [](FakeFiles& fs) {
         old_output(fs); fs.before("flush", [](FakeFiles& f) { f.remove_entry("/w/out"); f.add_link("/w/out", "elsewhere"); });
       }, changed, {{"/w/elsewhere", std::nullopt}}},
      {"the output replaced before the run takes its turn", [](FakeFiles& fs) {
         old_output(fs); fs.before("open_replaced", another_at_out);
       }, changed, {{"/w/out", "another\n"}}},
      {"a link re-pointed during the run", [](FakeFiles& fs) {
         fs.add_file("/w/a", "file a\n"); fs.add_file("/w/b", "file b\n"); fs.add_link("/w/out", "a");
         fs.before("flush", [](FakeFiles& f) { f.remove_entry("/w/out"); f.add_link("/w/out", "b"); });
       }, changed, {{"/w/a", "file a\n"}, {"/w/b", "file b\n"}}, {"in", "out", "a", "b"}},
      {"a link replaced by a file during the run", [](FakeFiles& fs) {
         fs.add_file("/w/a", "file a\n"); fs.add_link("/w/out", "a");
         fs.before("flush", [](FakeFiles& f) { f.remove_entry("/w/out"); f.add_file("/w/out", "a file now\n"); });
       }, changed, {{"/w/a", "file a\n"}, {"/w/out", "a file now\n"}}, {"in", "out", "a"}},
      {"a dangling link re-pointed during the run", [](FakeFiles& fs) {
         fs.add_link("/w/out", "a");
         fs.before("flush", [](FakeFiles& f) { f.remove_entry("/w/out"); f.add_link("/w/out", "b"); });
       }, changed, {{"/w/a", std::nullopt}, {"/w/b", std::nullopt}}},
      {"the temporary name taken by another file before a failure", [](FakeFiles& fs) {
         old_output(fs); fs.unnamed_files = false;
         fs.before("flush", [](FakeFiles& f) { f.add_file("/w/x", "not ours\n"); f.rename_entry("/w/x", "/w/.kirdeco-000001"); });
         fs.fail("flush", EIO);
       }, "Input/output error", {{"/w/out", old_text}, {"/w/.kirdeco-000001", "not ours\n"}}, {"in", "out", ".kirdeco-000001"}},
      {"a new output's temporary name taken by another file as the output gets its second name", [](FakeFiles& fs) {
         fs.rename_flags = false;
         fs.before("rename no_replace", [](FakeFiles& f) {
           f.remove_entry("/w/.kirdeco-000001"); f.add_file("/w/.kirdeco-000001", "not ours\n");
         });
       }, "", {{"/w/out", new_text}, {"/w/.kirdeco-000001", "not ours\n"}}, {"in", "out", ".kirdeco-000001"}},
      {"another file opened as the one replaced, the old one put back before the check", [](FakeFiles& fs) {
         old_output(fs);
         fs.before("open_replaced", [](FakeFiles& f) {
           f.rename_entry("/w/out", "/w/saved"); another_at_out(f);
           f.before("lock_replaced", [](FakeFiles& g) {
             g.rename_entry("/w/out", "/w/other"); g.rename_entry("/w/saved", "/w/out");
           });
         });
       }, changed, {{"/w/out", old_text}, {"/w/other", "another\n"}}, {"in", "out", "other"}},
      {"the protections put on again after the swap fail, with another file at the name", [](FakeFiles& fs) {
         old_output(fs);
         fs.before("rename exchange", [](FakeFiles& f) { f.chmod("/w/out", 0640); });
         fs.before("set_mode", another_at_out, 2);
         fs.fail("set_mode", EIO, 2);
       }, "the new output may be in place, and the file it replaced left as .kirdeco-000001 in its directory /w: "
          "Input/output error", {{"/w/out", "another\n"}, {"/w/.kirdeco-000001", old_text}}, {"in", "out", ".kirdeco-000001"}},
      {"the output's directory renamed and made again", [](FakeFiles& fs) {
         fs.add_directory("/w/d"); fs.add_file("/w/d/out", old_text);
         fs.before("flush", [](FakeFiles& f) {
           f.rename_entry("/w/d", "/w/d.old"); f.add_directory("/w/d"); f.add_file("/w/d/out", "new d\n");
         });
       }, changed, {{"/w/d/out", "new d\n"}, {"/w/d.old/out", old_text}}, {"in", "d", "d.old"}, "d/out"},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// Media that keep no owners or modes, or have neither hard links nor a rename that refuses
// to replace (FAT and exFAT through FUSE): the output is still replaced or made, with no
// right gained and never over a file put at its name, outside the one moment before the
// rename over the claim.
TEST(Replace, MediaWithoutOwnersOrLinks) {
  const auto no_owners = [](FakeFiles& fs) {
    fs.owners = false;
    fs.unnamed_files = false;
  };
  const auto no_links = [](FakeFiles& fs) {
    fs.hard_links = false;
    fs.rename_flags = false;
    fs.unnamed_files = false;
  };
  // clang-format off
  const Row rows[] = {
      {"no owners: the runner's file", [&](FakeFiles& fs) { no_owners(fs); fs.add_file("/w/out", old_text, 0600); },
       "", {{"/w/out", new_text}}},
      {"no owners, and the medium gives the new file more than the old one had", [&](FakeFiles& fs) {
         no_owners(fs); fs.add_file("/w/out", old_text, 0600);
         fs.before("set_mode", [](FakeFiles& f) { f.chmod("/w/.kirdeco-000001", 0644); });
       }, "cannot give the new file the permissions of the old one: Function not implemented", {{"/w/out", old_text}}},
      {"no links: a new output", no_links, "", {{"/w/out", new_text}}},
      {"no links: an existing output", [&](FakeFiles& fs) { no_links(fs); old_output(fs); }, "", {{"/w/out", new_text}}},
      {"no links: a file made at the name before the claim", [&](FakeFiles& fs) {
         no_links(fs);
         fs.before("create_named", [](FakeFiles& f) { f.add_file("/w/out", "SECRET\n", 0600); }, 2);
       }, created, {{"/w/out", "SECRET\n"}}},
      {"no links: the claim replaced before it is looked at", [&](FakeFiles& fs) {
         no_links(fs);
         fs.before("create_named", [](FakeFiles& f) {
           f.before("status_at", another_at_out, f.count("status_at") + 1);
         }, 2);
       }, created, {{"/w/out", "another\n"}}},
      {"no links: the rename over the claim fails", [&](FakeFiles& fs) { no_links(fs); fs.fail("rename plain", EIO); },
       "cannot put the new file in its place in its directory /w: Input/output error", {{"/w/out", std::nullopt}}, {"in"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
  SCOPED_TRACE("no owners: another user's file, its owner and group not kept");
  FakeFiles fs;
  fs.add_file("/w/in", "\x80");
  fs.owners = false;
  fs.add_file("/w/out", old_text, 0666, 2000);
  ASSERT_EQ(run(fs, "out").err, "");
  EXPECT_EQ(fs.read("/w/out"), new_text);
  EXPECT_EQ(fs.status("/w/out")->mode & ~0606u, 0u) << std::oct << fs.status("/w/out")->mode;
}

// A name its file system cannot hold is refused before the conversion, whatever is there.
TEST(Replace, NamesTheFileSystemCannotHoldAreRefusedFirst) {
  const std::string windows = "is not a name its file system can hold: none of \\ : * ? \" < > | and no dot or "
                              "blank at its end";
  const std::string dos = "is on a file system of 8.3 names only (msdos), where the new file can have no "
                          "temporary name; mount it as vfat";
  struct Case {
    const char* typed;
    replace::Names names;
    std::string err;
  } cases[] = {
      {"a:b", replace::Names::windows, windows},
      {"a?b", replace::Names::windows, windows},
      {"a\\b", replace::Names::windows, windows},
      {"doc.", replace::Names::windows, windows},
      {"doc ", replace::Names::windows, windows},
      {"a\tb", replace::Names::windows, windows},
      {"\xd0\x94\xd0\x9e\xd0\x9a.TXT", replace::Names::windows, ""},
      {".doc. txt", replace::Names::windows, ""},
      {"a:b", replace::Names::any, ""},
      {"DOC.TXT", replace::Names::dos, dos},
  };
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      SCOPED_TRACE(std::string(c.typed) + (existing ? ", existing" : ", new"));
      FakeFiles fs;
      fs.held_names = c.names;
      fs.add_file("/w/in", "\x80");
      if (existing) fs.add_file(std::string("/w/") + c.typed, old_text);
      const Ran r = run(fs, c.typed);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.wrote, c.err.empty());
      EXPECT_EQ(fs.read(std::string("/w/") + c.typed),
                c.err.empty() ? std::optional(new_text) : existing ? std::optional(old_text) : std::nullopt);
    }
  }
}

// A medium's limits (FAT32's 4 GiB a file, a full stick) found as the room is set aside,
// as it is written or as it is flushed: the system's words for the limit, the old output
// kept and nothing left, where the new file has a temporary name from the start too.
TEST(Replace, TheLimitsOfTheMediumKeepTheOldOutput) {
  for (const char* call : {"reserve", "write", "flush"})
    for (const int error : {EFBIG, ENOSPC})
      for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(std::string(call) + ": " + std::strerror(error) + (unnamed ? "" : ", named"));
        FakeFiles fs;
        fs.unnamed_files = unnamed;
        fs.add_file("/w/in", "\x80");
        old_output(fs);
        fs.fail(call, error);
        EXPECT_EQ(run(fs, "out").err, std::strerror(error));
        EXPECT_EQ(fs.read("/w/out"), old_text);
        EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out"}));
      }
}

// Network shares as their clients show them: NFS and SMB have no unnamed files and no
// renames with flags; SMB refuses a rename over a file another program holds open; a server
// that lost a file or directory gives ESTALE. Each fails as any failure before the rename:
// the old output as it was, nothing left.
TEST(Replace, NetworkShares) {
  const auto share = [](FakeFiles& fs) {
    fs.unnamed_files = false;
    fs.rename_flags = false;
  };
  // clang-format off
  const Row rows[] = {
      {"a new output", share, "", {{"/w/out", new_text}}},
      {"an existing output", [&](FakeFiles& fs) { share(fs); old_output(fs); }, "", {{"/w/out", new_text}}},
      {"SMB: the old output held open by another program", [&](FakeFiles& fs) {
         share(fs); old_output(fs); fs.fail("rename plain", EBUSY);
       }, "cannot put the new file in its place in its directory /w: Device or resource busy", {{"/w/out", old_text}}},
      {"the directory gone on the server", [&](FakeFiles& fs) {
         share(fs); old_output(fs); fs.fail("status_at", ESTALE);
       }, "Stale file handle; the new file is left as .kirdeco-000001", {{"/w/out", old_text}},
       {"in", "out", ".kirdeco-000001"}},
      {"the new file lost on the server", [&](FakeFiles& fs) {
         share(fs); old_output(fs); fs.fail("flush", ESTALE);
       }, "Stale file handle", {{"/w/out", old_text}}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// Runs that replace one output at the same moment: one puts its file in place and says so;
// every other fails and leaves nothing of its own, and never removes another's file.
TEST(Replace, AnotherRunAtTheSameMomentIsNeverUndone) {
  const auto fresh = [] {
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text);
    return fs;
  };
  {
    SCOPED_TRACE("the other run puts its file in place while this one swaps");
    FakeFiles fs = fresh();
    fs.before("rename exchange", [](FakeFiles& f) {
      // The other run's swap: its file at the name, the old one under its temporary name,
      // which it has not yet removed.
      f.add_file("/w/.other-run", "the other run's output\r\n");
      f.rename_entry("/w/out", "/w/.other-old");
      f.rename_entry("/w/.other-run", "/w/out");
    });
    EXPECT_EQ(run(fs, "out").err, changed);
    EXPECT_EQ(fs.read("/w/out"), "the other run's output\r\n");
    EXPECT_EQ(fs.read("/w/.other-old"), old_text);
    EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out", ".other-old"}));
  }
  {
    SCOPED_TRACE("a third file takes the name after the swap: ours is not swapped back over it");
    FakeFiles fs = fresh();
    fs.before("rename exchange", [](FakeFiles& f) {
      another_at_out(f);
      f.before(
          "status_at", [](FakeFiles& g) { g.add_file("/w/out", "a third\n"); },
          f.count("status_at") + 1);
    });
    EXPECT_EQ(run(fs, "out").err,
              "a file put there during the run is left as .kirdeco-000001 in its directory /w");
    EXPECT_EQ(fs.read("/w/out"), "a third\n");
    EXPECT_EQ(fs.read("/w/.kirdeco-000001"), "another\n");
  }
  for (const int runs : {2, 3, 5, 10}) {
    SCOPED_TRACE(std::to_string(runs) + " runs, each swapping while the next does");
    FakeFiles fs = fresh();
    const replace::Status input = *fs.status("/w/in");
    std::vector<std::unique_ptr<replace::Output>> outs;
    for (int i = 0; i < runs; ++i) {
      outs.push_back(std::make_unique<replace::Output>(fs, "out", input, std::nullopt,
                                                       [](const replace::Failure&) {}));
      ASSERT_FALSE(outs.back()->open());
      const std::string text = "run " + std::to_string(i) + "\r\n";
      ASSERT_FALSE(
          outs.back()->write(reinterpret_cast<const unsigned char*>(text.data()), text.size()));
    }
    // Each commit reaches its swap while the next run commits in full.
    std::vector<bool> succeeded(static_cast<std::size_t>(runs));
    std::function<void(int)> commit = [&](int i) {
      if (i + 1 < runs)
        fs.before(
            "rename exchange", [&, i](FakeFiles&) { commit(i + 1); },
            fs.count("rename exchange") + 1);
      succeeded[static_cast<std::size_t>(i)] = !outs[static_cast<std::size_t>(i)]->commit();
    };
    commit(0);
    int winners = 0;
    for (int i = 0; i < runs; ++i) {
      if (!succeeded[static_cast<std::size_t>(i)]) continue;
      ++winners;
      EXPECT_EQ(fs.read("/w/out"), "run " + std::to_string(i) + "\r\n");
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out"}));
  }
}

// The new file has the replaced file's protections as they are when it takes its place:
// read after the conversion, again after the flush if they changed, and again after the
// swap; the capability survives the cut of the reserved room.
TEST(Replace, ProtectionsAreTheOnesOfTheMoment) {
  const auto mode_of = [](const FakeFiles& fs) { return fs.status("/w/out")->mode; };
  struct Case {
    const char* what;
    std::function<void(FakeFiles&)> setup;
    std::uint32_t mode;
  } cases[] = {
      {"kept", [](FakeFiles& fs) { fs.chmod("/w/out", 0640); }, 0640},
      {"changed during the conversion",
       [](FakeFiles& fs) { fs.before("write", [](FakeFiles& f) { f.chmod("/w/out", 0600); }); },
       0600},
      {"changed during the flush",
       [](FakeFiles& fs) { fs.before("flush", [](FakeFiles& f) { f.chmod("/w/out", 0600); }); },
       0600},
      {"changed in the moment before the swap",
       [](FakeFiles& fs) {
         fs.before("rename exchange", [](FakeFiles& f) { f.chmod("/w/out", 0600); });
       },
       0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0644);
    c.setup(fs);
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(mode_of(fs), c.mode) << std::oct << mode_of(fs);
  }
  {
    SCOPED_TRACE("a file capability, and reserved room cut at the end");
    FakeFiles fs(true);
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0755);
    fs.set_attribute("/w/out", "security.capability", "cap_net_raw+ep");
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(fs.attributes("/w/out").count("security.capability"), 1u);
  }
}

// Every protection, not the mode only, as it is at the end: a change of the owner, the group,
// the ACL or an attribute made after they were first put on is put on too, and an ACL
// copied brings no right back that the narrowed mode took away.
TEST(Replace, EveryProtectionIsTheOneOfTheMoment) {
  struct Case {
    const char* what;
    std::function<void(FakeFiles&)> setup;
    std::function<void(const FakeFiles&)> expect;
  } cases[] = {
      {"an attribute set during the flush",
       [](FakeFiles& fs) {
         fs.before("flush", [](FakeFiles& f) { f.set_attribute("/w/out", "user.note", "1"); });
       },
       [](const FakeFiles& fs) { EXPECT_EQ(fs.attributes("/w/out").count("user.note"), 1u); }},
      {"an ACL set during the flush",
       [](FakeFiles& fs) {
         fs.before("flush", [](FakeFiles& f) { f.set_acl("/w/out", "u:2000:r--"); });
       },
       [](const FakeFiles& fs) { EXPECT_EQ(fs.acl("/w/out"), "u:2000:r--"); }},
      {"the owner changed in the moment before the swap",
       [](FakeFiles& fs) {
         fs.before("rename exchange", [](FakeFiles& f) { f.chown("/w/out", 1234, 1000); });
       },
       [](const FakeFiles& fs) { EXPECT_EQ(fs.status("/w/out")->owner, 1234u); }},
      {"the group changed in the moment before the swap",
       [](FakeFiles& fs) {
         fs.before("rename exchange", [](FakeFiles& f) { f.chown("/w/out", 1000, 1234); });
       },
       [](const FakeFiles& fs) { EXPECT_EQ(fs.status("/w/out")->group, 1234u); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFiles fs(true);
    fs.add_file("/w/in", "\x80");
    old_output(fs);
    c.setup(fs);
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(fs.read("/w/out"), new_text);
    c.expect(fs);
  }
  {
    SCOPED_TRACE("another user's file with an ACL, its group and others' bits narrowed");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0666, 2000);
    fs.set_acl("/w/out", "u:3000:rw-");
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(fs.acl("/w/out"), "u:3000:rw-");
    EXPECT_EQ(fs.status("/w/out")->mode, 0606u) << std::oct << fs.status("/w/out")->mode;
  }
}

// Room that the disk has not (no space, a quota, a file larger than the file system takes)
// fails the run before a byte is converted, leaving nothing; a file system that cannot set
// room aside lets the file grow as it is written.
TEST(Replace, AReservationRefusedForWantOfRoomFailsAtOnce) {
  struct Case {
    int error;
    bool fails;
  } cases[] = {{ENOSPC, true}, {EFBIG, true}, {EDQUOT, true}, {EOPNOTSUPP, false}, {EINVAL, false}};
  for (const bool existing : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(std::strerror(c.error)) + (existing ? ", existing output" : ""));
      FakeFiles fs;
      fs.add_file("/w/in", "\x80");
      if (existing) old_output(fs);
      fs.fail("reserve", c.error);
      const Ran r = run(fs, "out");
      EXPECT_EQ(r.err, c.fails ? std::strerror(c.error) : "");
      EXPECT_EQ(r.wrote, !c.fails);
      EXPECT_EQ(fs.read("/w/out"), c.fails ? (existing ? std::optional(old_text) : std::nullopt)
                                           : std::optional(new_text));
      EXPECT_EQ(fs.names("/w").size(), c.fails && !existing ? 1u : 2u);
    }
  }
}

TEST(Replace, TheOwnerIsKeptOrTheRunFails) {
  {
    SCOPED_TRACE("root keeps a user's file theirs");
    FakeFiles fs(true);
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0644, 1234);
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(fs.status("/w/out")->owner, 1234u);
  }
  {
    SCOPED_TRACE("an owner that cannot be kept for another reason than permission");
    FakeFiles fs(true);
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0604, 1234);
    fs.fail("set_owner", EDQUOT);
    EXPECT_EQ(run(fs, "out").err,
              "cannot give the new file the owner of the old one: Disk quota exceeded");
    EXPECT_EQ(fs.read("/w/out"), old_text);
    EXPECT_EQ(fs.status("/w/out")->owner, 1234u);
    EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out"}));
  }
  {
    SCOPED_TRACE("a user replacing another's file: no one gains a right");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    fs.add_file("/w/out", old_text, 0666, 2000);
    EXPECT_EQ(run(fs, "out").err, "");
    EXPECT_EQ(fs.status("/w/out")->mode, 0606u) << std::oct << fs.status("/w/out")->mode;
  }
  {
    SCOPED_TRACE("what copies the ACL cannot be loaded: the run fails, the program goes on");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    old_output(fs);
    fs.fail("load_copiers", ELIBACC);
    EXPECT_EQ(run(fs, "out").err, "cannot load libcopy.so: error " + std::to_string(ELIBACC));
    EXPECT_EQ(fs.read("/w/out"), old_text);
    EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out"}));
  }
}

TEST(Replace, AReadOnlyOutputIsRefused) {
  // clang-format off
  const Row rows[] = {
      {"read-only at the start", [](FakeFiles& fs) { fs.add_file("/w/out", old_text, 0444); }, "Permission denied",
       {{"/w/out", old_text}}},
      {"made read-only during the run", [](FakeFiles& fs) {
         old_output(fs); fs.before("write", [](FakeFiles& f) { f.chmod("/w/out", 0444); });
       }, "Permission denied", {{"/w/out", old_text}}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
  FakeFiles fs;
  fs.add_file("/w/in", "\x80");
  fs.add_file("/w/out", old_text, 0444);
  EXPECT_FALSE(run(fs, "out").wrote) << "refused only after the conversion";
}

// Another program that holds the file about to be replaced, by a lease (a file server's,
// broken by the open) or a lock (a reader's, or another run's), is waited for a moment at a
// time, saying so after a second, and never for more than 10 s: then the run fails, the old
// file kept. A file system without locks has none to wait for.
TEST(Replace, AnotherProgramHoldingTheOutputIsWaitedForAWhile) {
  const std::string waiting = "is held by another program; waiting for it to let go, 10 seconds at most";
  const std::string held =
      "is held by another program, which did not let go of it in 10 seconds; it is left as it is";
  struct Hold {
    const char* what;
    int lease, lock;  // the pauses after which each lets go; -1: never
    bool no_locks;
    std::string err;
    std::vector<std::string> told;
    int pauses;
  };
  // clang-format off
  const Hold holds[] = {
      {"a lease let go at once", 1, 0, false, "", {}, 1},
      {"a lock let go within the first second", 0, 20, false, "", {}, 20},
      {"a lease let go after a second", 21, 0, false, "", {waiting}, 21},
      {"a lease and then a lock, let go within 10 s in all", 150, 200, false, "", {waiting}, 200},
      {"a lock never let go", 0, -1, false, held, {waiting}, 200},
      {"a lease never let go", -1, 0, false, held, {waiting}, 200},
      {"a lease, then a lock not let go in the rest of the 10 s", 150, 201, false, held, {waiting}, 200},
      {"a file system without locks", 0, 0, true, "", {}, 0},
  };
  // clang-format on
  for (const Hold& h : holds) {
    SCOPED_TRACE(h.what);
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    old_output(fs);
    fs.lease_held_for = h.lease;
    fs.lock_held_for = h.lock;
    if (h.no_locks) fs.fail("lock_replaced", ENOLCK);
    const Ran r = run(fs, "out");
    EXPECT_EQ(r.err, h.err);
    EXPECT_EQ(r.told, h.told);
    EXPECT_EQ(fs.count("pause"), h.pauses);
    EXPECT_EQ(fs.read("/w/out"), h.err.empty() ? new_text : old_text);
    EXPECT_EQ(fs.names("/w"), (std::set<std::string>{"in", "out"}));
  }
}

// A file with other names (hard links): the name typed takes the new text, the others keep
// the old one, and the user is told so; the run is the success it is.
TEST(Replace, OtherNamesOfTheReplacedFileAreToldOf) {
  const std::string told = "its other names (hard links) keep the old text";
  // clang-format off
  const Row rows[] = {
      {"a second name", [](FakeFiles& fs) { old_output(fs); fs.add_name("/w/second", "/w/out"); }, "",
       {{"/w/out", new_text}, {"/w/second", old_text}}, {"in", "out", "second"}, "out", false, {told}},
      {"a second name gone during the run", [](FakeFiles& fs) {
         old_output(fs); fs.add_name("/w/second", "/w/out");
         fs.before("write", [](FakeFiles& f) { f.remove_entry("/w/second"); });
       }, "", {{"/w/out", new_text}}},
      {"a new output", [](FakeFiles&) {}, "", {{"/w/out", new_text}}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

TEST(Replace, ADirectoryThatRefusesRenamesLeavesNothing) {
  // clang-format off
  const Row rows[] = {
      {"append-only, found at the start", [](FakeFiles& fs) { old_output(fs); fs.set_append_only("/w"); },
       "its directory /w lets no name be removed or changed, so no new file can take its place", {{"/w/out", old_text}}},
      {"refusing where it cannot be told first", [](FakeFiles& fs) {
         old_output(fs); fs.fail("append_only", ENOTTY); fs.fail("rename exchange", EPERM); fs.fail("remove", EPERM);
       }, "cannot put the new file in its place in its directory /w: Operation not permitted; the new file is left as "
          ".kirdeco-000001", {{"/w/out", old_text}}, {"in", "out", ".kirdeco-000001"}},
  };
  // clang-format on
  for (const Row& row : rows) check(row);
}

// A signal held back while the output takes its place stops the run only where nothing has
// changed yet; once the output is in place, the run is the success it is.
TEST(Replace, ASignalMeansWhatHappened) {
  for (const bool existing : {false, true}) {
    for (const char* call : {"give_name", "flush", "signal_waiting"}) {
      SCOPED_TRACE(std::string(call) + (existing ? ", existing output" : ", new output"));
      FakeFiles fs;
      fs.add_file("/w/in", "\x80");
      if (existing) old_output(fs);
      fs.before(call, [](FakeFiles& f) { f.send_signal(SIGTERM); });
      const Ran r = run(fs, "out");
      EXPECT_EQ(r.signal, SIGTERM);
      EXPECT_EQ(fs.read("/w/out"), existing ? std::optional(old_text) : std::nullopt);
      const std::set<std::string> names =
          existing ? std::set<std::string>{"in", "out"} : std::set<std::string>{"in"};
      EXPECT_EQ(fs.names("/w"), names);
    }
    SCOPED_TRACE("after the output took its place");
    FakeFiles fs;
    fs.add_file("/w/in", "\x80");
    if (existing) old_output(fs);
    fs.before(existing ? "remove" : "flush_directory",
              [](FakeFiles& f) { f.send_signal(SIGTERM); });
    const Ran r = run(fs, "out");
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs.read("/w/out"), new_text);
  }
}

// The signals that end the program are caught, so that they remove the new file's name
// first, before a file is named while the conversion runs, and only then: an unnamed file
// vanishes with the program, and catching them costs a small file's run.
TEST(Replace, SignalsAreCaughtOnlyForAFileNamedDuringTheRun) {
  for (const bool existing : {false, true}) {
    for (const bool unnamed : {false, true}) {
      SCOPED_TRACE(std::string(unnamed ? "unnamed" : "named") + " new file" +
                   (existing ? ", existing output" : ", new output"));
      FakeFiles fs;
      fs.add_file("/w/in", "\x80");
      if (existing) old_output(fs);
      fs.unnamed_files = unnamed;
      ASSERT_EQ(run(fs, "out").err, "");
      if (unnamed) {
        EXPECT_EQ(fs.count("catch_signals"), 0) << testing::PrintToString(fs.calls);
      } else {
        EXPECT_TRUE(test::in_order(fs.calls, {"catch_signals", "create_named", "write"}));
      }
    }
  }
}

// The order that makes a replacement safe: the cut before the protections (a write drops a
// capability), the protections before the new file has a name (a sudden end leaves no
// named file that took long to make), the data on the disk before the name changes, the
// directory after it; where the directory entry is written with the file (FAT), the file
// flushed again under the output's name, before the old file's room is freed at its close.
TEST(Replace, StepsComeInTheirOrder) {
  struct Case {
    const char* what;
    bool keeps, entry_with_file, existing, unnamed;
  } cases[] = {
      {"a file system that keeps an unnamed file's flushed data", true, false, true, true},
      {"one that may not", false, false, true, true},
      {"FAT, an existing output", true, true, true, false},
      {"FAT, a new output", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFiles fs;
    fs.keeps_flushed_data = c.keeps;
    fs.entry_with_file = c.entry_with_file;
    fs.unnamed_files = c.unnamed;
    fs.add_file("/w/in", "\x80");
    if (c.existing) fs.add_file("/w/out", old_text);
    ASSERT_EQ(run(fs, "out").err, "");
    std::vector<std::string> order = {"cut"};
    if (c.existing)
      order.insert(order.end(),
                   {"open_replaced", "lock_replaced", "set_mode", "copy_acl", "copy_attributes"});
    order.push_back("flush");
    order.push_back("hold_signals");
    if (c.unnamed) order.push_back("give_name");
    if (!c.keeps) order.push_back("flush");
    order.push_back("signal_waiting");
    if (c.existing) order.insert(order.end(), {"rename exchange", "remove"});
    else order.push_back("rename no_replace");
    if (c.entry_with_file) order.push_back("flush");
    order.push_back("flush_directory");
    if (c.existing) order.insert(order.end(), {"close", "close"});
    EXPECT_TRUE(test::in_order(fs.calls, order)) << testing::PrintToString(fs.calls);
    EXPECT_EQ(fs.count("flush"), 1 + !c.keeps + c.entry_with_file)
        << testing::PrintToString(fs.calls);
    EXPECT_EQ(fs.open_handles(), 0u);
    if (!c.existing) continue;
    // Between the swap and the removal of the old file's name, in which SIGKILL leaves the
    // old file under its temporary name, one look at what the swap displaced, no more.
    const auto swap = std::find(fs.calls.begin(), fs.calls.end(), "rename exchange");
    std::vector<std::string> between;
    for (auto call = swap; call != fs.calls.end() && *call != "remove"; ++call)
      if (call != swap && !call->starts_with("set_pending")) between.push_back(*call);
    EXPECT_EQ(between, std::vector<std::string>{"status_at"});
  }
}

// Every call that fails, from any step on (as on a disk that dies), in each way of
// replacing: before the output's name changes the run fails with everything as it was;
// after it, the message says the new output is in place; any file left is named.
TEST(Replace, AFailureAtAnyStepLosesNothing) {
  struct Way {
    const char* what;
    bool existing, unnamed, flags, entry_with_file = false, links = true, owners = true;
  } ways[] = {
      {"new output", false, true, true},
      {"existing output", true, true, true},
      {"existing output, named temporary file", true, false, true},
      {"existing output, plain rename", true, true, false},
      {"new output, named temporary file, no rename flags", false, false, false},
      {"existing output on FAT", true, false, true, true},
      {"new output, no links, no rename flags", false, false, false, false, false},
      {"existing output, no owners", true, false, false, false, true, false},
  };
  for (const Way& way : ways) {
    FakeFiles probe;
    probe.add_file("/w/in", "\x80");
    if (way.existing) old_output(probe);
    probe.unnamed_files = way.unnamed;
    probe.rename_flags = way.flags;
    probe.entry_with_file = way.entry_with_file;
    probe.hard_links = way.links;
    probe.owners = way.owners;
    ASSERT_EQ(run(probe, "out").err, "") << way.what;
    std::map<std::string, int> seen;
    for (const std::string& call : probe.calls) {
      if (call.starts_with("set_pending") || call == "hold_signals" || call == "signal_waiting")
        continue;
      const int nth = ++seen[call];
      SCOPED_TRACE(std::string(way.what) + ": call " + std::to_string(nth) + " of " + call +
                   " fails");
      FakeFiles fs;
      fs.add_file("/w/in", "\x80");
      if (way.existing) old_output(fs);
      fs.unnamed_files = way.unnamed;
      fs.rename_flags = way.flags;
      fs.entry_with_file = way.entry_with_file;
      fs.hard_links = way.links;
      fs.owners = way.owners;
      fs.fail(call, EIO, nth);
      const Ran r = run(fs, "out");
      // A failure passed over (a reservation's, say) or one after the name changed, which
      // the message says; or everything as it was.
      if (r.err.empty() || r.err.find("in place") != std::string::npos) {
        EXPECT_EQ(fs.read("/w/out"), new_text) << r.err;
      } else if (r.err.starts_with(replace::unclaimed_text)) {
        EXPECT_EQ(fs.read("/w/out"), "") << r.err;
      } else {
        EXPECT_EQ(fs.read("/w/out"), way.existing ? std::optional(old_text) : std::nullopt)
            << r.err;
      }
      // Anything else left is named by the message.
      for (const std::string& name : fs.names("/w"))
        if (name != "in" && name != "out") {
          EXPECT_NE(r.err.find(name), std::string::npos) << name << " left, and " << r.err;
        }
    }
  }
}

}  // namespace
