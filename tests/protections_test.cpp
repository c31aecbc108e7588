// What a replaced output keeps and what a new one gets: real ACLs and extended attributes
// on the file system of the sandbox, set and read through libacl and the xattr calls.

#include <acl/libacl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "program.h"
#include "support.h"

namespace fs = std::filesystem;
using namespace std::string_literals;
using test::hex;

namespace {

constexpr uid_t nobody = 65534;

// The access ACL in its long text form, one entry a line.
std::string acl_of(const fs::path& path) {
  const acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return "(none)";
  char* text = acl_to_text(acl, nullptr);
  std::string shown = text;
  acl_free(text);
  acl_free(acl);
  return shown;
}

void set_acl(const fs::path& path, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
  const acl_t acl = acl_from_text(text);
  ASSERT_NE(acl, nullptr) << text;
  EXPECT_EQ(acl_set_file(path.c_str(), type, acl), 0) << path << ": " << text;
  acl_free(acl);
}

// What a call that tells the size it needs when given no room fills in.
template <class Call>
std::string read_sized(Call call) {
  std::string bytes(static_cast<std::size_t>(std::max<ssize_t>(call(nullptr, 0), 0)), '\0');
  bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(call(bytes.data(), bytes.size()), 0)));
  return bytes;
}

// Every extended attribute the process can see, the ACL's system ones included.
std::map<std::string, std::string> attributes_of(const fs::path& path) {
  std::map<std::string, std::string> found;
  const std::string names =
      read_sized([&](char* list, std::size_t size) { return listxattr(path.c_str(), list, size); });
  for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
    const char* name = names.c_str() + at;
    found[name] = read_sized(
        [&](char* value, std::size_t size) { return getxattr(path.c_str(), name, value, size); });
  }
  return found;
}

std::string shown(const std::map<std::string, std::string>& attributes) {
  std::string text;
  for (const auto& [name, value] : attributes) text += name + "=" + hex(value) + "\n";
  return text;
}

struct Kept {
  const char* what;
  mode_t mode;
  const char* acl = nullptr;                           // the old output's, beyond its mode
  std::map<std::string, std::string> attributes = {};  // set on the old output
  const char* directory_default = nullptr;             // the directory's default ACL
  bool as_nobody = false;  // the user nobody owns the directory and the old output
};

// The replaced output has the old one's mode, ACL and extended attributes, exactly: no
// entry widened, none lost, nothing inherited from the directory in their place.
void check_kept(const Kept& row) {
  SCOPED_TRACE(row.what);
  test::Sandbox box;
  const fs::path out = box.dir() / "out";
  box.write("in", "\x80");
  box.write("out", "old");
  if (row.as_nobody) {
    ASSERT_EQ(chown(box.dir().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chmod(out.c_str(), row.mode), 0);
  if (row.acl) set_acl(out, row.acl);
  for (const auto& [name, value] : row.attributes)
    ASSERT_EQ(setxattr(out.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name;
  if (row.directory_default) set_acl(box.dir(), row.directory_default, ACL_TYPE_DEFAULT);
  const mode_t mode = test::mode_of(out);  // the ACL's mask is its group bits
  const std::string acl = acl_of(out);
  const std::map<std::string, std::string> attributes = attributes_of(out);
  const test::Result r =
      test::run(box, {.args = {"in"}, .typed = "out\n", .as_nobody = row.as_nobody});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(hex(box.read("out").value()), hex("\xc0\r\n"));
  EXPECT_EQ(test::mode_of(out), mode) << std::oct << test::mode_of(out);
  EXPECT_EQ(acl_of(out), acl);
  EXPECT_EQ(shown(attributes_of(out)), shown(attributes));
  EXPECT_EQ(box.names(), (std::set<std::string>{"in", "out"}));
}

TEST(Protections, AReplacedOutputKeepsItsAclAndAttributes) {
  // clang-format off
  const Kept rows[] = {
      {.what = "a named user: the mask is not the group's bits", .mode = 0640, .acl = "u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---"},
      {.what = "a named group and a mask narrower than the group", .mode = 0664,
       .acl = "u::rw-,g::rw-,g:nogroup:r--,m::r--,o::r--"},
      {.what = "the sticky bit with an ACL", .mode = 01770, .acl = "u::rwx,u:nobody:r-x,g::rwx,m::rwx,o::---"},
      {.what = "no ACL in a directory with a default one", .mode = 0640,
       .directory_default = "u::rwx,u:nobody:rwx,g::rwx,m::rwx,o::rwx"},
      {.what = "user attributes", .mode = 0644, .attributes = {{"user.note", "hi"}, {"user.empty", ""}, {"user.bytes", "\0\xff\r\n"s}}},
  };
  // clang-format on
  for (const Kept& row : rows) check_kept(row);
}

// Only root may set these attributes, and only root's writes leave the set-ID bits (the
// system clears them when another user writes to a file).
TEST(Protections, WhatNeedsPrivilegeIsKept) {
  if (geteuid() != 0) GTEST_SKIP() << "only root may set trusted and security attributes";
  // clang-format off
  const Kept rows[] = {
      {.what = "trusted and security attributes", .mode = 0600,
       .attributes = {{"trusted.kirdeco", "t"}, {"security.kirdeco", "s"}, {"user.note", "u"}}},
      {.what = "set-ID bits with an ACL", .mode = 06770, .acl = "u::rwx,u:nobody:r-x,g::rwx,m::rwx,o::---"},
      // The system drops a file capability at the file's first write, even root's.
      {.what = "a file capability (cap_net_raw+ep, as setcap sets it)", .mode = 0755,
       .attributes = {{"security.capability", "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00"
                                              "\x00\x00\x00\x00\x00\x00\x00\x00"s}}},
  };
  // clang-format on
  for (const Kept& row : rows) check_kept(row);
}

TEST(Protections, AnUnprivilegedUserKeepsTheAclOfItsOwnFile) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << test::cannot_run_as_nobody;
  check_kept({.what = "ACL and attributes of a user's own file",
              .mode = 0640,
              .acl = "u::rw-,u:root:r--,g::---,m::r--,o::---",
              .attributes = {{"user.note", "hi"}},
              .as_nobody = true});
}

// Where the owner or the group cannot be kept, the new file is the runner's, and the class
// whose holder changed loses its rights: the group bits when the group is the runner's, and
// the set-ID bits whenever either changed. Whoever held that class is now among the others
// (or the group), which gain nothing over what it had. Never wider than the old file.
TEST(Protections, WhatCannotBeKeptNarrows) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << test::cannot_run_as_nobody;
  const passwd* daemon_user = getpwnam("daemon");
  const group* nogroup_group = getgrnam("nogroup");
  if (daemon_user == nullptr || nogroup_group == nullptr)
    GTEST_SKIP() << "no user daemon or group nogroup";
  // Copied, as the next look-up of a user overwrites what these point to.
  const uid_t daemon = daemon_user->pw_uid;
  const gid_t daemon_group = daemon_user->pw_gid, nogroup = nogroup_group->gr_gid;
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t before, after;
  } rows[] = {
      {"neither kept: the old group could only read", daemon, daemon_group, 0646, 0604},
      {"neither kept, with set-ID bits", daemon, daemon_group, 06666, 0606},
      {"the group is the runner's already", daemon, nogroup, 04664, 0664},
      {"the old owner could only read", daemon, nogroup, 0466, 0444},
      {"the runner's own file in another group", nobody, daemon_group, 0677, 0607},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::Sandbox box;
    const fs::path out = box.dir() / "out";
    box.write("in", "\x80");
    box.write("out", "old");
    ASSERT_EQ(chown(box.dir().c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(out.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(chmod(out.c_str(), row.before), 0);
    const test::Result r = test::run(box, {.args = {"in"}, .typed = "out\n", .as_nobody = true});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exit, 0);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_gid, nogroup);
    EXPECT_EQ(st.st_mode & 07777, row.after) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(hex(box.read("out").value()), hex("\xc0\r\n"));
  }
}

// A new output is made as the shell's redirection makes a file: the umask and the
// directory's default ACL apply to it alike.
TEST(Protections, ANewOutputIsCreatedAsAnyNewFile) {
  const char* defaults[] = {
      nullptr,
      "u::rwx,u:nobody:rw-,g::r-x,m::rwx,o::r-x",  // as `setfacl -d -m u:nobody:rw` makes it
      "u::rw-,g::r--,g:nogroup:rw-,m::r--,o::---",
  };
  for (const char* directory_default : defaults) {
    for (const mode_t mask : {022, 077, 002}) {
      SCOPED_TRACE(std::string(directory_default ? directory_default : "no default ACL") +
                   ", umask 0" + std::to_string(mask / 8) + std::to_string(mask % 8));
      test::Sandbox box;
      box.write("in", "\x80");
      const fs::path dir = box.dir() / "d";
      fs::create_directory(dir);
      if (directory_default) set_acl(dir, directory_default, ACL_TYPE_DEFAULT);
      const mode_t saved = umask(mask);
      const int made = open((dir / "shell").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      umask(saved);
      ASSERT_GE(made, 0);
      close(made);
      const test::Result r = test::run(box, {.args = {"in"}, .typed = "d/out\n", .umask = mask});
      EXPECT_EQ(r.exit, 0);
      EXPECT_EQ(test::mode_of(dir / "out"), test::mode_of(dir / "shell"))
          << std::oct << test::mode_of(dir / "out");
      EXPECT_EQ(acl_of(dir / "out"), acl_of(dir / "shell"));
    }
  }
}

// Where the new file cannot carry the old one's protections, the old output stays as it
// was and nothing of the run is left: a narrower or wider file never takes its place.
const std::string no_attributes =
    "kirdeco: out: cannot give the new file the extended attributes of the old one: ";

TEST(Protections, WhatTheFileSystemRefusesFailsTheRun) {
  if (!test::can_refuse_calls()) GTEST_SKIP() << test::cannot_refuse_calls;
  const auto acl = [](const char* text) {
    return [text](const test::Sandbox& b) { set_acl(b.dir() / "out", text); };
  };
  const auto attribute = [](const test::Sandbox& b) {
    ASSERT_EQ(setxattr((b.dir() / "out").c_str(), "user.note", "v", 1, 0), 0);
  };
  const test::Launch refused{.args = {"in"}, .typed = "out\n", .refuse_xattrs = true};
  // clang-format off
  const test::Case cases[] = {
      {.what = "an ACL", .before = {{"in", "x"}, {"out", "old"}}, .prepare = acl("u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---"),
       .launch = refused, .err = "kirdeco: out: cannot give the new file the ACL of the old one: Operation not supported\n", .exit = 1},
      {.what = "a user attribute", .before = {{"in", "x"}, {"out", "old"}}, .prepare = attribute, .launch = refused,
       .err = no_attributes + "Operation not supported\n", .exit = 1},
      {.what = "a file without either needs neither", .before = {{"in", "x"}, {"out", "old"}}, .launch = refused,
       .after = {{"out", "x\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) test::check(c);
}

TEST(Protections, WhatTheUserMayNotDoFailsTheRun) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << test::cannot_run_as_nobody;
  const auto owned = [](mode_t mode, const char* attribute) {
    return [=](const test::Sandbox& b) {
      const fs::path out = b.dir() / "out";
      if (attribute) {
        ASSERT_EQ(setxattr(out.c_str(), attribute, "v", 1, 0), 0) << attribute;
      }
      ASSERT_EQ(chown(b.dir().c_str(), nobody, nobody), 0);
      ASSERT_EQ(chown(out.c_str(), nobody, nobody), 0);
      ASSERT_EQ(chmod(out.c_str(), mode), 0);
    };
  };
  const test::Launch nobody_runs{.args = {"in"}, .typed = "out\n", .as_nobody = true};
  // clang-format off
  const test::Case cases[] = {
      {.what = "set a security attribute", .before = {{"in", "x"}, {"out", "old"}}, .prepare = owned(0644, "security.kirdeco"),
       .launch = nobody_runs, .err = no_attributes + "Operation not permitted\n", .exit = 1},
      {.what = "read the old file", .before = {{"in", "x"}, {"out", "old"}}, .prepare = owned(0200, nullptr), .launch = nobody_runs,
       .err = "kirdeco: out: cannot read the ACL and extended attributes of the file: Permission denied\n", .exit = 1},
  };
  // clang-format on
  for (const test::Case& c : cases) test::check(c);
}

// On a system where libacl cannot be loaded a file with an ACL cannot be replaced: the run
// says so and the old output stays; a file with nothing to copy, and a new output, need no
// library and are written.
TEST(Protections, ALibraryThatCannotBeLoadedFailsOnlyAReplacement) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting over a library needs root";
  Dl_info found{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&perm_copy_fd), &found), 0);
  const std::string library = found.dli_fname;  // as the loader names it
  const test::Launch launch{.args = {"in"}, .typed = "out\n", .unloadable_library = library};
  test::Sandbox probe;
  probe.write("in", "x");
  if (test::run(probe, launch).exit == 126)
    GTEST_SKIP() << "this system does not let the test mount over a library";
  const auto with_acl = [](const test::Sandbox& b) {
    set_acl(b.dir() / "out", "u::rw-,u:nobody:r--,g::r--,m::r--,o::r--");
  };
  // clang-format off
  const test::Case cases[] = {
      {.what = "replacing a file with an ACL", .before = {{"in", "\x80"}, {"out", "old"}}, .prepare = with_acl,
       .launch = launch, .err = "kirdeco: out: cannot load libacl.so.1: " + library + ": file too short\n", .exit = 1},
      {.what = "replacing a file with neither an ACL nor an attribute", .before = {{"in", "\x80"}, {"out", "old"}},
       .launch = launch, .after = {{"out", "\xc0\r\n"}}},
      {.what = "a new output", .before = {{"in", "\x80"}}, .launch = launch, .after = {{"out", "\xc0\r\n"}}},
  };
  // clang-format on
  for (const test::Case& c : cases) test::check(c);
}

// Replacing gives the name a new file, as saving a document does: a second hard link to
// the old output is another name of the old file and keeps the old content, and the run,
// the success it is, says so.
TEST(Protections, AHardLinkToTheOutputKeepsTheOldContent) {
  test::check(
      {.what = "hard link",
       .before = {{"in", "\x80"}, {"out", "old"}},
       .prepare =
           [](const test::Sandbox& b) { fs::create_hard_link(b.dir() / "out", b.dir() / "copy"); },
       .launch = {.args = {"in"}, .typed = "out\n"},
       .err = "kirdeco: out: its other names (hard links) keep the old text\n",
       .after = {{"out", "\xc0\r\n"}, {"copy", "old"}}});
}

}  // namespace
