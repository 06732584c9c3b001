// The wiring report over Codex's and Gemini CLI's layers, and the pruning of stale entries.

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "rt/error.hpp"
#include "setup/report.hpp"

namespace zn::setup {
namespace {

using setup_test::Home;

// Checks how commands found in config files are split and recognized, how the report lists them,
// and how pruning removes the ones whose program is gone. The first tests cover the plain
// functions on words and paths, on which the later ones build: an entry is reported when its words
// name this program, and pruned when it is also stale. The ReportFixture tests read the files of a
// temporary home, a project and the system layers. The Prune tests change files and compare what
// is left, including with two threads and after a failure.
TEST(CommandWords, SplittingCases) {
  struct Case {
    const char* text;
    std::vector<std::string> words;
  };
  // Quotes join to the text beside them, so a"b c"d is one word, and '' is an empty word rather
  // than none. Unicode spaces split like plain ones, and & ends the command. In the backslash case
  // 'it' gives it, the backslash stays as text, '' adds nothing, s follows, and the last quote
  // opens a part that runs to the end: one word, it\s run.
  const Case cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"'/my dir/x' hook gemini stop", {"/my dir/x", "hook", "gemini", "stop"}},
      {"a\"b c\"d ''", {"ab cd", ""}},
      {"x\u00a0y\u3000z", {"x", "y", "z"}},
      {"tool & zephanor-network hook", {"tool"}},
      {"'it'\\''s' run", {"it\\s run"}},  // no backslash escapes
      {"unterminated 'a b", {"unterminated", "a b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_words(c.text), c.words) << c.text;
}

TEST(CommandWords, ProgramNames) {
  struct Case {
    // The words of a command, the index at which the program's name is expected, and whether it is
    // one of ours.
    std::vector<std::string> words;
    std::size_t at;
    bool own;
  };
  // Case, a Windows path and .EXE don't matter, but the name has to match whole: zephanor-networks
  // is another program. sorvel counts only with network as the next word. A word that itself holds
  // a command, as after sh -c, is looked into.
  const Case cases[] = {
      {{"/a/zephanor-network"}, 0, true},      {{"C:\\x\\Zephanor-Network.EXE"}, 0, true},
      {{"/a/vantor"}, 0, true},                {{"sorvel-network"}, 0, true},
      {{"Sorvel", "NETWORK"}, 0, true},        {{"sorvel", "mcp"}, 0, false},
      {{"sorvel"}, 0, false},                  {{"/a/zephanor-networks"}, 0, false},
      {{"sh -c '/b/vantor mcp'"}, 0, true},    {{"/usr/bin/node"}, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_program_name(c.words, c.at), c.own) << c.words[0];
}

TEST(CommandWords, StaleMeansAnAbsolutePathToOurNameThatIsGone) {
  Home h;
  // An empty file without execute permission is enough here: stale asks only whether the path
  // exists, unlike detected_agents, which wants a program that runs.
  auto present = h.write("bin/zephanor-network", "");
  EXPECT_FALSE(is_stale_command(present.string()));
  EXPECT_TRUE(is_stale_command((h.home / "gone/zephanor-network").string()));
  EXPECT_TRUE(is_stale_command((h.home / "gone/vantor").string()));
  EXPECT_FALSE(is_stale_command((h.home / "gone/other").string()));
  // A relative path depends on the folder it is run from, so it can't be said to be gone.
  EXPECT_FALSE(is_stale_command("gone/zephanor-network"));
  // The link's target doesn't exist. A check that follows links would call this stale and have the
  // entry removed.
  fs::create_symlink(h.home / "nowhere", h.home / "bin/vantor");
  EXPECT_FALSE(is_stale_command((h.home / "bin/vantor").string()));  // the link itself exists
}

// Points the system-wide layers into the temporary folder, so that the machine's own Codex and
// Gemini settings can't add entries. h must stay declared before system, whose initializer uses
// h.tmp.
struct ReportFixture : ::testing::Test {
  Home h;
  SystemLayers system{h.tmp.path / "etc-codex", h.tmp.path / "gemini-system"};
  WiringReport report(std::optional<fs::path> project = std::nullopt) {
    // Without explicit folders for the two hosts, the report finds them through the environment
    // that Home has set.
    return wiring_report(h.exe, std::nullopt, std::nullopt, project, system);
  }
};

TEST_F(ReportFixture, FindsOurEntriesAndTellsWhichAreThisCopy) {
  // Server c is recognized by command and args together, sorvel plus network, though the report
  // shows the command alone. Server d runs node and isn't listed.
  h.write(".codex/config.toml", "[mcp_servers.a]\ncommand = \"" + h.exe.string() +
                                    "\"\n[mcp_servers.b]\ncommand = \"/old/vantor\"\n[mcp_servers.c]\ncommand = "
                                    "\"sorvel\"\nargs = [\"network\", \"mcp\"]\n[mcp_servers.d]\ncommand = \"node\"\n");
  // In the third command our name comes after &, where splitting stops, so only lint is seen and
  // the entry is left out.
  Json settings = {{"hooks",
                    {{"AfterAgent",
                      Json::array({{{"hooks", Json::array({{{"command", h.exe.string() + " hook gemini stop"}},
                                                           {{"command", "/other/zephanor-network hook gemini stop"}},
                                                           {{"command", "lint & /x/zephanor-network"}}})}}})}}}};
  h.write(".gemini/settings.json", settings.dump());
  Json out = serialize_wiring_report(report());
  // The whole report is compared, so the order counts too: Codex before Gemini, and entries as
  // they stand in their file. h.exe is never created here; ours means the same path, not that the
  // program exists.
  EXPECT_EQ(out.dump(),
            Json({{"exe", h.exe.string()},
                  {"managed", false},
                  {"entries", Json::array({
                                  {{"agent", "codex"}, {"kind", "mcp"}, {"file", (h.home / ".codex/config.toml").string()},
                                   {"command", h.exe.string()}, {"ours", true}},
                                  {{"agent", "codex"}, {"kind", "mcp"}, {"file", (h.home / ".codex/config.toml").string()},
                                   {"command", "/old/vantor"}, {"ours", false}},
                                  {{"agent", "codex"}, {"kind", "mcp"}, {"file", (h.home / ".codex/config.toml").string()},
                                   {"command", "sorvel"}, {"ours", false}},
                                  {{"agent", "gemini"}, {"kind", "hook"}, {"file", (h.home / ".gemini/settings.json").string()},
                                   {"command", h.exe.string() + " hook gemini stop"}, {"ours", true}},
                                  {{"agent", "gemini"}, {"kind", "hook"}, {"file", (h.home / ".gemini/settings.json").string()},
                                   {"command", "/other/zephanor-network hook gemini stop"}, {"ours", false}},
                              })},
                  {"unreadable", Json::array()}})
                .dump());
}

TEST_F(ReportFixture, SizeLimitIsExactAndLinksAndBadTextAreUnreadable) {
  // The text around the filler takes 7 bytes: five for x = and the opening quote with its spaces,
  // one for the closing quote and one for the newline. The file is therefore exactly as long as
  // the limit allows.
  std::string exact = "x = \"" + std::string(kMaxConfigBytes - 7, 'a') + "\"\n";
  ASSERT_EQ(exact.size(), kMaxConfigBytes);
  h.write(".codex/config.toml", exact);
  EXPECT_TRUE(report().unreadable.empty());
  // One space more is still valid TOML, so only the size can make it unreadable.
  h.write(".codex/config.toml", exact + " ");
  EXPECT_EQ(report().unreadable, std::vector<std::string>{(h.home / ".codex/config.toml").string()});
  h.write(".codex/config.toml", "not = toml = here");
  EXPECT_EQ(report().unreadable.size(), 1u);

  fs::remove_all(h.home / ".codex");
  h.write("real-codex/config.toml", "");
  // A linked .codex folder isn't followed. Both files in it are named as unreadable, even
  // hooks.json, which the real folder doesn't have.
  fs::create_directory_symlink(h.home / "real-codex", h.home / ".codex");
  EXPECT_EQ(report().unreadable, (std::vector<std::string>{(h.home / ".codex/config.toml").string(),
                                                           (h.home / ".codex/hooks.json").string()}));
}

TEST_F(ReportFixture, ProjectFoldersAndConfiguredPaths) {
  h.write("repo-real/.codex/config.toml", "[mcp_servers.z]\ncommand = \"/a/zephanor-network\"\n");
  // A link to the project itself is followed, while a link at its .codex folder isn't: repo gives
  // the entry, repo2 gives two unreadable paths. Starting from repo2/sub shows that the .codex of
  // a parent folder is found as well.
  fs::create_directory_symlink(h.home / "repo-real", h.home / "repo");
  fs::create_directories(h.home / "repo2/sub");
  fs::create_directory_symlink(h.home / "repo-real/.codex", h.home / "repo2/.codex");
  auto linked_project = report(h.home / "repo");
  EXPECT_EQ(linked_project.entries.size(), 1u);
  EXPECT_TRUE(linked_project.unreadable.empty());
  auto linked_codex = report(h.home / "repo2/sub");
  EXPECT_TRUE(linked_codex.entries.empty());
  EXPECT_EQ(linked_codex.unreadable, (std::vector<std::string>{(h.home / "repo2/.codex/config.toml").string(),
                                                               (h.home / "repo2/.codex/hooks.json").string()}));

  h.write(system.gemini / "settings.json", "{\"hooks\": {\"x\": [{\"command\": \"/a/vantor hook gemini stop\"}]}}");
  // Differs from the file written above only in case. Where case counts, no such file exists, and
  // it may give neither an entry nor an unreadable path; where it doesn't, it is the same file and
  // must be counted once.
  h.env.set("GEMINI_CLI_SYSTEM_SETTINGS_PATH", (system.gemini / "SETTINGS.json").string());
  h.env.set("GEMINI_CLI_SYSTEM_DEFAULTS_PATH", "relative/defaults.json");
  auto r = report();
  EXPECT_EQ(r.entries.size(), 1u);
  // A relative path is listed just as it was given, not resolved against the current folder.
  EXPECT_EQ(r.unreadable, std::vector<std::string>{"relative/defaults.json"});
}

TEST(Prune, RemovesOnlyStaleEntriesAndWritesNothingWhenNoneAre) {
  Home h;
  const std::string gone = (h.home / "gone/zephanor-network").string();
  auto present = h.write("bin/zephanor-network", "");
  const std::string toml = "# keep\n[mcp_servers.live]\ncommand = \"" + present.string() +
                           "\"\n\n[mcp_servers.dead]\ncommand = \"" + gone + "\"\n";
  h.write(".codex/config.toml", toml);
  // Three kinds of event: Stop holds only a stale command, Start a live and a stale one, and Null
  // no list at all, which must not break the walk.
  Json hooks = {{"hooks",
                 {{"Stop", Json::array({{{"hooks", Json::array({{{"command", gone + " hook codex stop"}}})}}})},
                  {"Start", Json::array({{{"hooks", Json::array({{{"command", present.string() + " hook codex stop"}},
                                                                 {{"command", gone + " hook codex session-start"}}})}}})},
                  {"Null", nullptr}}}};
  h.write(".codex/hooks.json", hooks.dump());
  h.write(".gemini/settings.json", "{\"mcpServers\": {\"x\": {\"command\": \"" + gone + "\"}, \"y\": {}}}");

  auto removed = prune_stale_wiring(std::nullopt, std::nullopt);
  // Codex's config comes first, then its hooks, then Gemini. Within the hooks the order is the
  // file's, Stop before Start, and a hook is named by its full command with arguments.
  EXPECT_EQ(removed, (std::vector<std::string>{gone, gone + " hook codex stop", gone + " hook codex session-start", gone}));
  // The blank line before the dead table goes with it, while the comment at the top stays.
  EXPECT_EQ(h.read(".codex/config.toml"), "# keep\n[mcp_servers.live]\ncommand = \"" + present.string() + "\"\n");
  // An event left with no command is dropped whole, so Stop disappears instead of staying as an
  // empty list, and so does Null.
  EXPECT_EQ(Json::parse(h.read(".codex/hooks.json")),
            Json({{"hooks", {{"Start", Json::array({{{"hooks", Json::array({{{"command", present.string() +
                                                                                              " hook codex stop"}}})}}})}}}}));
  // Server y has no command, so nothing about it can be stale, and it stays.
  EXPECT_EQ(Json::parse(h.read(".gemini/settings.json")), Json::parse(R"({"mcpServers": {"y": {}}})"));

  // Equal content wouldn't show a needless rewrite; the unchanged write time does.
  auto stamp = fs::last_write_time(h.home / ".codex/hooks.json");
  EXPECT_TRUE(prune_stale_wiring(std::nullopt, std::nullopt).empty());
  EXPECT_EQ(fs::last_write_time(h.home / ".codex/hooks.json"), stamp);
}

// Two prune jobs at once: the process-wide lock makes the second see what the first left, so each stale
// command is removed and reported exactly once.
TEST(Prune, ConcurrentJobsRemoveEachCommandOnce) {
  Home h;
  std::string toml;
  std::vector<std::string> gone;
  for (int i = 0; i < 20; ++i) {
    gone.push_back((h.home / ("gone" + std::to_string(i)) / "zephanor-network").string());
    toml += "[mcp_servers.s" + std::to_string(i) + "]\ncommand = \"" + gone.back() + "\"\n";
  }
  h.write(".codex/config.toml", toml);
  // One result for each thread, read only after both joins, so the vectors themselves need no
  // lock.
  std::vector<std::string> a, b;
  std::thread one([&] { a = prune_stale_wiring(std::nullopt, std::nullopt); });
  std::thread two([&] { b = prune_stale_wiring(std::nullopt, std::nullopt); });
  one.join();
  two.join();
  // The job that gets the lock first removes all 20, and the other finds none. A split such as 12
  // and 8 would mean that the two had run interleaved.
  EXPECT_TRUE(a.empty() || b.empty());
  EXPECT_EQ(a.size() + b.size(), gone.size());
  EXPECT_EQ(h.read(".codex/config.toml"), "");
}

TEST(Prune, AGeminiFileThatIsNotJsonFailsAfterCodexWasPruned) {
  Home h;
  const std::string gone = (h.home / "gone/vantor").string();
  h.write(".codex/config.toml", "[mcp_servers.dead]\ncommand = \"" + gone + "\"\n");
  // The comma before the closing brace is what plain JSON forbids.
  auto settings = h.write(".gemini/settings.json", "{\"a\": 1,}");
  try {
    prune_stale_wiring(std::nullopt, std::nullopt);
    // Reached only if nothing was thrown; without it the test would pass in silence.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), settings.string() + " is not plain JSON");
  }
  // Codex's file was already written when Gemini's failed, and it isn't put back. The caller gets
  // the error instead of the list of removed commands.
  EXPECT_EQ(h.read(".codex/config.toml"), "");
}

}  // namespace
}  // namespace zn::setup
