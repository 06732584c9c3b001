#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "scoped_env.hpp"
#include "util/atomic_file.hpp"

namespace zn::util {
namespace {

namespace fs = std::filesystem;

using test_support::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What each choice makes of a wider old file and of a link: Keep writes through the link and keeps the
// mode a person gave the file; Replace puts a new file of the asked mode at the path itself.
TEST(AtomicFile, OldFileKeptOrReplaced) {
  struct Case {
    OldFile old;
    bool through_link;
    unsigned mode;  // of the file at the path afterwards
    bool link_stays;
    std::string target_text;  // the first file's text afterwards
  };
  const Case cases[] = {
      {OldFile::Keep, false, 0644, false, "after"},
      {OldFile::Replace, false, 0600, false, "after"},
      {OldFile::Keep, true, 0644, true, "after"},
      {OldFile::Replace, true, 0600, false, "before"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path target = dir.path() / "target";
    const fs::path path = c.through_link ? dir.path() / "link" : target;
    std::ofstream(target) << "before";
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    if (c.through_link) fs::create_symlink(target, path);
    write_file_atomically(path, "after", 0600, c.old);
    SCOPED_TRACE(::testing::Message() << "replace " << (c.old == OldFile::Replace) << " link " << c.through_link);
    EXPECT_EQ(read_whole_file(path), "after");
    EXPECT_EQ(mode_of(path), c.mode);
    EXPECT_EQ(fs::is_symlink(path), c.link_stays);
    EXPECT_EQ(read_whole_file(target), c.target_text);
  }
}

}  // namespace
}  // namespace zn::util
