/*
 * Checks the rules that switch the network off for a folder: how a path is broken into comparable
 * parts, which rule covers a given folder, and how switching a folder off or on edits the config
 * file. Lookups compare whole path parts without regard to case, follow symbolic links and pick
 * the deepest enclosing rule. The edits change only the folder's own entries in the `[folders]`
 * table and leave the other text as it was. Many tests therefore compare the whole file, or its
 * inode number where no write may happen.
 */
#include "config/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agents/agent.hpp"
#include "rt/error.hpp"
#include "temp_home.hpp"

namespace zn::config {
namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

struct ComponentsCase {
  std::string text;
  Components expected;
};

TEST(FolderRules, PathComponents) {
  // The second argument of path_components is the home folder, here /h/ann. Both kinds of slash
  // separate, empty and "." parts vanish, and ".." removes the part before it but can't climb
  // above the root, so "/../a" gives just "a". "~" stands for the home only as a whole part:
  // "~bob" stays as it is. Outer white space goes, Unicode spaces included, and lowering İ gives
  // two characters, an i and a combining dot.
  const ComponentsCase cases[] = {
      {"/", {}},
      {"", {}},
      {"/Users/Ann/Work/", {"users", "ann", "work"}},
      {"\\Users\\ann\\WORK", {"users", "ann", "work"}},
      {"//users//./ann/x/../work", {"users", "ann", "work"}},
      {"/../a", {"a"}},
      {"C:\\x", {"c:", "x"}},
      {"\\\\?\\C:\\x", {"c:", "x"}},
      {"~", {"h", "ann"}},
      {"~/Code", {"h", "ann", "code"}},
      {"~\\code", {"h", "ann", "code"}},
      {"~bob/x", {"~bob", "x"}},
      {"  /A\t\n", {"a"}},
      {"\u3000/x\u00a0", {"x"}},
      {"/ÄRGER/İ", {"ärger", "i\u0307"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_components(c.text, "/h/ann"), c.expected) << c.text;
}

TEST(FolderRules, AbsoluteTextAndCountingRules) {
  // A key counts only if its text is absolute: a leading slash of either kind, a drive letter or
  // "~" for the home. "work" would depend on the current folder, so it is no rule.
  EXPECT_TRUE(is_off_rule("/a", "off", "/h"));
  EXPECT_TRUE(is_off_rule("~", "off", "/h"));
  EXPECT_TRUE(is_off_rule("C:/x", "off", "/h"));
  EXPECT_TRUE(is_off_rule("\\x", "off", "/h"));
  EXPECT_FALSE(is_off_rule("work", "off", "/h"));
  EXPECT_FALSE(is_off_rule("~bob/x", "off", "/h"));
  // The value has to be exactly "off". Other spellings leave the network on.
  for (const char* value : {"on", "OFF", "", " off", "off "}) EXPECT_FALSE(is_off_rule("/a", value, "/h")) << value;
}

// `expected` is the key exactly as it is spelled in the rules, not in its normalized form.
struct NearestCase {
  const char* name;
  Folders rules;
  std::string query;
  std::optional<std::string> expected;
};

TEST(FolderRules, NearestRule) {
  const std::string home = "/zn-none/home/ann";
  // For the query /zn-none/a/b/c, rules on /zn-none/a and /zn-none/a/b both enclose it, and the
  // second wins with three parts against two. Whole parts are compared, so /zn-none/a does not
  // cover /zn-none/ab. An "on" entry is no rule at all and can't lift an "off" above it. Two
  // spellings of the same folder tie, and the later one is returned.
  const NearestCase cases[] = {
      {"the folder itself", {{"/zn-none/a", "off"}}, "/zn-none/a", "/zn-none/a"},
      {"below it", {{"/zn-none/a", "off"}}, "/zn-none/a/b/c", "/zn-none/a"},
      {"a sibling with the same start", {{"/zn-none/a", "off"}}, "/zn-none/ab", std::nullopt},
      {"deepest wins", {{"/zn-none/a", "off"}, {"/zn-none/a/b", "off"}}, "/zn-none/a/b/c", "/zn-none/a/b"},
      {"deepest that encloses", {{"/zn-none/a", "off"}, {"/zn-none/a/b", "off"}}, "/zn-none/a/x", "/zn-none/a"},
      {"case", {{"/ZN-None/Users/Ann/Work", "off"}}, "/zn-none/users/ann/work/src", "/ZN-None/Users/Ann/Work"},
      {"odd spelling of the key", {{"/zn-none//a/./x/../b/", "off"}}, "/zn-none/a/b/c", "/zn-none//a/./x/../b/"},
      {"backslashes", {{"\\zn-none\\a", "off"}}, "/zn-none/a/q", "\\zn-none\\a"},
      {"odd spelling of the query", {{"/zn-none/a/b", "off"}}, "/zn-none/A//./B/", "/zn-none/a/b"},
      {"value on", {{"/zn-none/a", "on"}}, "/zn-none/a", std::nullopt},
      {"value OFF", {{"/zn-none/a", "OFF"}}, "/zn-none/a", std::nullopt},
      {"empty value", {{"/zn-none/a", ""}}, "/zn-none/a", std::nullopt},
      {"relative key", {{"zn-none", "off"}}, "/zn-none", std::nullopt},
      {"another value does not switch back on", {{"/zn-none/a", "off"}, {"/zn-none/a/b", "on"}}, "/zn-none/a/b",
       "/zn-none/a"},
      {"root is last in line", {{"/", "off"}, {"/zn-none/a", "off"}}, "/zn-none/a/b", "/zn-none/a"},
      {"root takes the rest", {{"/", "off"}, {"/zn-none/a", "off"}}, "/zn-none/x", "/"},
      {"tilde key", {{"~", "off"}}, "/zn-none/home/ann/code", "~"},
      {"tilde query", {{"/zn-none/home/ann/code", "off"}}, "~/code/x", "/zn-none/home/ann/code"},
      {"tie goes to the later key", {{"/zn-none/a", "off"}, {"/zn-none/a/", "off"}}, "/zn-none/a/b", "/zn-none/a/"},
  };
  for (const auto& c : cases) {
    auto rule = nearest_folder_rule(c.rules, home, c.query);
    EXPECT_EQ(rule ? std::optional<std::string>(rule->first) : std::nullopt, c.expected) << c.name;
  }
}

TEST(FolderRules, SymbolicLinksEitherWay) {
  TempHome t;
  fs::create_directories(t.root() / "real" / "p");
  fs::create_directory_symlink(t.root() / "real", t.root() / "link");
  std::string real = (t.root() / "real").string(), link = (t.root() / "link").string();
  const std::string home = t.home().string();

  // The rule names the real folder and the query comes in through the link. The last part, `q`,
  // does not exist, so the existing part of the path has to be resolved without it.
  Folders by_real{{real + "/p", "off"}};
  auto rule = nearest_folder_rule(by_real, home, link + "/p/q");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->first, real + "/p");

  // Now the other way round: the rule's own key goes through the link, so keys need resolving as
  // well as queries.
  Folders by_link{{link + "/p", "off"}};
  rule = nearest_folder_rule(by_link, home, real + "/p/q");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->first, link + "/p");

  // Through a link in the middle of a path that does not exist below it.
  rule = nearest_folder_rule(by_real, home, link + "/p/not/there");
  ASSERT_TRUE(rule);
}

TEST(FolderRules, FolderIsOff) {
  TempHome t;
  fs::create_directories(t.home() / "work" / "src");
  Config c;
  EXPECT_FALSE(folder_is_off(c, "/zn-none/a"));
  c.folders["~/work"] = "off";
  c.folders["/zn-none/a"] = "on";
  EXPECT_TRUE(folder_is_off(c, (t.home() / "work" / "src").string()));
  // The folder on disk is `work`; this spelling still matches because the text is compared without
  // regard to case.
  EXPECT_TRUE(folder_is_off(c, "~/Work"));
  EXPECT_FALSE(folder_is_off(c, "/zn-none/a"));
  // A rule reaches down and not up: the parent of an off folder stays on.
  EXPECT_FALSE(folder_is_off(c, t.home().string()));

  // A relative path matches through its canonical form.
  fs::path before = fs::current_path();
  fs::current_path(t.home() / "work");
  // `src` exists below the current folder, so it resolves to ~/work/src and falls under the rule.
  // `missing` can't be resolved and matches nothing, even though the current folder is off.
  EXPECT_TRUE(folder_is_off(c, "src"));
  EXPECT_FALSE(folder_is_off(c, "missing"));
  // The current folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(before);
}

TEST(FolderRules, NetworkOffHereAsksTheProjectThenTheCurrentFolder) {
  TempHome t;
  fs::create_directories(t.home() / "off" / "deep");
  fs::create_directories(t.home() / "on");
  t.write_config("[folders]\n\"~/off\" = \"off\"\n");
  fs::path before = fs::current_path();
  struct Case {
    std::optional<std::string> project;
    fs::path cwd;
    bool off;
  };
  // One of the two being off is enough: an off project counts from a folder that is on, and an on
  // project does not shield an off current folder. An empty project variable adds nothing.
  const Case cases[] = {
      {std::nullopt, t.home() / "off" / "deep", true},
      {std::nullopt, t.home() / "on", false},
      {(t.home() / "off").string(), t.home() / "on", true},
      {(t.home() / "on").string(), t.home() / "off", true},
      {"", t.home() / "on", false},
  };
  for (const auto& c : cases) {
    testing_support::ScopedEnv project("CLAUDE_PROJECT_DIR", c.project);
    fs::current_path(c.cwd);
    EXPECT_EQ(network_off_here(agents::project_dir()), c.off) << c.project.value_or("(none)") << " in " << c.cwd;
  }
  // A broken file counts as no rules, without a word.
  t.write_config("[folders\n");
  // This folder was off under the earlier rules, so a false result shows that the broken file
  // really leaves none of them.
  fs::current_path(t.home() / "off");
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(network_off_here(agents::project_dir()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  fs::current_path(before);
}

TEST(FolderRules, OffRuleForWarnsAboutABrokenFile) {
  TempHome t;
  t.write_config("[folders\n");
  ::testing::internal::CaptureStderr();
  // Unlike the check above, this lookup warns on stderr, but it too goes on as if there were no
  // rules.
  EXPECT_EQ(off_rule_for("~/x"), std::nullopt);
  std::string warned = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(warned.rfind("zephanor-network: ignoring " + t.config_file().string() + " (fix or delete it): ", 0), 0u)
      << warned;
}

// A file that is replaced by a new one gets another inode number, so an equal number before and
// after means it was not replaced. EXPECT is used because ASSERT can't be used in a function that
// returns a value.
ino_t inode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

TEST(FolderSwitch, OffTwiceWritesOnceAndOnRemovesTheTable) {
  TempHome t;
  auto first = set_folder_state("~/work", true);
  EXPECT_EQ(first.key, "~/work");
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(t.read_config(), "[folders]\n\"~/work\" = \"off\"\n");

  ino_t written = inode_of(t.config_file());
  // The trailing slash doesn't make it another folder, so the rule already there is enough.
  auto second = set_folder_state("~/work/", true);
  EXPECT_FALSE(second.changed);
  EXPECT_EQ(inode_of(t.config_file()), written);  // not rewritten

  // The full path finds the rule written with "~", and the key comes back in that short form.
  auto on = set_folder_state(t.home().string() + "/work", false);
  EXPECT_EQ(on.key, "~/work");
  EXPECT_TRUE(on.changed);
  // The file itself stays, empty, once its only table is gone.
  EXPECT_EQ(t.read_config(), "");
}

TEST(FolderSwitch, LeavesEveryOtherByteAlone) {
  TempHome t;
  // CRLF line ends, a comment inside the table, single-quoted keys and an "on" entry: a parse and
  // rewrite would be likely to change at least one of them. The added line has to take over the
  // file's CRLF as well.
  const std::string original =
      "# my settings\r\nperson = \"ann\" # me\r\n\r\n[inbound]\r\ndefault = \"hold\"\r\n\r\n"
      "[folders]\r\n# keep out\r\n'/zn-none/secret' = \"off\"\r\n'/zn-none/x' = \"on\"\r\n";
  t.write_config(original);
  auto off = set_folder_state("~/code", true);
  EXPECT_TRUE(off.changed);
  EXPECT_EQ(t.read_config(), original + "\"~/code\" = \"off\"\r\n");
  auto on = set_folder_state("~/code", false);
  EXPECT_TRUE(on.changed);
  EXPECT_EQ(t.read_config(), original);
}

TEST(FolderSwitch, NewTableGoesAfterEverythingAndLeavesWithTheLastRule) {
  TempHome t;
  const std::string original = "# top\nlan = false\n\n[inbound]\ndefault = \"hold\" # strict\n";
  t.write_config(original);
  set_folder_state("/zn-none/a", true);
  // The new table is set off by one blank line, which is removed again with the table below.
  EXPECT_EQ(t.read_config(), original + "\n[folders]\n\"/zn-none/a\" = \"off\"\n");
  set_folder_state("/zn-none/a", false);
  EXPECT_EQ(t.read_config(), original);
}

TEST(FolderSwitch, ReplacesEveryKeyOfTheSameFolder) {
  TempHome t;
  fs::create_directories(t.home() / "work");
  // Two keys name the same folder, one with "~" and one with the full path in another case and a
  // trailing slash. Both give way to a single new key at the end of this table, ahead of
  // `[after]`.
  t.write_config("[folders]\n'~/work' = \"off\"\n\"" + t.home().string() +
                 "/WORK/\" = \"on\"\n\"/zn-none/other\" = \"off\"\n\n[after]\nx = 1\n");
  auto state = set_folder_state("~/work", true);
  // `changed` tells whether the folder's state changed, not whether the file did: here the file is
  // rewritten all the same.
  EXPECT_FALSE(state.changed);  // it was off already
  EXPECT_EQ(t.read_config(), "[folders]\n\"/zn-none/other\" = \"off\"\n\"~/work\" = \"off\"\n\n[after]\nx = 1\n");
}

TEST(FolderSwitch, OnBelowAnOffFolderChangesNothing) {
  TempHome t;
  const std::string original = "[folders]\n\"~/work\" = \"off\"\n";
  t.write_config(original);
  ino_t before = inode_of(t.config_file());
  // Switching on only removes rules for this very folder. It writes no "on" entry, since that
  // could not lift the rule on ~/work, so the lookup below still finds ~/work.
  auto state = set_folder_state("~/work/app", false);
  EXPECT_EQ(state.key, "~/work/app");
  EXPECT_FALSE(state.changed);
  EXPECT_EQ(inode_of(t.config_file()), before);
  EXPECT_EQ(t.read_config(), original);
  EXPECT_EQ(off_rule_for("~/work/app"), "~/work");
  EXPECT_EQ(off_rule_for("~/elsewhere"), std::nullopt);
}

TEST(FolderSwitch, RecordsTheResolvedPath) {
  TempHome t;
  fs::create_directories(t.home() / "real");
  fs::create_directory_symlink(t.home() / "real", t.home() / "link");
  // The existing part ~/link resolves to ~/real, and the missing `new/sub` is added to it
  // unchanged.
  EXPECT_EQ(set_folder_state("~/link/new/sub", true).key, "~/real/new/sub");
  EXPECT_EQ(set_folder_state(" ~/Real ", true).key, "~/Real");  // case as typed when it does not resolve
  EXPECT_EQ(set_folder_state("~", true).key, "~");
  // The home folder is recorded as a bare "~", even when given as a full path with a slash at the
  // end.
  EXPECT_EQ(set_folder_state(t.home().string() + "/", true).key, "~");

  fs::path before = fs::current_path();
  fs::current_path(t.home() / "real");
  // A relative path is taken from the current folder, and here the "." part and the last slash are
  // dropped.
  EXPECT_EQ(set_folder_state("sub/./x/", true).key, "~/real/sub/x");
  EXPECT_EQ(set_folder_state(".", true).key, "~/real");
  fs::current_path(before);

  // Nothing of it exists: kept as typed, ".." and the trailing "/" included.
  EXPECT_EQ(set_folder_state("/zn-none/a/../b/", true).key, "/zn-none/a/../b/");
}

TEST(FolderSwitch, EditsAnInlineTable) {
  TempHome t;
  t.write_config("folders = { \"/zn-none/a\" = \"off\" } # inline\nlan = true\n");
  set_folder_state("/zn-none/b", true);
  // An inline table stays inline: the new rule goes in after a comma and the comment behind the
  // brace is kept.
  EXPECT_EQ(t.read_config(), "folders = { \"/zn-none/a\" = \"off\", \"/zn-none/b\" = \"off\" } # inline\nlan = true\n");
  set_folder_state("/zn-none/a", false);
  set_folder_state("/zn-none/b", false);
  // With its last rule gone the whole `folders` line goes, the comment on it included, and not
  // just the braces' content.
  EXPECT_EQ(t.read_config(), "lan = true\n");
}

TEST(FolderSwitch, KeepsALinkedConfigFileALink) {
  TempHome t;
  fs::create_directories(t.state());
  std::ofstream(t.root() / "real.toml") << "lan = false\n";
  fs::create_symlink(t.root() / "real.toml", t.config_file());
  set_folder_state("/zn-none/a", true);
  EXPECT_TRUE(fs::is_symlink(t.config_file()));
  // The edit goes through the link into the file it points to, and the text already there is kept.
  EXPECT_EQ(TempHome::slurp(t.root() / "real.toml"), "lan = false\n\n[folders]\n\"/zn-none/a\" = \"off\"\n");
}

struct RefusalCase {
  const char* name;
  std::string file;  // empty: no file
  std::string path;
  std::string message;  // "{}" stands for the file's path
};

TEST(FolderSwitch, RefusesWithoutWriting) {
  // A path that is blank after trimming counts as empty. `folders` must be a table, so a string
  // and an array of tables are both refused, though each is valid TOML.
  const RefusalCase cases[] = {
      {"empty path", "lan = true\n", "", "cannot make an empty path absolute"},
      {"blank path", "lan = true\n", " \t", "cannot make an empty path absolute"},
      {"folders is a string", "folders = \"x\"\n", "/zn-none/a", "fix {} first: `folders` is a table"},
      {"folders is an array of tables", "[[folders]]\na = 1\n", "/zn-none/a", "fix {} first: `folders` is a table"},
      {"broken file", "lan = \n# mine\n", "/zn-none/a", "fix {} first: "},
  };
  for (const auto& c : cases) {
    TempHome t;
    t.write_config(c.file);
    std::string want = c.message;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, t.config_file().string());
    try {
      set_folder_state(c.path, true);
      ADD_FAILURE() << c.name;
    } catch (const Error& e) {
      // Only the start of the message is compared, because for the broken file the parser's own
      // words follow the prefix.
      EXPECT_EQ(e.message().substr(0, want.size()), want) << c.name << ": " << e.message();
    }
    // The refusal has to come before any write, so the text must be the same to the last byte.
    EXPECT_EQ(t.read_config(), c.file) << c.name;
  }
}

}  // namespace
}  // namespace zn::config
