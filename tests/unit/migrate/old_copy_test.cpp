/*
 * Exercises the copy of a program that is kept beside it under an old file name: recognising the
 * copy, writing it, and telling whether a program's path lies in a given folder. Each test builds
 * real files in a temporary folder of its own, calls the functions with paths in it, and checks
 * the answer or what is on disk afterwards. The name of the copy is not passed in:
 * has_old_name_copy and write_old_name_copy both look for it as vantor in the program's own
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "../util/scoped_env.hpp"
#include "util/old_copy.hpp"

namespace zn::util {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

void write(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(OldCopy, HasOldNameCopy) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& program, const fs::path& copy)> arrange;
    bool expected;
  };
  // The contents hold a zero byte, so their length is given: 1 for 0x7f, 10 for ELF-binary, 1 for
  // the zero and 1 for the last letter make 13. Built without the length, the string would stop at
  // the zero and the differing last byte would not be in the file.
  const Case cases[] = {
      {"no copy", [](auto&, auto&) {}, false},
      {"same bytes", [](auto&, auto& copy) { write(copy, std::string("\x7f" "ELF-binary\0x", 13)); }, true},
      {"one byte differs", [](auto&, auto& copy) { write(copy, std::string("\x7f" "ELF-binary\0y", 13)); }, false},
      {"shorter", [](auto&, auto& copy) { write(copy, "\x7f" "ELF"); }, false},
      {"link to the program", [](auto& program, auto& copy) { fs::create_symlink(program, copy); }, false},
      {"a folder", [](auto&, auto& copy) { fs::create_directory(copy); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path program = dir.path() / "zephanor-network";
    write(program, std::string("\x7f" "ELF-binary\0x", 13));
    // In the link case the bytes would match if the link were followed, so the false expected
    // there means that a link does not count as a copy.
    c.arrange(program, dir.path() / "vantor");
    EXPECT_EQ(has_old_name_copy(program), c.expected);
  }
}

TEST(OldCopy, WriteReplacesWithSameBytesAndMode) {
  TempDir dir;
  fs::path program = dir.path() / "zephanor-network";
  write(program, "new program");
  ::chmod(program.c_str(), 0751);
  // Longer than the new content, so a copy written over it without truncation would keep a tail
  // and fail the comparison of bytes.
  write(dir.path() / "vantor", "old program, longer than the new one");

  write_old_name_copy(program);

  EXPECT_EQ(read(dir.path() / "vantor"), "new program");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "vantor").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);
  EXPECT_FALSE(fs::exists(dir.path() / "vantor.new"));
  EXPECT_TRUE(has_old_name_copy(program));
}

TEST(OldCopy, FailedWriteLeavesNoTemporary) {
  TempDir dir;
  fs::path program = dir.path() / "zephanor-network";
  write(program, "program");
  // A non-empty folder under the old name can't be replaced by a file: the rename fails.
  fs::create_directories(dir.path() / "vantor" / "keep");
  write_old_name_copy(program);
  EXPECT_FALSE(fs::exists(dir.path() / "vantor.new"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "vantor" / "keep"));

  // A missing program: nothing is written, nothing thrown.
  EXPECT_NO_THROW(write_old_name_copy(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(dir.path() / "vantor.new"));
}

TEST(OldCopy, PathInsideComparesCanonicalComponents) {
  TempDir dir;
  fs::path bin = dir.path() / ".zephanor" / "bin";
  fs::create_directories(bin);
  write(bin / "zephanor-network", "x");
  fs::create_directories(dir.path() / ".zephanor" / "binary");
  write(dir.path() / ".zephanor" / "binary" / "zephanor-network", "x");
  fs::create_symlink(bin / "zephanor-network", dir.path() / "launcher");

  EXPECT_TRUE(path_inside(bin / "zephanor-network", bin));
  EXPECT_TRUE(path_inside(dir.path() / "launcher", bin));  // started through a link into the folder
  EXPECT_TRUE(path_inside(bin / ".." / "bin" / "zephanor-network", bin));
  EXPECT_FALSE(path_inside(dir.path() / ".zephanor" / "binary" / "zephanor-network", bin));  // same prefix, other folder
  // Nothing exists at this path, and the answer is a plain false rather than an exception.
  EXPECT_FALSE(path_inside(dir.path() / "elsewhere", bin));
}

}  // namespace
}  // namespace zn::util
