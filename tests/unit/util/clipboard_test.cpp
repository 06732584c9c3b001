// The clipboard copy against fake clipboard programs on a PATH of the test's own.
#include "util/clipboard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "scoped_env.hpp"

namespace zn::util {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

struct Clipboard : ::testing::Test {
  TempDir bin;
  ScopedEnv env;
  void SetUp() override { env.set("PATH", bin.path().string()); }
  // A shell script named `name` in the test's PATH folder.
  void fake(const std::string& name, const std::string& body) {
    const fs::path p = bin.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string read(const std::string& name) {
    std::ifstream in(bin.path() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Clipboard, NoClipboardProgramIsFalseNotAnError) { EXPECT_FALSE(copy_to_clipboard("Join the zephanor-network: x")); }

TEST_F(Clipboard, TheFirstProgramThatSucceedsTakesTheWholeText) {
  const std::string dir = bin.path().string();
  // pbcopy fails, so wl-copy gets the text; xclip is never asked.
  fake("pbcopy", "/bin/cat > '" + dir + "/pb.txt'; exit 1");
  fake("wl-copy", "/bin/cat > '" + dir + "/wl.txt'");
  fake("xclip", "echo \"$@\" > '" + dir + "/xclip.args'; /bin/cat > '" + dir + "/xclip.txt'");
  const std::string text = "Join the zephanor-network: https://zephanor.net/join/#tl1-abc\n";
  EXPECT_TRUE(copy_to_clipboard(text));
  EXPECT_EQ(read("wl.txt"), text);
  EXPECT_FALSE(fs::exists(bin.path() / "xclip.txt"));
}

TEST_F(Clipboard, XclipIsAskedForTheClipboardSelection) {
  const std::string dir = bin.path().string();
  fake("xclip", "echo \"$@\" > '" + dir + "/xclip.args'; /bin/cat > '" + dir + "/xclip.txt'");
  EXPECT_TRUE(copy_to_clipboard("line"));
  EXPECT_EQ(read("xclip.args"), "-selection clipboard\n");
  EXPECT_EQ(read("xclip.txt"), "line");
}

TEST_F(Clipboard, AProgramThatEndsWellWithoutTakingTheTextIsNoSuccess) {
  // More than a pipe holds, so the write runs into the program's end.
  fake("wl-copy", "exit 0");
  EXPECT_FALSE(copy_to_clipboard(std::string(1 << 20, 'x')));
}

}  // namespace
}  // namespace zn::util
