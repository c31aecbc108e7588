// The Windows replacement's file calls as the system makes them, each tried in a real
// directory: what the emulator (wine) runs of them.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "os/win32/files.h"

namespace {

namespace fs = std::filesystem;
using namespace replace_windows;
namespace windows_files = platform::windows_files;

replace_windows::Files& files() { return windows_files::files(); }

// A path as the calls take it: UTF-8.
std::string utf8(const fs::path& path) { return windows_files::narrow(path.wstring()); }

const unsigned char* bytes(const char* text) {
  return reinterpret_cast<const unsigned char*>(text);
}

// Each test runs on its own fixture object, so root_ names a fresh directory per test, and files
// left by one test cannot change the result of another.
class FilesTest : public ::testing::Test {
 protected:
  // A critical section must be initialised before it is entered, so this runs once, ahead of the
  // first test, and not per test in SetUp.
  static void SetUpTestSuite() { InitializeCriticalSection(&platform::pending_lock); }

  void SetUp() override {
    // The process id keeps apart runs that go on at the same time, and the tick count keeps apart
    // runs that get the same id in turn. create_directory returns false for a directory that is
    // already there, so a name in use stops the test here.
    root_ = fs::temp_directory_path() / ("kirdeco-files-" + std::to_string(GetCurrentProcessId()) +
                                         "-" + std::to_string(GetTickCount64()));
    ASSERT_TRUE(fs::create_directory(root_));
  }

  void TearDown() override {
    // A failed ASSERT leaves a test before its own clean-up, so the pending name is dropped here
    // as well.
    files().set_pending(nullptr, {});
    // With an error code remove_all reports failure instead of throwing, for instance when a
    // failed test has left a handle open.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  std::string at(const std::string& name) const { return utf8(root_ / name); }

  void put(const std::string& name, const std::string& content) const {
    // Binary mode keeps LF from becoming CR LF. The temporary stream closes at the end of the
    // statement, so the file is complete and no longer open when the call under test comes.
    std::ofstream(root_ / name, std::ios::binary) << content;
  }

  // A missing file gives nullopt and an empty one an empty string, so comparing with a text also
  // fails when the file is absent.
  std::optional<std::string> read(const std::string& name) const {
    std::ifstream in(root_ / name, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

  // The file's identity as the system gives it for an open handle.
  replace::FileId id_of(const std::string& name) const {
    Handle h = 0;
    Info info;
    // EXPECT and not ASSERT, because ASSERT returns without a value and so fits only void
    // functions.
    EXPECT_EQ(files().open_existing(at(name), h), 0u);
    EXPECT_EQ(files().examine(h, info), 0u);
    files().close(h);
    return info.id;
  }

  fs::path root_;
};

TEST_F(FilesTest, PathsAndWhatTheyOpen) {
  put("f", "12345");
  std::string full;
  ASSERT_EQ(files().full_path(at("f"), full), 0u);
  EXPECT_EQ(full, at("f"));

  Handle h = 0;
  Info info;
  ASSERT_EQ(files().open_existing(at("f"), h), 0u);
  ASSERT_EQ(files().examine(h, info), 0u);
  EXPECT_TRUE(info.disk);
  EXPECT_EQ(info.attributes & directory_attribute, 0u);
  std::string final;
  ASSERT_EQ(files().final_path(h, final), 0u);
  // The prefix is four characters long. Only the last component is compared after it, since the
  // system may spell the directories above in another way than root_ does.
  EXPECT_EQ(final.substr(0, 4), R"(\\?\)") << final;
  EXPECT_EQ(fs::path(windows_files::wide(final)).filename(), "f") << final;
  EXPECT_EQ(files().close(h), 0u);

  ASSERT_EQ(files().open_existing(utf8(root_), h), 0u);  // a directory opens too
  ASSERT_EQ(files().examine(h, info), 0u);
  EXPECT_NE(info.attributes & directory_attribute, 0u);
  EXPECT_EQ(files().close(h), 0u);

  EXPECT_EQ(files().open_existing(at("missing"), h), file_not_found);
  // Here the directory on the way is missing, not just the last name, and the system has a
  // separate error for that.
  EXPECT_EQ(files().open_existing(at("missing\\f"), h), path_not_found);
  replace::FileId id;
  EXPECT_EQ(files().identify(at("missing"), id), file_not_found);
  ASSERT_EQ(files().identify(at("f"), id), 0u);
  EXPECT_EQ(id, id_of("f"));
}

TEST_F(FilesTest, ADeviceIsWrittenAsItIs) {
  Handle h = 0;
  ASSERT_EQ(files().open_device("NUL", h), 0u);
  Info info;
  ASSERT_EQ(files().examine(h, info), 0u);
  EXPECT_FALSE(info.disk);
  EXPECT_EQ(files().write(h, bytes("abc"), 3), 0u);
  EXPECT_EQ(files().close(h), 0u);
}

TEST_F(FilesTest, CreateMakesOnlyANewFileAndOpenToWriteOnlyAnOldOne) {
  Handle h = 0;
  ASSERT_EQ(files().create(at("new"), {}, h), 0u);
  EXPECT_EQ(files().write(h, bytes("data"), 4), 0u);
  EXPECT_EQ(files().flush(h), 0u);
  EXPECT_EQ(files().close(h), 0u);
  EXPECT_EQ(read("new"), "data");
  EXPECT_EQ(files().create(at("new"), {}, h), file_exists);
  EXPECT_EQ(read("new"), "data");

  ASSERT_EQ(files().open_to_write(at("new"), h), 0u);  // nothing truncated
  // Writing starts at offset 0 and replaces one byte: "data" becomes "Data", the other three bytes
  // staying.
  EXPECT_EQ(files().write(h, bytes("D"), 1), 0u);
  EXPECT_EQ(files().close(h), 0u);
  EXPECT_EQ(read("new"), "Data");
  EXPECT_EQ(files().open_to_write(at("missing"), h), file_not_found);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(FilesTest, DeleteOnCloseCanBeTakenBack) {
  for (const bool taken_back : {false, true}) {
    SCOPED_TRACE(taken_back ? "taken back" : "kept");
    Handle h = 0;
    ASSERT_EQ(files().create(at("t"), {}, h), 0u);
    ASSERT_EQ(files().delete_on_close(h, true), 0u);
    if (taken_back) {
      ASSERT_EQ(files().delete_on_close(h, false), 0u);
    }
    EXPECT_EQ(files().close(h), 0u);
    // The mark takes effect at the close and the last call decides: true alone removes the file,
    // true then false leaves it.
    EXPECT_EQ(fs::exists(root_ / "t"), taken_back);
    fs::remove(root_ / "t");
  }
}

TEST_F(FilesTest, ReserveSetsRoomAsideWithoutChangingTheSize) {
  Handle h = 0;
  ASSERT_EQ(files().create(at("f"), {}, h), 0u);
  const Error e = files().reserve(h, 1 << 20);
  if (e == 120) {  // ERROR_CALL_NOT_IMPLEMENTED
    // GTEST_SKIP returns from the test, so the handle has to be closed first or TearDown could not
    // remove the directory.
    files().close(h);
    GTEST_SKIP() << "the emulator sets no room aside (FileAllocationInfo)";
  }
  EXPECT_EQ(e, 0u);
  EXPECT_EQ(files().write(h, bytes("abc"), 3), 0u);
  EXPECT_EQ(files().close(h), 0u);
  // Of the 1048576 bytes set aside only the 3 written count as content.
  EXPECT_EQ(read("f"), "abc");
}

TEST_F(FilesTest, AttributesAreSetAndRead) {
  put("f", "");
  Handle h = 0;
  ASSERT_EQ(files().open_to_write(at("f"), h), 0u);
  ASSERT_EQ(files().set_attributes(h, hidden_attribute | not_indexed_attribute), 0u);
  EXPECT_EQ(files().close(h), 0u);
  std::uint32_t attributes = 0;
  ASSERT_EQ(files().attributes_of(at("f"), attributes), 0u);
  EXPECT_NE(attributes & hidden_attribute, 0u);
  EXPECT_EQ(files().attributes_of(at("missing"), attributes), file_not_found);
}

TEST_F(FilesTest, MoveReplaceAndRemove) {
  struct Row {
    const char* what;
    bool over;
    bool taken;
    Error error;
  } rows[] = {
      {"to a free name", false, false, 0},
      {"onto a file, not over it", false, true, already_exists},
      {"over a file", true, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Both names are set up anew in each round, because a move that succeeds takes "from" away and
    // leaves a "to" behind.
    put("from", "from");
    fs::remove(root_ / "to");
    if (row.taken) put("to", "to");
    EXPECT_EQ(files().move(at("from"), at("to"), row.over), row.error);
    EXPECT_EQ(read("to"), row.error == 0 ? "from" : "to");
    EXPECT_EQ(fs::exists(root_ / "from"), row.error != 0);
  }

  put("old", "old");
  put("new", "new");
  // The content of "new" ends up under the name "old", the former content goes to "backup", and
  // the name "new" is gone.
  ASSERT_EQ(files().replace(at("old"), at("new"), at("backup")), 0u);
  EXPECT_EQ(read("old"), "new");
  EXPECT_EQ(read("backup"), "old");
  EXPECT_FALSE(fs::exists(root_ / "new"));

  EXPECT_EQ(files().remove(at("backup")), 0u);
  EXPECT_FALSE(fs::exists(root_ / "backup"));
  EXPECT_EQ(files().remove(at("backup")), file_not_found);
}

TEST_F(FilesTest, FlushDirectory) {
  EXPECT_EQ(files().flush_directory(utf8(root_)), 0u);
  EXPECT_NE(files().flush_directory(at("missing")), 0u);
}

TEST_F(FilesTest, RemovePendingRemovesOnlyOurFile) {
  struct Row {
    const char* what;
    bool pending;
    bool replaced;  // another file has the name by the time it is removed
    bool removed;
  } rows[] = {
      {"our pending file", true, false, true},
      {"nothing pending", false, false, false},
      {"a pending name that is now another file's", true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    put("t", "ours");
    put("other", "another file");
    const std::string path = at("t");
    // The identity is read while "t" is still our file. In the last row the move then puts another
    // file under the same path, so the path matches but the identity does not, and the file must
    // stay.
    if (row.pending) files().set_pending(&path, id_of("t"));
    if (row.replaced) {
      ASSERT_EQ(files().move(at("other"), path, true), 0u);
    }
    windows_files::remove_pending();
    EXPECT_EQ(fs::exists(root_ / "t"), !row.removed);
    if (row.replaced) {
      EXPECT_EQ(read("t"), "another file");
    }
    // The row with nothing pending follows one that set a name, so each round ends by clearing it.
    files().set_pending(nullptr, {});
    fs::remove(root_ / "t");
  }
}

TEST_F(FilesTest, OpenEntryForRemovalAndTemporaryNames) {
  put("f", "");
  Handle h = 0;
  ASSERT_EQ(files().open_entry(at("f"), Access::removal, h), 0u);
  EXPECT_EQ(files().delete_on_close(h, true), 0u);
  EXPECT_EQ(files().close(h), 0u);
  EXPECT_FALSE(fs::exists(root_ / "f"));
  EXPECT_EQ(files().open_entry(at("f"), Access::protections, h), file_not_found);

  const std::string name = files().temporary_name();
  // Nine characters of prefix and six that vary.
  EXPECT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 9), ".kirdeco-");
  EXPECT_NE(files().temporary_name(), name);
}

}  // namespace
