/*
 * Checks how save_to_inbox puts a message's files on disk, and how kept_attachments describes
 * files in such a folder. Every disk test works under its own temporary root, which the fixture
 * creates and removes. The tests look at the returned list, at permissions and contents, and at
 * what remains after a failure: a new folder per message, nothing of others overwritten, and no
 * half-saved message.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "files/attachment.hpp"
#include "rt/error.hpp"
#include "temp_dir.hpp"

namespace zn::files {
namespace {

class Save : public ::testing::Test {
 protected:
  std::filesystem::path root;
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable string that outlives the call,
    // not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-files-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // lstat reports on the entry itself and doesn't follow a symlink. The mask drops the file type
  // bits, leaving the permissions plus the setuid, setgid and sticky bits.
  static unsigned mode(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  static std::string slurp(const std::filesystem::path& p) {
    return zn::test::slurp(p);
  }
  // Returns the message of an Error, or an empty string if f finishes normally.
  static std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
};

// Neither "state" nor "inbox" exists yet, so the missing parents have to be made too. The returned
// entries carry just the names under which the files were saved; contents and paths are empty.
TEST_F(Save, WritesPrivateFilesIntoANewPrivateFolder) {
  const auto inbox = root / "state" / "inbox";
  const auto folder = inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto saved = save_to_inbox(folder, {{"a.txt", "alpha\n", {}}, {"b.md", "", {}}});
  EXPECT_EQ(saved, (std::vector<Attachment>{{"a.txt", "", {}}, {"b.md", "", {}}}));
  EXPECT_EQ(mode(inbox), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  EXPECT_EQ(mode(folder / "a.txt"), 0600u);
  EXPECT_EQ(slurp(folder / "a.txt"), "alpha\n");
  EXPECT_EQ(slurp(folder / "b.md"), "");
}

// These names skip check_attachments, so the saving step itself must find a free name. Files are
// handled in list order, which is why the third content ends up in a-3.txt.
TEST_F(Save, ANameTakenInTheFolderGetsTheNextNumber) {
  const auto folder = root / "inbox" / "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto saved = save_to_inbox(folder, {{"a.txt", "1", {}}, {"a.txt", "2", {}}, {"a.txt", "3", {}}});
  EXPECT_EQ(saved, (std::vector<Attachment>{{"a.txt", "", {}}, {"a-2.txt", "", {}}, {"a-3.txt", "", {}}}));
  EXPECT_EQ(slurp(folder / "a-3.txt"), "3");
  EXPECT_EQ(slurp(folder / "a.txt"), "1") << "a file is never overwritten";
}

TEST_F(Save, LooseInboxIsTightened) {
  const auto inbox = root / "inbox";
  // The mode is set separately after this call, because the umask would affect the permissions of
  // a newly created folder.
  std::filesystem::create_directories(inbox);
  ::chmod(inbox.c_str(), 0755);
  save_to_inbox(inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV", {{"a", "x", {}}});
  EXPECT_EQ(mode(inbox), 0700u);
}

// The folder must be created by this very call. Finding it already there is an error even when the
// file names wouldn't clash.
TEST_F(Save, AnExistingFolderIsNeverReused) {
  const auto folder = root / "inbox" / "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "a.txt") << "theirs";
  EXPECT_EQ(error_of([&] { save_to_inbox(folder, {{"a.txt", "mine", {}}}); }),
            "can't create a folder for the files: entity already exists");
  EXPECT_EQ(slurp(folder / "a.txt"), "theirs");
}

// The link points to a real folder, so following it would work. The empty target shows that
// nothing was written through it.
TEST_F(Save, ASymlinkedFolderNameIsRefused) {
  const auto inbox = root / "inbox";
  std::filesystem::create_directories(inbox);
  std::filesystem::create_directories(root / "elsewhere");
  std::filesystem::create_directory_symlink(root / "elsewhere", inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  EXPECT_THROW(save_to_inbox(inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV", {{"a.txt", "x", {}}}), Error);
  EXPECT_TRUE(std::filesystem::is_empty(root / "elsewhere"));
}

TEST_F(Save, AFailingFileRemovesTheWholeFolder) {
  const auto folder = root / "inbox" / "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // Longer than the 255 bytes that common file systems allow for a name. The first file is fine,
  // so the failure comes halfway, and the error counts files from 1. The message's folder goes
  // with a.txt in it, but the inbox stays.
  std::string too_long(300, 'x');
  EXPECT_EQ(error_of([&] { save_to_inbox(folder, {{"a.txt", "x", {}}, {too_long, "y", {}}}); }),
            "can't save file 2 of the message: invalid filename");
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::exists(root / "inbox"));
}

// The file list is empty, so the error can only come from making the folders, not from writing a
// file.
TEST_F(Save, InboxThatCannotBeMadeIsReported) {
  std::ofstream(root / "blocker") << "a file where the state folder should be";
  EXPECT_EQ(error_of([&] { save_to_inbox(root / "blocker" / "inbox" / "01ARZ3NDEKTSV4RRFFQ69G5FAV", {}); }),
            "can't create the inbox folder: not a directory");
}

// Each path is the folder joined with the name. A content or an earlier path such as "/old" is
// discarded.
TEST(Kept, AttachmentsPointIntoTheFolderWithoutContents) {
  auto list = kept_attachments("/s/inbox/01X", {{"a.txt", "ignored", {}}, {"b", "", "/old"}});
  EXPECT_EQ(list, (std::vector<Attachment>{{"a.txt", "", "/s/inbox/01X/a.txt"}, {"b", "", "/s/inbox/01X/b"}}));
}

}  // namespace
}  // namespace zn::files
