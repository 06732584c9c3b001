// Each host's row against a fake home: what it writes, what it leaves alone, and what it refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "config/config.hpp"
#include "fixture.hpp"
#include "rt/error.hpp"
#include "setup/hosts.hpp"

namespace zn::setup {
namespace {

using setup_test::Home;

// Runs the setup rows of the hosts against files in a temporary home and compares the exact text
// they leave. A row takes the program to name, a flag that unwires and a flag that only reports;
// it returns lines and notes for the person, or throws Error when it refuses. Tests that touch
// files build a Home first, because the rows find their folders through the environment it sets.
// Claude Code is played by small shell scripts that log or answer its calls. The EveryHost tests
// then go through agent_table and detected_agents to check that what was written is also read back
// correctly.
std::string lines_of(const std::optional<WiringChange>& c) {
  std::string out;
  for (const auto& l : c->lines) out += l + "\n";
  return out;
}

// Gives the message of the Error that f throws, or an empty string when f returns normally, so
// comparing with a non-empty text also fails if nothing was thrown. An exception of another type
// isn't caught here and fails the test by itself.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

// CRLF line ends, an inline comment and two foreign tables: things that reading and re-writing the
// TOML as a whole would easily lose. The vantor server here lives in /elsewhere, not beside h.exe,
// so it belongs to the person and must survive.
const char* kCodexSeed =
    "# settings\r\n"
    "model = \"o3\" # inline\r\n"
    "\r\n"
    "[mcp_servers.docs]\r\n"
    "command = \"docs\"\r\n"
    "\r\n"
    "[mcp_servers.vantor]\r\n"
    "command = \"/elsewhere/vantor\"\r\n";

TEST(Codex, WiringAndUnwiringLeaveEverythingElseByteForByte) {
  Home h;
  h.write(".codex/config.toml", kCodexSeed);
  // With this variable set, the row also writes it into the server's env, as the next test
  // expects. Unset, the env holds the agent name alone.
  h.env.unset("ZEPHANOR_NETWORK_HOME");
  auto wired = wire_codex(h.exe, false, false);
  ASSERT_TRUE(wired);
  EXPECT_EQ(wired->notes, std::vector<std::string>{
                              "Codex asks once to trust zephanor-network's hooks: choose \"Trust all and continue\"."});
  // The new table comes after the untouched seed with one blank line between, and it takes over
  // the file's CRLF ends.
  EXPECT_EQ(h.read(".codex/config.toml"),
            std::string(kCodexSeed) + "\r\n[mcp_servers.zephanor-network]\r\ncommand = \"" + h.exe.string() +
                "\"\r\nargs = [\"mcp\"]\r\nenv = { ZEPHANOR_NETWORK_AGENT = \"codex\" }\r\ntool_timeout_sec = "
                "660\r\ndefault_tools_approval_mode = \"approve\"\r\n");
  EXPECT_TRUE(is_wired_codex(h.exe));
  // A second wiring finds both files as it would write them. The trust note belongs to a change of
  // the hooks, so it must not come back here.
  auto again = wire_codex(h.exe, false, false);
  EXPECT_EQ(lines_of(again), "~/.codex/config.toml unchanged\n~/.codex/hooks.json unchanged\n");
  EXPECT_TRUE(again->notes.empty());

  auto removed = wire_codex(h.exe, true, false);
  EXPECT_TRUE(removed->notes.empty());
  // The blank line that wiring put before the table has to go as well, or the file would grow with
  // each round of wiring and unwiring.
  EXPECT_EQ(h.read(".codex/config.toml"), kCodexSeed);
  EXPECT_FALSE(fs::exists(h.home / ".codex/hooks.json")) << "setup made it, and it holds nothing now";
}

TEST(Codex, OurTableIsReplacedWhereItStandsAndTheOldServerOfThisProgramGoes) {
  Home h;
  // A vantor in the same folder as h.exe is taken for an older copy of this program, so its server
  // is removed. The seed of the test above has the same table name with a path elsewhere, and
  // there it stays: the path decides, not the name.
  const std::string old_copy = (h.exe.parent_path() / "vantor").string();
  h.write(".codex/config.toml", "[mcp_servers.zephanor-network]\ncommand = \"/old/zephanor-network\"\nextra = 1\n\n"
                                "[mcp_servers.vantor]\ncommand = \"" + old_copy + "\"\n\n[after]\nx = 1\n");
  ASSERT_TRUE(wire_codex(h.exe, false, false));
  // Our table keeps its place ahead of [after] instead of moving to the end, and it is replaced as
  // a whole: the unknown key extra = 1 doesn't survive.
  EXPECT_EQ(h.read(".codex/config.toml"),
            "[mcp_servers.zephanor-network]\ncommand = \"" + h.exe.string() +
                "\"\nargs = [\"mcp\"]\nenv = { ZEPHANOR_NETWORK_AGENT = \"codex\", ZEPHANOR_NETWORK_HOME = \"" +
                h.state.string() + "\" }\ntool_timeout_sec = 660\ndefault_tools_approval_mode = \"approve\"\n\n"
                "[after]\nx = 1\n");
}

TEST(Codex, ConfigThatDoesNotParseFailsTheRowAndStaysAsItWas) {
  Home h;
  auto path = h.write(".codex/config.toml", "model = \n");
  EXPECT_EQ(error_of([&] { wire_codex(h.exe, false, false); }), "parsing " + path.string());
  EXPECT_EQ(h.read(path), "model = \n");
  // The hooks file must not appear either: a row that fails on its config leaves no half-made
  // wiring behind.
  EXPECT_FALSE(fs::exists(h.home / ".codex/hooks.json"));
}

TEST(Codex, AnEmptyCodexHomeCountsAsUnset) {
  Home h;
  // Set but empty is a different state from the unset variable that Home leaves. Taken literally,
  // it would give an empty folder path instead of ~/.codex.
  h.env.set("CODEX_HOME", "");
  fs::create_directories(h.home / ".codex");
  ASSERT_TRUE(wire_codex(h.exe, false, false));
  EXPECT_TRUE(fs::exists(h.home / ".codex/config.toml"));
}

TEST(Grok, PermissionIsAddedOnceAndTakenOutWithItsSection) {
  Home h;
  h.write(".grok/config.toml", "model = \"g\"\n");
  ASSERT_TRUE(wire_grok(h.exe, false, false));
  // Wired twice on purpose: the permission must still be in the list once, which the search for
  // the complete allow line below proves.
  ASSERT_TRUE(wire_grok(h.exe, false, false));
  std::string text = h.read(".grok/config.toml");
  EXPECT_NE(text.find("\nenabled = true\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n[permission]\nallow = [\"MCPTool(zephanor-network__*)\"]\n"), std::string::npos) << text;
  EXPECT_TRUE(is_wired_grok(h.exe));
  auto removed = wire_grok(h.exe, true, false);
  // The [permission] section was made by wiring and is empty without our entry, so the section
  // goes too and the file is back to its first line.
  EXPECT_EQ(h.read(".grok/config.toml"), "model = \"g\"\n");
  EXPECT_EQ(removed->lines.back(), "removed ~/.grok/hooks/zephanor-network.json");
  EXPECT_FALSE(fs::exists(h.home / ".grok/hooks/zephanor-network.json"));

  // Now the person already has the section. Our entry is appended to their list, and unwiring
  // takes out that entry alone, leaving the section and Read(*) in place.
  h.write(".grok/config.toml", "[permission]\nallow = [\"Read(*)\"]\n");
  ASSERT_TRUE(wire_grok(h.exe, false, false));
  EXPECT_NE(h.read(".grok/config.toml").find("allow = [\"Read(*)\", \"MCPTool(zephanor-network__*)\"]"),
            std::string::npos);
  wire_grok(h.exe, true, false);
  EXPECT_EQ(h.read(".grok/config.toml"), "[permission]\nallow = [\"Read(*)\"]\n");
}

TEST(Cursor, VersionBecomesOneAndThePersonsHookSurvives) {
  Home h;
  h.write(".cursor/hooks.json", R"({"version": 2, "hooks": {"stop": [{"command": "say done"}]}})");
  ASSERT_TRUE(wire_cursor(h.exe, false, false));
  Json hooks = Json::parse(h.read(".cursor/hooks.json"));
  EXPECT_EQ(hooks["version"], 1);
  // The person's own stop hook and ours, side by side under one event.
  EXPECT_EQ(hooks["hooks"]["stop"].size(), 2u);
  EXPECT_EQ(hooks["hooks"]["postToolUse"][0]["matcher"], "*");
  wire_cursor(h.exe, true, false);
  // Unwiring takes our hooks and the events that held nothing else, such as postToolUse. The
  // version stays 1; the earlier 2 isn't brought back.
  EXPECT_EQ(Json::parse(h.read(".cursor/hooks.json")),
            Json::parse(R"({"version": 1, "hooks": {"stop": [{"command": "say done"}]}})"));
}

// Unwiring a JSON host whose folder holds nothing writes no file, and says each file is unchanged.
TEST(JsonHosts, UnwiringNeverCreatesAFile) {
  // One host: the folder to create under the home, the call that unwires it, and the exact lines
  // it must report.
  struct Case {
    const char* folder;
    std::function<std::optional<WiringChange>(const fs::path&)> unwire;
    const char* lines;
  };
  const std::vector<Case> cases = {
      {".cursor", [](const fs::path& exe) { return wire_cursor(exe, true, false); },
       "~/.cursor/mcp.json unchanged\n~/.cursor/hooks.json unchanged\n"},
      {".gemini", [](const fs::path& exe) { return wire_gemini(exe, true, false); },
       "~/.gemini/settings.json unchanged\n"},
      {".copilot", [](const fs::path& exe) { return wire_copilot(exe, true, false); },
       "~/.copilot/mcp-config.json unchanged\n"},
      {".zcode/cli", [](const fs::path& exe) { return wire_zcode(exe, true, false); }, "no MCP server to remove\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Home h;
    // The folder exists but is empty, so the row has a host to work on and no file to read.
    fs::create_directories(h.home / c.folder);
    EXPECT_EQ(lines_of(c.unwire(h.exe)), c.lines);
    // Walks the whole home, so a file left anywhere in it is caught, not just the ones named in
    // the lines. Folders are allowed.
    for (const auto& e : fs::recursive_directory_iterator(h.home))
      EXPECT_TRUE(e.is_directory()) << e.path() << " was created";
  }
}

TEST(Cursor, AListIsRefusedAndNeitherFileChanges) {
  Home h;
  h.write(".cursor/mcp.json", "[\"a\"]");
  // The message quotes what was found, and the row stops there: mcp.json is checked before
  // hooks.json is written, so a refusal leaves no hooks without their server.
  EXPECT_EQ(error_of([&] { wire_cursor(h.exe, false, false); }),
            "expected a JSON object, found [\"a\"]; not touching it");
  EXPECT_EQ(h.read(".cursor/mcp.json"), "[\"a\"]");
  EXPECT_FALSE(fs::exists(h.home / ".cursor/hooks.json"));
}

TEST(Gemini, ItsHomeSettingIsTheFolderItselfAndTheNoteComesOnlyWithAChange) {
  Home h;
  // The folder named by the variable holds settings.json directly, with no .gemini level below it.
  // Only the fallback under HOME adds .gemini, as the last check shows.
  h.env.set("GEMINI_CLI_HOME", (h.tmp.path / "g").string());
  fs::create_directories(h.tmp.path / "g");
  auto first = wire_gemini(h.exe, false, false);
  EXPECT_EQ(first->notes.size(), 1u);
  Json s = Json::parse(h.read(h.tmp.path / "g/settings.json"));
  // Milliseconds here: 660000 is the same 11 minutes that the Codex table writes as
  // tool_timeout_sec = 660. Mixing up the units would make the limit a thousand times too short or
  // too long.
  EXPECT_EQ(s["mcpServers"]["zephanor-network"]["timeout"], 660000);
  EXPECT_EQ(s["hooks"]["SessionEnd"][0]["hooks"][0]["timeout"], 5000);
  // Nothing changes on the second run, so the one note of the first run isn't repeated.
  EXPECT_TRUE(wire_gemini(h.exe, false, false)->notes.empty());
  h.env.set("GEMINI_CLI_HOME", "");
  EXPECT_EQ(gemini_home(), h.home / ".gemini");
}

TEST(Copilot, UnwiringWithoutItsHookFileGivesOnlyTheServerLine) {
  Home h;
  fs::create_directories(h.home / ".copilot");
  // The hook file is wholly ours and is deleted rather than edited, so when it isn't there it gets
  // no line at all. The shared server file is named even when unchanged.
  EXPECT_EQ(lines_of(wire_copilot(h.exe, true, false)), "~/.copilot/mcp-config.json unchanged\n");
  EXPECT_FALSE(fs::exists(h.home / ".copilot/mcp-config.json"));
  wire_copilot(h.exe, false, false);
  // This host counts in seconds, under a key of its own, unlike the millisecond timeouts in
  // Gemini's settings.
  EXPECT_EQ(Json::parse(h.read(".copilot/hooks/zephanor-network.json"))["hooks"]["agentStop"][0]["timeoutSec"], 10);
}

TEST(ZCode, ChoosesItsFileByWhereTheServersAre) {
  Home h;
  fs::create_directories(h.home / ".zcode/cli");
  // With neither file there, unwiring has no path to name and says so in words.
  EXPECT_EQ(lines_of(wire_zcode(h.exe, true, false)), "no MCP server to remove\n");
  wire_zcode(h.exe, false, false);
  // Without ~/.agents/mcp.json the server goes into ZCode's own file, nested under mcp.servers.
  EXPECT_EQ(Json::parse(h.read(".zcode/cli/config.json"))["mcp"]["servers"].begin().key(), "zephanor-network");
  EXPECT_TRUE(is_wired_zcode(h.exe));
  wire_zcode(h.exe, true, false);
  EXPECT_FALSE(fs::exists(h.home / ".zcode/cli/config.json")) << "setup made it, and it holds nothing now";

  // Now the shared file lists a server, so ours belongs there, while an entry of ours still stands
  // in ZCode's own file. Wiring has to add the one and remove the other in a single run, or the
  // host would have the server twice.
  h.write(".agents/mcp.json", R"({"mcpServers": {"other": {}}})");
  h.write(".zcode/cli/config.json", R"({"mcp": {"servers": {"zephanor-network": {}}}})");
  auto change = wire_zcode(h.exe, false, false);
  EXPECT_EQ(lines_of(change), "updated ~/.agents/mcp.json\nupdated ~/.zcode/cli/config.json\n");
  EXPECT_TRUE(Json::parse(h.read(".agents/mcp.json"))["mcpServers"].contains("zephanor-network"));
  // It held our server alone, without a backup: a file of ours, gone once the server moved out.
  EXPECT_FALSE(fs::exists(h.home / ".zcode/cli/config.json"));
}

TEST(Plugins, PathsAreEscapedForTheStringAndJsoncGetsANote) {
  Home h;
  // The path is /a "q"\b/zephanor-network. Inside the plugin's quoted string each quote and
  // backslash needs a backslash before it, or the string would end early or name another path.
  const fs::path odd = "/a \"q\"\\b/zephanor-network";
  std::string text = opencode_plugin(odd);
  EXPECT_NE(text.find("const ENGINE = \"/a \\\"q\\\"\\\\b/zephanor-network\";"), std::string::npos);
  // No trace of the template's placeholder may remain, or the plugin would try to run that text as
  // a program.
  EXPECT_EQ(text.find("__ENGINE_EXE__"), std::string::npos);
  EXPECT_NE(pi_plugin(odd).find("const ENGINE = \"/a \\\"q\\\"\\\\b/zephanor-network\";"), std::string::npos);

  // A .jsonc file may hold comments, so the row doesn't edit it. It puts the command to add into a
  // note, and makes no opencode.json beside it that would compete with the person's file.
  h.write(".config/opencode/opencode.jsonc", "{}");
  // The old plugin names a vantor beside h.exe, which marks it as an earlier copy of this
  // program's plugin. Left in place, it would run next to the new one.
  h.write(".config/opencode/plugins/vantor.ts", "const ENGINE = \"" + (h.exe.parent_path() / "vantor").string() + "\";");
  auto change = wire_opencode(h.exe, false, false);
  ASSERT_EQ(change->notes.size(), 1u);
  EXPECT_NE(change->notes[0].find("\"command\": [\"" + h.exe.string() + "\", \"mcp\"]"), std::string::npos);
  EXPECT_FALSE(fs::exists(h.home / ".config/opencode/opencode.json"));
  EXPECT_FALSE(fs::exists(h.home / ".config/opencode/plugins/vantor.ts"));
  EXPECT_EQ(lines_of(change), "removed ~/.config/opencode/plugins/vantor.ts\nupdated "
                              "~/.config/opencode/plugins/zephanor-network.ts\n");
  // The old plugin is gone by now, so only the current one is reported.
  EXPECT_EQ(lines_of(wire_opencode(h.exe, false, false)), "~/.config/opencode/plugins/zephanor-network.ts unchanged\n");
}

TEST(DeepSeek, PatchFileCases) {
  // The quote in the path tests YAML's single-quoted style, where a quote is written twice: /o'k
  // becomes '/o''k'.
  const fs::path exe = "/o'k/zephanor-network";
  const std::string block = "# === zephanor-network MCP BEGIN ===\n- insert:\n    - id: mcp-zephanor-network\n"
                            "      name: '@deepseek-ai/dsh-mcp-client'\n      config:\n        serverName: "
                            "zephanor-network\n        transport: stdio\n        command: '/o''k/zephanor-network'\n"
                            "        args:\n          - mcp\n        env:\n          ZEPHANOR_NETWORK_AGENT: dsh\n"
                            "        toolCallTimeoutMs: 660000\n# === zephanor-network MCP END ===\n";
  struct Case {
    std::string text, wired;
  };
  // Empty text, a bare [] and comments alone hold no entries: the [] line gives way to the block,
  // since a list can't be both [] and dashed entries, and comments stay. After real entries the
  // block follows a blank line, and a missing final newline is added first.
  const Case cases[] = {
      {"", block},
      {"[]\n", block},
      {"# mine\n[]  \n", "# mine\n" + block},
      {"# only a comment", "# only a comment\n" + block},
      {"- insert: []\n", "- insert: []\n\n" + block},
      {"- insert: []", "- insert: []\n\n" + block},
  };
  for (const auto& c : cases) {
    std::string wired = dsh_patched(c.text, exe, false);
    EXPECT_EQ(wired, c.wired) << c.text;
    // Patching text that already has the block replaces it by the same block, so nothing is added
    // on a second run.
    EXPECT_EQ(dsh_patched(wired, exe, false), wired);
    std::string back = dsh_patched(wired, exe, true);
    // Checked only for texts with entries, as a file without any comes back as a list of its own
    // form. "- insert: []" without a final newline returns with one: wiring added it and unwiring
    // can't know.
    if (c.text.find("- insert") != std::string::npos) EXPECT_EQ(back, c.text.back() == '\n' ? c.text : c.text + "\n");
  }
  // With the block gone no entry is left, so an explicit empty list is written: an empty document
  // would be null in YAML, not a list.
  EXPECT_EQ(dsh_patched(block, exe, true), "[]\n");

  // The block itself is built with LF. In a CRLF file its ends must be turned too: the first
  // newline has to follow a CR, and the counts of CR and LF have to match.
  const std::string crlf = dsh_patched("- a: 1\r\n", exe, false);
  EXPECT_EQ(crlf.find("\n"), crlf.find("\r\n") + 1);
  EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\n'), std::count(crlf.begin(), crlf.end(), '\r'));

  // Our entry starts in the first column, so it fits only into a list that starts there too. Added
  // to a mapping or below an indented list, it would make the file invalid.
  EXPECT_EQ(error_of([&] { dsh_patched("key: value\n", exe, false); }),
            "it isn't a top-level list of patch entries (`- …` from the first column); add the zephanor-network MCP "
            "entry yourself");
  EXPECT_EQ(error_of([&] { dsh_patched("  - indented\n", exe, false); }).substr(0, 13), "it isn't a to");
  // The person's own server is recognized by its name even when quoted and followed by a comment.
  // Adding ours would give two servers of one name.
  EXPECT_EQ(error_of([&] { dsh_patched("- x:\n    serverName: \"zephanor-network\" # mine\n", exe, false); }),
            "it already has a zephanor-network MCP server of your own; left as is");
  // A block whose end marker went counts as the person's own server.
  std::string cut = block.substr(0, block.find("# === zephanor-network MCP END"));
  EXPECT_EQ(error_of([&] { dsh_patched(cut, exe, false); }),
            "it already has a zephanor-network MCP server of your own; left as is");
}

TEST(DeepSeek, RowRefusesWithThePathAndLeavesTheFile) {
  Home h;
  auto path = h.write(".dsh/vadidi.patch.yml", "key: value\n");
  // dsh_patched knows only the text, so the row puts the file's path before its message. The 26
  // characters compared end just inside that message.
  EXPECT_EQ(error_of([&] { wire_dsh(h.exe, false, false); }).substr(0, 26), "~/.dsh/vadidi.patch.yml: i");
  EXPECT_EQ(h.read(path), "key: value\n");
}

TEST(Claude, ReRegistersAServerOfAnotherPathAndNotesASettingsProblem) {
  Home h;
  auto log = h.tmp.path / "claude.log";
  // Logs its arguments, then answers by the second and third: our server is registered with
  // another path, vantor isn't registered, and every other call succeeds.
  auto claude = h.script("bin/claude", "#!/bin/sh\necho \"$*\" >> " + log.string() +
                                           "\ncase \"$2 $3\" in\n  \"get zephanor-network\") echo /other/path; "
                                           "exit 0 ;;\n  \"get vantor\") exit 1 ;;\nesac\nexit 0\n");
  h.env.set("ZEPHANOR_NETWORK_CLAUDE_BIN", claude.string());
  h.env.set("CLAUDE_CONFIG_DIR", (h.tmp.path / "claude").string());
  // A string where a list belongs. The permission is a convenience, so this becomes a note and the
  // registration still goes on.
  h.write(h.tmp.path / "claude/settings.json", R"({"permissions": {"allow": "everything"}})");
  auto change = wire_claude(h.exe, false, false);
  EXPECT_EQ(lines_of(change), "added the zephanor-network MCP server (user scope)\n");
  ASSERT_EQ(change->notes.size(), 1u);
  EXPECT_EQ(change->notes[0], "couldn't allow ask_user in Claude Code's settings (" +
                                  (h.tmp.path / "claude/settings.json").string() +
                                  ": permissions.allow isn't a list): it asks once to allow it");
  // The order matters: the old registration has to be removed before the new one is added. No
  // removal of vantor is logged, because its get exited with 1.
  EXPECT_EQ(h.read(log), "mcp get vantor\nmcp get zephanor-network\nmcp remove zephanor-network --scope user\n"
                         "mcp add --scope user zephanor-network -- " + h.exe.string() + " mcp\n");

  // Valid settings now. The run with the last flag true must leave them byte for byte; the run
  // after it adds the permission.
  h.write(h.tmp.path / "claude/settings.json", R"({"model": "x"})");
  wire_claude(h.exe, false, true);
  EXPECT_EQ(h.read(h.tmp.path / "claude/settings.json"), R"({"model": "x"})");
  wire_claude(h.exe, false, false);
  EXPECT_EQ(Json::parse(h.read(h.tmp.path / "claude/settings.json"))["permissions"]["allow"][0],
            "mcp__zephanor-network__ask_user");
  wire_claude(h.exe, true, false);
  // The permissions object was made for our entry, so it goes with it instead of staying behind
  // empty.
  EXPECT_EQ(Json::parse(h.read(h.tmp.path / "claude/settings.json")), Json::parse(R"({"model": "x"})"));
}

TEST(Claude, AFailedAddFailsTheRowWithItsErrorOutput) {
  Home h;
  // Here get finds nothing and add fails with padded text on the error stream. The row's message
  // carries that text with the blanks around it cut off.
  auto claude = h.script("bin/claude", "#!/bin/sh\ncase \"$2\" in\n  get) exit 1 ;;\n  add) echo '  no config dir  ' >&2; "
                                       "exit 3 ;;\nesac\n");
  h.env.set("ZEPHANOR_NETWORK_CLAUDE_BIN", claude.string());
  EXPECT_EQ(error_of([&] { wire_claude(h.exe, false, false); }), "claude mcp add failed: no config dir");
  // The settings step ran before the failure and stays done.
  EXPECT_EQ(lines_of(wire_claude(h.exe, true, false)), "updated ~/.claude/settings.json\nnothing to remove\n");
}

TEST(Sorvel, SwitchesTheSettingOnceAndSaysWhenItIsAlreadySet) {
  Home h;
  auto sorvel = h.script("bin/sorvel", "#!/bin/sh\n");
  h.env.set("ZEPHANOR_NETWORK_SORVEL_BIN", sorvel.string());
  // The report-only run gives the same line as the real one, so the line alone doesn't show
  // whether anything was stored; the config read after it does.
  EXPECT_EQ(lines_of(wire_sorvel(h.exe, false, true)), "lists your live Sorvel sessions\n");
  EXPECT_FALSE(config::read_config().sorvel);
  EXPECT_EQ(lines_of(wire_sorvel(h.exe, false, false)), "lists your live Sorvel sessions\n");
  EXPECT_TRUE(is_wired_sorvel(h.exe));
  EXPECT_EQ(lines_of(wire_sorvel(h.exe, false, false)), "already set\n");
  EXPECT_EQ(lines_of(wire_sorvel(h.exe, true, false)), "stopped listing Sorvel sessions\n");
}

// Every host whose wiring names a program by its path is judged by that program: gone, the row says so
// and names it; there and runnable, the row names it; a host never runs another.
TEST(EveryHost, AWiringToAProgramThatIsGoneIsNamed) {
  Home h;
  for (const char* dir : {".codex", ".grok", ".cursor", ".zcode/cli", ".gemini", ".copilot", ".config/opencode",
                          ".pi/agent", ".dsh"})
    fs::create_directories(h.home / dir);
  // In the order detected_agents returns them, as the loop below compares by position. The claude
  // and sorvel rows are missing because Home points their programs at a path that isn't there.
  const std::vector<std::string> keys = {"codex", "grok", "cursor", "zcode", "gemini", "copilot", "opencode", "pi", "dsh"};
  auto wire_all = [&](const fs::path& program) {
    // A failed ASSERT inside the lambda only leaves the lambda, not the test; the checks after the
    // call still run.
    for (const auto& row : agent_table())
      if (std::find(keys.begin(), keys.end(), row.key) != keys.end()) ASSERT_TRUE(row.wire(program, false, false));
  };
  // A path with a space and a quote, as a person's folder may have.
  const fs::path gone = h.tmp.path / "it's gone" / "zephanor-network";
  wire_all(gone);
  auto found = detected_agents(h.exe);
  // An ASSERT, since the loop indexes found by the positions of keys.
  ASSERT_EQ(found.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(found[i].key, keys[i]);
    // The entries were written a moment ago, yet they don't count as wired: the program they name
    // has to exist and be runnable.
    EXPECT_FALSE(found[i].wired);
    EXPECT_EQ(found[i].missing_program, gone);
  }
  // Wired to this program, which runs.
  h.script(h.exe, "#!/bin/sh\n");
  wire_all(h.exe);
  for (const auto& agent : detected_agents(h.exe)) {
    SCOPED_TRACE(agent.key);
    EXPECT_TRUE(agent.wired);
    EXPECT_EQ(agent.program, h.exe);
    EXPECT_EQ(agent.missing_program, std::nullopt);
  }
  // A file that is not a program counts as gone too.
  h.write(gone, "text");
  wire_all(gone);
  for (const auto& agent : detected_agents(h.exe)) EXPECT_EQ(agent.missing_program, gone) << agent.key;
}

// A wiring that names another program which runs (a person's wrapper of this one) is what the host
// runs as our server: it counts as wired, to that program, and doctor's handshake says if it works.
TEST(EveryHost, AWiringToAnotherProgramThatRunsIsJudgedByThatProgram) {
  Home h;
  for (const char* dir : {".codex", ".grok", ".cursor", ".zcode/cli", ".gemini", ".copilot", ".config/opencode",
                          ".pi/agent", ".dsh"})
    fs::create_directories(h.home / dir);
  h.script(h.exe, "#!/bin/sh\n");
  // Neither h.exe nor a name this program has gone by, so only the path in the entry can lead
  // detected_agents to it.
  const fs::path wrapper = h.script(h.tmp.path / "bin" / "zn-wrapped", "#!/bin/sh\nexec zephanor-network \"$@\"\n");
  for (const auto& row : agent_table())
    if (row.key != "claude" && row.key != "sorvel") ASSERT_TRUE(row.wire(wrapper, false, false)) << row.key;
  for (const auto& agent : detected_agents(h.exe)) {
    SCOPED_TRACE(agent.key);
    EXPECT_TRUE(agent.wired);
    // The program reported is the one the entry names, not the h.exe passed in.
    EXPECT_EQ(agent.program, wrapper);
    EXPECT_EQ(agent.missing_program, std::nullopt);
  }
}

// `setup` says Claude Code is already set only for the registration it would make itself: this program,
// run as `mcp`, with no entry that moves its state folder; any other is registered again.
TEST(Claude, OnlyTheRegistrationSetupWouldMakeIsAlreadySet) {
  Home h;
  auto log = h.tmp.path / "claude.log";
  // The script prints this file as its answer to get, so a case changes the registration by
  // writing the file and the script stays the same.
  auto shown = h.tmp.path / "registration";
  auto claude = h.script("bin/claude", "#!/bin/sh\necho \"$*\" >> " + log.string() +
                                           "\ncase \"$2 $3\" in\n  \"get zephanor-network\") cat " + shown.string() +
                                           "; exit 0 ;;\n  \"get vantor\") exit 1 ;;\nesac\nexit 0\n");
  h.env.set("ZEPHANOR_NETWORK_CLAUDE_BIN", claude.string());
  h.env.set("CLAUDE_CONFIG_DIR", (h.tmp.path / "claude").string());
  const std::string exe = h.exe.string();
  struct Case {
    std::string command, args, env;
    bool already;
  };
  // Extra variables don't matter as long as the state folder is this one. Another folder, a
  // relative one or one with an unexpanded ~ can't be taken for h.state, so the server is added
  // again. An added argument or a path that merely begins with the right one, as with -old, isn't
  // a match either.
  const Case cases[] = {
      {exe, "mcp", "", true},
      {exe, "mcp", "    ZEPHANOR_NETWORK_AGENT=claude\n    ZEPHANOR_NETWORK_HOME=" + h.state.string() + "\n", true},
      {exe, "mcp", "    ZEPHANOR_NETWORK_HOME=/elsewhere\n", false},
      {exe, "mcp", "    ZEPHANOR_NETWORK_HOME=.zn\n", false},
      {exe, "mcp", "    ZEPHANOR_NETWORK_HOME=~/state\n", false},
      {exe, "mcp --as x", "", false},
      {exe + "-old", "mcp", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args + " " + c.env);
    h.write(shown, "zephanor-network:\n  Scope: User config (available in all your projects)\n  Status: ✓ Connected\n"
                   "  Type: stdio\n  Command: " + c.command + "\n  Args: " + c.args + "\n" +
                       (c.env.empty() ? "" : "  Environment:\n" + c.env) +
                       "\nTo remove this server, run `claude mcp remove \"zephanor-network\" -s user`\n");
    // Starts each case with an empty log, or an add from an earlier case would be found again.
    // Removing a log that doesn't exist yet is no error.
    fs::remove(log);
    auto change = wire_claude(h.exe, false, false);
    ASSERT_TRUE(change);
    // Only the last line is compared, because a change to the settings file is reported before the
    // server's line.
    EXPECT_EQ(change->lines.back(), c.already ? "zephanor-network MCP server already set"
                                              : "added the zephanor-network MCP server (user scope)");
    EXPECT_EQ(h.read(log).find("mcp add --scope user zephanor-network -- " + exe + " mcp\n") != std::string::npos,
              !c.already);
  }
}

}  // namespace
}  // namespace zn::setup
