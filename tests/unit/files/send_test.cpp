/*
 * Checks read_files_to_send, which turns paths into checked attachments or throws an Error that
 * quotes the path as the caller wrote it. Given a FileScope, it applies the limits of a session:
 * inside the root, not hidden, not in a protected folder. Without one, as for the command line,
 * those limits are off, but size, text and the user's "off" folders still count. The fixture lays
 * out one file for most kinds of refusal.
 */
#include "files/send.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "rt/error.hpp"

namespace zn::files {
namespace {

namespace fs = std::filesystem;

class Send : public ::testing::Test {
 protected:
  fs::path tmp;
  fs::path root;  // inside a hidden folder on purpose: only components below the root count
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zn-send-XXXXXX").string();
    // canonical resolves symlinks in the temporary path, which some systems have. The expected
    // errors quote root, so it must already be in its resolved form.
    tmp = fs::canonical(::mkdtemp(tmpl.data()));
    root = tmp / ".hidden-parent" / "repo";
    fs::create_directories(root / "docs" / ".cache");
    fs::create_directories(root / "state");
    fs::create_directories(tmp / "outside");
    write(root / "notes.md", "# notes\n");
    write(root / ".env", "KEY=1");
    write(root / "docs" / ".cache" / "x.txt", "x");
    write(root / "state" / "machine.txt", "k");
    write(tmp / "outside" / "secret.txt", "s");
    fs::create_symlink(tmp / "outside" / "secret.txt", root / "link.txt");
  }
  void TearDown() override { fs::remove_all(tmp); }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  // The state folder is listed as off limits although it lies inside the root.
  FileScope scope() const { return FileScope{root, {root / "state"}, {}}; }
  // Relative paths are resolved against root. The configuration can arrive in two ways, inside the
  // scope or as the separate last argument, and the end of the refusal test tries both.
  std::string error_of(const std::vector<std::string>& paths, const std::optional<FileScope>& s,
                       const std::optional<config::Config>& c = std::nullopt) {
    try {
      read_files_to_send(paths, root, s, c);
    } catch (const Error& e) {
      return e.message();
    }
    return "";
  }
};

// The same file is named once relatively and once absolutely. It is attached twice, and the second
// gets a number, since names must differ within a message.
TEST_F(Send, ReadsNamedFilesIntoCheckedAttachments) {
  auto list = read_files_to_send({"notes.md", (root / "notes.md").string()}, root, scope(), std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "notes.md");
  EXPECT_EQ(list[0].content, "# notes\n");
  EXPECT_EQ(list[1].name, "notes-2.md");
  EXPECT_TRUE(read_files_to_send({}, root, scope(), std::nullopt).empty());
}

TEST_F(Send, RefusalsNameThePathAsWritten) {
  const std::string note = "only text files can be sent (markdown, source code, JSON, logs, config)";
  // 262'144 bytes is 256 KB, the last size accepted; the next file is one byte over.
  write(root / "full.txt", std::string(262'144, 'a'));
  write(root / "over.txt", std::string(262'145, 'a'));
  // The length is given because a string made from the plain literal would end at the zero byte.
  write(root / "nul.txt", std::string("a\0b", 3));
  // The byte E9 is an accented e in Latin-1, but in UTF-8 it opens a longer sequence that never
  // comes.
  write(root / "latin1.txt", "caf\xe9");
  config::Config off;
  // The rule is set on the folder and must reach the file inside it.
  off.folders[(root / "docs").string()] = "off";
  write(root / "docs" / "d.txt", "d");
  struct Case {
    std::vector<std::string> paths;
    bool scoped;
    std::string error;
  };
  // Eleven missing paths give the count error, so the number is checked before any file is read.
  // link.txt lies in the root but leads outside, so the place it resolves to decides. A missing
  // file gets the system's reason without a scope, but not with one. The last .env passes because
  // the hidden-file rule belongs to the scope.
  const Case cases[] = {
      {std::vector<std::string>(11, "missing.txt"), true, "11 files; a message carries at most 10"},
      {{"full.txt"}, true, ""},
      {{"over.txt"}, true, "over.txt is over 256 KB; a file can be at most 256 KB (send a link for bigger ones)"},
      {{"nul.txt"}, false, "nul.txt looks like a binary file: " + note},
      {{"latin1.txt"}, false, "latin1.txt isn't UTF-8 text: " + note},
      {{"missing.txt"}, true, "can't read missing.txt"},
      {{"missing.txt"}, false, "can't read missing.txt: No such file or directory"},
      {{"docs"}, false, "docs is not a file"},
      {{"link.txt"}, true,
       "link.txt is outside this session's folder (" + root.string() + "); send_message sends files from there only"},
      {{"../../outside/secret.txt"}, true,
       "../../outside/secret.txt is outside this session's folder (" + root.string() +
           "); send_message sends files from there only"},
      {{".env"}, true,
       ".env is a hidden file or in a hidden folder, which often hold secrets; send_message doesn't send those"},
      {{"docs/.cache/x.txt"}, true,
       "docs/.cache/x.txt is a hidden file or in a hidden folder, which often hold secrets; send_message doesn't "
       "send those"},
      {{"state/machine.txt"}, true,
       "state/machine.txt is where credentials or zephanor-network's own state are kept; send_message doesn't send "
       "those"},
      {{".env"}, false, ""},  // the command line names files for itself
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.paths, c.scoped ? std::optional(scope()) : std::nullopt), c.error) << c.paths[0];
  }
  // The "off" setting holds with or without a scope, and an empty configuration lets the same file
  // through.
  FileScope scoped_off = scope();
  scoped_off.config = off;
  const std::string off_text =
      "docs/d.txt is in a folder your user turned zephanor-network off for; files aren't sent from there";
  EXPECT_EQ(error_of({"docs/d.txt"}, scoped_off), off_text);
  EXPECT_EQ(error_of({"docs/d.txt"}, std::nullopt, off), off_text);
  EXPECT_EQ(error_of({"docs/d.txt"}, std::nullopt, config::Config{}), "");
}

}  // namespace
}  // namespace zn::files
