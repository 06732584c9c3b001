// `setup`, `doctor` and the wiring ops on the real program, run from a copy whose path holds a space and
// a "'", in a fake home with every host's folder holding the person's own content and fake `claude`,
// `sorvel`, `systemctl`, `loginctl` and `launchctl` programs that log their arguments.

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "daemon_ready.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

namespace {

using zn::test::slurp;

// Logs the name it was called by and its arguments, then ends with status 0 and prints nothing, so
// a caller takes each call as a success. Called as `systemctl --user daemon-reload`, it adds
// exactly that line to the file named by CALLS, which tests read back to see what ran and in which
// order.
const char* kFakeTool = R"(#!/bin/sh
echo "$(basename "$0") $*" >> "$CALLS"
)";

// Registered servers live in files beside the log; `get` prints the program `add` stored, as Claude
// Code's own listing shows it.
const char* kFakeClaude = R"sh(#!/bin/sh
echo "claude $*" >> "$CALLS"
reg="$CALLS.claude-$3"
case "$2" in
  get) [ -f "$reg" ] || exit 1; echo "$3:"; echo "  Type: stdio"; echo "  Command: $(cat "$reg")"; echo "  Args: mcp" ;;
  add) shift 6; echo "$1" > "$CALLS.claude-zephanor-network" ;;
  remove) rm -f "$reg" ;;
esac
exit 0
)sh";

// Holds comments, a server table and a table after it, so a byte comparison shows whether an edit
// reflowed the file or moved anything the person wrote.
const char* kCodexSeed =
    "# my codex settings\n"
    "model = \"o3\"  # keep this\n"
    "\n"
    "[mcp_servers.docs]\n"
    "command = \"docs-server\"\n"
    "args = [ \"--fast\" ]\n"
    "\n"
    "[profiles.work]\n"
    "model = \"o4\"\n";
// Its lines end in CRLF, so what setup adds has to use CRLF as well, and removal has to give back
// these exact bytes.
const char* kDshSeed = "# patches\r\n- insert:\r\n    - id: mine\r\n";
// The server names are deliberately not in alphabetical order: a rewrite that sorted the keys
// would put "alpha" first and fail the order check after removal.
const char* kCursorSeed = R"({"mcpServers": {"zeta": {"command": "z"}, "alpha": {"command": "a"}}, "theme": "dark"})";
// Already has a server and an AfterTool hook of the person's, so setup has to join both lists
// rather than replace them.
const char* kGeminiSeed =
    R"({"theme": "dark", "mcpServers": {"mine": {"command": "m"}}, "hooks": {"AfterTool": [{"hooks": [{"type": "command", "command": "my-linter"}]}]}})";

// The program is copied once for the whole suite, while each test gets its own temporary folder,
// home, state folder, fake tools and call log. A test first shapes `home` and `env`, then calls
// `run`, then reads the output, the files and the log.
class SetupEndToEnd : public ::testing::Test {
 protected:
  // Shared by the tests of the suite and set before the first of them, so a test may run or copy
  // `exe` but must not change or remove it.
  static inline fs::path bin_root;
  static inline fs::path exe;

  // mkdtemp writes the folder's real name over the X's, so the template has to be a writable array
  // and not a pointer to a literal.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/zn-setup-bin-XXXXXX";
    bin_root = ::mkdtemp(tmpl);
    // A path like this only survives if each format quotes it by its own rule: a shell command
    // turns the quote into '\'' and YAML doubles it, while the JSON and TOML strings hold it as it
    // is.
    fs::path dir = bin_root / "my tools" / "it's";
    fs::create_directories(dir);
    exe = dir / "zephanor-network";
    fs::copy_file(ZN_BINARY, exe);
  }
  static void TearDownTestSuite() { fs::remove_all(bin_root); }

  // Has to stay above the paths below: members are initialised in the order they are declared, and
  // those are built from `tmp.path`.
  zn::test::TempDir tmp;
  fs::path home = tmp.path / "home";
  fs::path state = tmp.path / "state";
  fs::path fake = tmp.path / "fakebin";
  fs::path calls = tmp.path / "calls.log";
  // Copied at each `run`, so a change made by a test counts for the runs after it and not for
  // those before.
  std::map<std::string, std::string> env;

  void SetUp() override {
    env = zn::testing::test_env(tmp.path.string());
    // With this variable set, setup could not be tested on its login service. Erasing a name that
    // isn't there does nothing. Tests that want a daemon without the service add it back as "1".
    env.erase("ZEPHANOR_NETWORK_NO_SERVICE");
    // The fake folder comes first so that its systemctl hides the machine's own. The system
    // folders stay because the fake scripts need sh, basename, cat and rm.
    env["PATH"] = fake.string() + ":/usr/bin:/bin";
    // The name comes back in the expected `loginctl enable-linger tester` call.
    env["USER"] = "tester";
    env["CALLS"] = calls.string();
    // Hosts are found by their folders alone, whatever is installed on this machine.
    for (const char* name : {"CODEX", "GROK", "CURSOR-AGENT", "GEMINI", "COPILOT", "OPENCODE", "PI", "DSH"})
      env[std::string("ZEPHANOR_NETWORK_") + name + "_BIN"] = (tmp.path / "absent").string();
    // Needed before the link below, as create_symlink makes no parent folders.
    fs::create_directories(fake);
    // The program by its name on PATH, as an installed one is: hints then name it so.
    fs::create_symlink(exe, fake / "zephanor-network");
    for (const char* tool : {"systemctl", "loginctl", "launchctl", "sorvel"}) script(fake / tool, kFakeTool);
    script(fake / "claude", kFakeClaude);
    env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (fake / "claude").string();
    env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (fake / "sorvel").string();
  }

  // `stop` goes first so that a daemon started through the program can end before the check for
  // leftovers. Its result is ignored, because many tests leave no daemon to stop. It runs with
  // `env` as the test left it.
  void TearDown() override {
    // doctor's auto-start may have left a daemon behind
    run({"stop"});
    zn::test::expect_all_ended(tmp.path, state);
  }

  // Sets the mode to owner read, write and execute, replacing what the file had; without the
  // execute bit the program could not start it. Calling it again on the same path replaces the
  // script, which is how one test gets a systemctl that fails.
  static void script(const fs::path& path, const char* text) {
    tmp_write(path, text);
    fs::permissions(path, fs::perms::owner_all);
  }
  // Creates missing parent folders and overwrites an existing file. Binary mode keeps the bytes as
  // given, and the stream is a temporary that closes at the end of the statement, so the text is
  // on disk before the program runs.
  static void tmp_write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Five hosts get a settings file and four only an empty folder, so both editing and creating are
  // covered. Claude Code and Sorvel are missing here because they are found through their fake
  // programs instead.
  void seed_hosts() {
    tmp_write(home / ".codex/config.toml", kCodexSeed);
    tmp_write(home / ".dsh/vadidi.patch.yml", kDshSeed);
    tmp_write(home / ".cursor/mcp.json", kCursorSeed);
    tmp_write(home / ".gemini/settings.json", kGeminiSeed);
    tmp_write(home / ".grok/config.toml", "model = \"grok-4\"\n");
    for (const char* dir : {".copilot", ".zcode/cli", ".config/opencode", ".pi/agent"})
      fs::create_directories(home / dir);
  }

  // Always runs the shared copy at `exe`; a test that needs the program at another path fills in
  // RunOptions itself.
  zn::testing::Outcome run(std::vector<std::string> args) {
    zn::testing::RunOptions o;
    o.program = exe.string();
    o.args = std::move(args);
    o.env = env;
    return zn::testing::run_program(o);
  }

  // Every file under home and state with its bytes (the log of the fakes left out).
  std::map<std::string, std::string> snapshot() const {
    // Keyed by path, so comparing two snapshots shows a file that was added, removed or changed,
    // whatever order the folders are walked in. Folders that hold no files don't show up.
    std::map<std::string, std::string> out;
    for (const auto& top : {home, state}) {
      // The walk throws on a folder that doesn't exist, and the state folder may not have been
      // made yet.
      if (!fs::exists(top)) continue;
      for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) out[e.path().string()] = slurp(e.path());
    }
    return out;
  }
  // Catches what `snapshot` can't: a file written again with the same bytes has a new time. Only
  // home is covered, and it has to exist.
  std::map<std::string, fs::file_time_type> mtimes() const {
    std::map<std::string, fs::file_time_type> out;
    for (const auto& e : fs::recursive_directory_iterator(home))
      if (e.is_regular_file()) out[e.path().string()] = fs::last_write_time(e.path());
    return out;
  }
};

// Gives the keys in the order of the file, since ordered_json keeps it. The default json type
// would sort them, and a reordered file would go unnoticed.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& item : object.items()) out.push_back(item.key());
  return out;
}

// Picks the indented report rows and drops their indent: "Setting up x:\n  Codex: a\n- note\n"
// gives just "Codex: a". The heading and the "- " notes are left out.
std::vector<std::string> row_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < out.size()) {
    auto nl = out.find('\n', pos);
    // On a last line without a newline `nl` is npos; the length is then far too large, and substr
    // cuts it to what is left.
    std::string line = out.substr(pos, nl - pos);
    if (line.rfind("  ", 0) == 0) lines.push_back(line.substr(2));
    // Moving to the end of the text when no newline was found is what ends the loop.
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  return lines;
}

// Takes one home through five runs: a dry setup, a setup, a repeat, a dry removal and a removal.
// Each starts from the files and the call log the one before left, so the steps can't be reordered
// or run alone.
TEST_F(SetupEndToEnd, WiresEveryHostOnceThenUnwiresBackToTheSeeds) {
  seed_hosts();
  auto untouched = snapshot();
  auto preview = run({"setup", "--dry-run"});
  ASSERT_EQ(preview.status, 0) << preview.err;
  EXPECT_NE(preview.out.find("  Codex: updated ~/.codex/config.toml; updated ~/.codex/hooks.json\n"), std::string::npos);
  EXPECT_EQ(snapshot(), untouched);
  // Only the read-only `claude mcp get` ran.
  EXPECT_EQ(slurp(calls), "claude mcp get zephanor-network\nclaude mcp get vantor\nclaude mcp get zephanor-network\n");
  // Starts the log afresh, so that the checks further down can't be met by calls from the dry run.
  fs::remove(calls);

  auto first = run({"setup"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_NE(first.out.find("Setting up zephanor-network (" + exe.string() + "):\n"), std::string::npos) << first.out;
  // Each row is looked for with its indent and its newline, so extra words at the end of a row
  // fail the check too.
  for (const char* row : {"Claude Code: updated ~/.claude/settings.json; added the zephanor-network MCP server (user scope)",
                          "Codex: updated ~/.codex/config.toml; updated ~/.codex/hooks.json",
                          "Grok CLI: updated ~/.grok/config.toml; updated ~/.grok/hooks/zephanor-network.json",
                          "Cursor: updated ~/.cursor/mcp.json; updated ~/.cursor/hooks.json",
                          "ZCode Desktop: updated ~/.zcode/cli/config.json", "Gemini CLI: updated ~/.gemini/settings.json",
                          "opencode: updated ~/.config/opencode/opencode.json; updated "
                          "~/.config/opencode/plugins/zephanor-network.ts",
                          "pi: updated ~/.pi/agent/extensions/zephanor-network.ts",
                          "DeepSeek Harness: updated ~/.dsh/vadidi.patch.yml", "Sorvel: lists your live Sorvel sessions",
                          "service: installed the login service (systemd --user)"})
    EXPECT_NE(first.out.find(std::string("  ") + row + "\n"), std::string::npos) << row << "\n" << first.out;
  for (const char* note : {"- Codex asks once to trust zephanor-network's hooks: choose \"Trust all and continue\".",
                           "- Gemini CLI only runs zephanor-network in trusted folders (`/permissions trust`).",
                           "- Reload MCP in ZCode Desktop (or start a new session) to load zephanor-network.",
                           "- DeepSeek Harness reads zephanor-network messages when it checks its inbox; start a new "
                           "dsh session to load the MCP server."})
    EXPECT_NE(first.out.find(note), std::string::npos) << note;

  // What the hosts now hold.
  std::string codex = slurp(home / ".codex/config.toml");
  // The person's text has to come first, byte for byte, with the new table after it.
  EXPECT_EQ(codex.substr(0, std::string(kCodexSeed).size()), kCodexSeed);
  EXPECT_NE(codex.find("\n[mcp_servers.zephanor-network]\ncommand = \"" + exe.string() +
                       "\"\nargs = [\"mcp\"]\nenv = { ZEPHANOR_NETWORK_AGENT = \"codex\", ZEPHANOR_NETWORK_HOME = \"" +
                       state.string() + "\" }\ntool_timeout_sec = 660\ndefault_tools_approval_mode = \"approve\"\n"),
            std::string::npos)
      << codex;
  // The server is added as a table with a dotted name; no bare parent header may appear that the
  // person's file didn't have.
  EXPECT_EQ(codex.find("[mcp_servers]\n"), std::string::npos);
  // A single-quoted shell string can't hold a quote, so it is closed, an escaped quote added and
  // the string opened again: it's becomes 'it'\''s'. Hook commands are shell lines and need this,
  // while the MCP entries name the program by its plain path.
  const std::string quoted = "'" + bin_root.string() + "/my tools/it'\\''s/zephanor-network'";
  Json hooks = Json::parse(slurp(home / ".codex/hooks.json"));
  EXPECT_EQ(hooks["hooks"]["Stop"][0]["hooks"][0]["command"], quoted + " hook codex stop");
  Json gemini = Json::parse(slurp(home / ".gemini/settings.json"));
  // The person's top-level keys keep their order; "hooks" and "mcpServers" are added to in place.
  EXPECT_EQ(keys(gemini), (std::vector<std::string>{"theme", "mcpServers", "hooks"}));
  EXPECT_EQ(gemini["mcpServers"]["zephanor-network"]["command"], exe.string());
  EXPECT_EQ(gemini["hooks"]["AfterTool"][0]["hooks"][0]["command"], "my-linter");
  // Follows the seed's CRLF endings and doubles the quote of "it's", as YAML does inside single
  // quotes. The timeout is in milliseconds here, 660000, and in seconds in Codex's file, 660. The
  // BEGIN and END lines mark which part is setup's own.
  const std::string dsh_block =
      "# === zephanor-network MCP BEGIN ===\r\n- insert:\r\n    - id: mcp-zephanor-network\r\n"
      "      name: '@deepseek-ai/dsh-mcp-client'\r\n      config:\r\n        serverName: zephanor-network\r\n"
      "        transport: stdio\r\n        command: '" + bin_root.string() + "/my tools/it''s/zephanor-network'\r\n"
      "        args:\r\n          - mcp\r\n        env:\r\n          ZEPHANOR_NETWORK_AGENT: dsh\r\n"
      "        toolCallTimeoutMs: 660000\r\n# === zephanor-network MCP END ===\r\n";
  // One empty CRLF line parts the block from the person's text, and removal has to take that line
  // away too.
  EXPECT_EQ(slurp(home / ".dsh/vadidi.patch.yml"), std::string(kDshSeed) + "\r\n" + dsh_block);
  // Each file the person had is backed up once, as it was.
  EXPECT_EQ(slurp(home / ".codex/config.toml.bak-zephanor"), kCodexSeed);
  EXPECT_EQ(slurp(home / ".cursor/mcp.json.bak-zephanor"), kCursorSeed);
  EXPECT_EQ(slurp(home / ".gemini/settings.json.bak-zephanor"), kGeminiSeed);
  EXPECT_EQ(slurp(home / ".dsh/vadidi.patch.yml.bak-zephanor"), kDshSeed);
  // The choice of Sorvel is kept in the program's own settings in the state folder.
  EXPECT_NE(slurp(state / "config.toml").find("sorvel = true"), std::string::npos);

  std::string log = slurp(calls);
  EXPECT_NE(log.find("systemctl --user daemon-reload\n"), std::string::npos) << log;
  EXPECT_NE(log.find("loginctl enable-linger tester\n"), std::string::npos) << log;
  // The manager has to read the new unit file before `enable --now` can start it, so the reload
  // must come first. The unit name is cut after the dot because what follows depends on the state
  // folder.
  EXPECT_LT(log.find("systemctl --user daemon-reload\n"), log.find("systemctl --user enable --now ai.zephanor.network."));
  EXPECT_NE(log.find("claude mcp add --scope user zephanor-network -- " + exe.string() + " mcp\n"), std::string::npos);
  // A fake launchctl is on PATH too, so its absence from the log shows that it wasn't called, not
  // that it couldn't be found.
  EXPECT_EQ(log.find("launchctl"), std::string::npos) << log;

  // A second run changes nothing and says so row by row.
  auto before = mtimes();
  auto second = run({"setup"});
  ASSERT_EQ(second.status, 0) << second.err;
  for (const auto& line : row_lines(second.out)) {
    EXPECT_EQ(line.find("updated"), std::string::npos) << line;
    // Either wording counts as no change, so a row that says neither is caught here even if it
    // doesn't say "updated".
    EXPECT_TRUE(line.find("unchanged") != std::string::npos || line.find("already set") != std::string::npos) << line;
  }
  EXPECT_EQ(mtimes(), before);

  // A dry run of the removal touches nothing on disk and runs no service command.
  auto disk = snapshot();
  // The log only grows, so cutting off this many characters below leaves just the calls of the dry
  // run.
  std::string log_before = slurp(calls);
  auto dry = run({"setup", "--dry-run", "--remove"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  // Searching backwards from position 0 can only match at the very start, so this asks whether the
  // output begins with the heading.
  EXPECT_EQ(dry.out.rfind("Would change (", 0), 0u) << dry.out;
  // A dry run words its rows as the real one does; the heading is what tells them apart.
  EXPECT_NE(dry.out.find("  service: removed the login service\n"), std::string::npos);
  EXPECT_EQ(snapshot(), disk);
  std::string dry_calls = slurp(calls).substr(log_before.size());
  EXPECT_EQ(dry_calls.find("systemctl"), std::string::npos) << dry_calls;
  EXPECT_EQ(dry_calls.find("mcp remove"), std::string::npos) << dry_calls;

  auto removed = run({"setup", "--remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("  service: removed the login service\n"), std::string::npos) << removed.out;
  EXPECT_EQ(slurp(home / ".codex/config.toml"), kCodexSeed);
  EXPECT_EQ(slurp(home / ".dsh/vadidi.patch.yml"), kDshSeed);
  // Compared as parsed JSON, so a different layout after the rewrite is accepted. The order of the
  // server names is checked separately below.
  EXPECT_EQ(Json::parse(slurp(home / ".cursor/mcp.json")), Json::parse(kCursorSeed));
  EXPECT_EQ(keys(Json::parse(slurp(home / ".cursor/mcp.json"))["mcpServers"]),
            (std::vector<std::string>{"zeta", "alpha"}));
  Json gemini_after = Json::parse(slurp(home / ".gemini/settings.json"));
  EXPECT_EQ(keys(gemini_after), (std::vector<std::string>{"theme", "mcpServers", "hooks"}));
  EXPECT_EQ(gemini_after["mcpServers"], Json::parse(kGeminiSeed)["mcpServers"]);
  EXPECT_EQ(gemini_after["hooks"], Json::parse(kGeminiSeed)["hooks"]);
  EXPECT_FALSE(fs::exists(home / ".config/opencode/plugins/zephanor-network.ts"));
  EXPECT_FALSE(fs::exists(home / ".config/systemd/user"/ "ai.zephanor.network.service"));
  // What setup made and now holds nothing goes; the person's own files stay, beside their backups.
  std::set<std::string> left;
  // Paths relative to home make the result independent of the temporary folder's name.
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) left.insert(fs::relative(e.path(), home).string());
  std::set<std::string> seeds;
  // Cursor's hook file keeps its "version" and the backup taken of it: it is not left empty.
  for (const char* seed : {".codex/config.toml", ".dsh/vadidi.patch.yml", ".cursor/mcp.json", ".gemini/settings.json",
                           ".grok/config.toml", ".cursor/hooks.json"}) {
    seeds.insert(seed);
    seeds.insert(std::string(seed) + ".bak-zephanor");
  }
  // Equal sets fail both ways: on a leftover that setup made and on a file of the person's, or its
  // backup, that went missing.
  EXPECT_EQ(left, seeds);
  log = slurp(calls);
  EXPECT_NE(log.find("systemctl --user disable --now ai.zephanor.network."), std::string::npos) << log;
  EXPECT_NE(log.find("claude mcp remove zephanor-network --scope user\n"), std::string::npos) << log;
}

// A list is valid JSON but has no place for an "mcpServers" key. Setup skips that host, gives the
// reason both in its row and in a closing note, and still ends with status 0.
TEST_F(SetupEndToEnd, ACursorFileThatIsAListIsLeftAloneWithItsReason) {
  tmp_write(home / ".cursor/mcp.json", "[1, 2]\n");
  auto out = run({"setup", "--no-service"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The value is printed in compact form, [1,2], though the file says [1, 2]; the file itself has
  // to keep its bytes.
  EXPECT_NE(out.out.find("  Cursor: skipped (expected a JSON object, found [1,2]; not touching it)\n"),
            std::string::npos)
      << out.out;
  EXPECT_NE(out.out.find("- Cursor not set up: expected a JSON object, found [1,2]; not touching it\n"),
            std::string::npos);
  EXPECT_EQ(out.out.find("service:"), std::string::npos);
  EXPECT_EQ(slurp(home / ".cursor/mcp.json"), "[1, 2]\n");
  // Cursor's other file isn't written either: a host is not left half set up.
  EXPECT_FALSE(fs::exists(home / ".cursor/hooks.json"));
}

TEST_F(SetupEndToEnd, NoHostFoundSaysSoAndStillInstallsTheService) {
  // Home holds no host folder here, so pointing these two at a missing program leaves nothing to
  // find.
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (tmp.path / "absent").string();
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  auto out = run({"setup"});
  ASSERT_EQ(out.status, 0) << out.err;
  // The whole output is compared, so an extra note or row would fail too.
  EXPECT_EQ(out.out, "Setting up zephanor-network (" + exe.string() +
                         "):\n  no supported agents found (Claude Code, Codex, Grok CLI, Cursor, ZCode Desktop, Gemini "
                         "CLI, Copilot CLI, opencode, pi, DeepSeek Harness, Sorvel)\n  service: installed the login "
                         "service (systemd --user)\n");
  std::vector<fs::path> units;
  // The fake systemctl makes no links, so this folder should hold the unit file and nothing else.
  for (const auto& e : fs::directory_iterator(home / ".config/systemd/user")) units.push_back(e.path());
  ASSERT_EQ(units.size(), 1u);
  // The state folder setting gives the service a name of its own.
  EXPECT_EQ(units[0].filename().string().size(), std::string("ai.zephanor.network.12345678.service").size());
  std::string unit = slurp(units[0]);
  // systemd turns $$ into a single $, so the shell gets `exec "$0" daemon --service`, with $0
  // being the argument after the script, the program's path. The path is thus never part of the
  // shell text, and its quote and space do no harm there. The exec makes the daemon take the
  // shell's place.
  EXPECT_NE(unit.find("ExecStart=/bin/sh -c 'exec \"$$0\" daemon --service' \"" + exe.string() + "\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("StandardError=append:" + (state / "daemon.log").string() + "\n"), std::string::npos);
}

// No systemd user manager runs (a container): setup says so in one plain sentence and leaves no unit
// or link, and doctor says the same instead of sending the person back to setup.
TEST_F(SetupEndToEnd, WithoutAUserManagerSetupAndDoctorSayTheSame) {
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (tmp.path / "absent").string();
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  // Replaces the fake that succeeds with one that fails each call the way systemctl does when it
  // can't reach a user manager.
  script(fake / "systemctl", R"(#!/bin/sh
echo "systemctl $*" >> "$CALLS"
echo "Failed to connect to bus: No medium found" >&2
exit 1
)");
  // Kept in one string because setup and doctor have to give the same reason, word for word.
  const std::string why = "no systemd user manager runs here (as in containers, or SSH sessions without lingering)";
  auto out = run({"setup"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("\n- Not running in the background: " + why + "; zephanor-network starts it when you use it.\n"),
            std::string::npos)
      << out.out;
  // The raw systemctl message must not reach the person; the plain sentence takes its place.
  EXPECT_EQ(out.out.find("Failed to connect"), std::string::npos) << out.out;
  EXPECT_FALSE(fs::exists(home / ".config/systemd")) << "a unit or link was left";
  auto doctor = run({"doctor"});
  // A login service that can't exist here is a "- " line and not a failed check, so doctor still
  // succeeds.
  ASSERT_EQ(doctor.status, 0) << doctor.err;
  EXPECT_NE(doctor.out.find("\n- login service: none, as " + why + "; the daemon starts when you use zephanor-network\n"),
            std::string::npos)
      << doctor.out;
}

// With only an empty Cursor folder, `setup --remove` reports each file unchanged and creates none.
TEST_F(SetupEndToEnd, RemoveCreatesNoFile) {
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (tmp.path / "absent").string();
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  fs::create_directories(home / ".cursor");
  // Nothing was set up before, so there is nothing to take out; writing an empty settings file
  // instead would be the mistake this catches.
  auto out = run({"setup", "--remove"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find("~/.cursor/hooks.json unchanged"), std::string::npos) << out.out;
  for (const auto& e : fs::recursive_directory_iterator(home))
    EXPECT_TRUE(e.is_directory()) << e.path() << " was created";
}

// The login service is installed but its manager starts nothing: a command that needs the daemon says
// so instead of naming a log no daemon wrote; once a log exists, the error names it.
TEST_F(SetupEndToEnd, AServiceThatStartsNoDaemonIsNamedAsTheCause) {
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (tmp.path / "absent").string();
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  // The fake systemctl reports success without starting anything, which leaves the service
  // installed and no daemon running.
  ASSERT_EQ(run({"setup"}).status, 0);
  const fs::path log = state / "daemon.log";
  ASSERT_FALSE(fs::exists(log));
  auto out = run({"who"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("could not start the network daemon: the login service did not start it"),
            std::string::npos)
      << out.err;
  EXPECT_EQ(out.err.find("daemon.log"), std::string::npos) << out.err;
  // The text doesn't matter: that the log exists is enough for the error to point to it.
  tmp_write(log, "[1] an earlier daemon\n");
  out = run({"who"});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("could not start the network daemon; see " + log.string()), std::string::npos) << out.err;
}

// The daemon answers `wiring` and `prune_stale` for clients outside the program.
TEST_F(SetupEndToEnd, WiringReportsOursAndPruneRemovesEntriesOfAMissingProgram) {
  const std::string gone = (tmp.path / "old place/zephanor-network").string();
  tmp_write(home / ".codex/config.toml", "[mcp_servers.zephanor-network]\ncommand = \"" + exe.string() +
                                             "\"\n\n[mcp_servers.stale]\ncommand = \"" + gone + "\"\n");
  // The command is quoted for the shell, so the daemon has to undo the quoting before it can tell
  // that the hook runs its own program. Json::array is spelled out because nested braces of name
  // and value pairs would otherwise be read as objects.
  Json settings = {{"hooks",
                    {{"AfterAgent",
                      Json::array({{{"hooks", Json::array({{{"type", "command"},
                                                            {"command", "'" + bin_root.string() +
                                                                            "/my tools/it'\\''s/zephanor-network' hook "
                                                                            "gemini stop"}}})}}})}}}};
  tmp_write(home / ".gemini/settings.json", settings.dump());

  // Started directly rather than through `run`, as it has to stay up while the requests below are
  // made.
  zn::proc::Command daemon(exe.string(), {"daemon"});
  // The daemon gets just the variables listed here, so nothing from the machine running the tests
  // can lead it to another home.
  daemon.clear_env = true;
  for (const auto& [k, v] : env) daemon.env.emplace_back(k, v);
  daemon.env.emplace_back("ZEPHANOR_NETWORK_NO_SERVICE", "1");
  zn::test::readiness_pipe(daemon);
  daemon.err = zn::proc::Stdio::null();
  auto child = zn::proc::spawn(daemon);
  ASSERT_TRUE(zn::test::listening(child));

  // The client runs inside this test process and needs the same settings to reach the daemon. This
  // is done before the runtime is made, since setenv must not race with threads that read the
  // environment.
  for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
  zn::rt::Runtime runtime{1, 1};
  // Runs one request with a client of its own and blocks until the answer is there. The future
  // rethrows what the coroutine threw, which is how a refused request reaches the catch below.
  auto ask = [&](zn::ipc::Request r) {
    return asio::co_spawn(
               runtime.executor(),
               [r]() -> asio::awaitable<Json> {
                 auto c = zn::client::new_client(co_await asio::this_coro::executor, std::nullopt, false);
                 co_return co_await zn::client::request_json(c, r);
               },
               asio::use_future)
        .get();
  };
  Json report = ask(zn::ipc::req::Wiring{});
  EXPECT_EQ(report["exe"], exe.string());
  EXPECT_EQ(report["managed"], false);
  ASSERT_EQ(report["entries"].size(), 3u) << report.dump();
  EXPECT_EQ(report["entries"][0], Json({{"agent", "codex"},
                                        {"kind", "mcp"},
                                        {"file", (home / ".codex/config.toml").string()},
                                        {"command", exe.string()},
                                        {"ours", true}}));
  EXPECT_EQ(report["entries"][1]["command"], gone);
  // An entry for another program is still reported, only marked as not ours.
  EXPECT_EQ(report["entries"][1]["ours"], false);
  EXPECT_EQ(report["entries"][2]["agent"], "gemini");
  EXPECT_EQ(report["entries"][2]["kind"], "hook");
  EXPECT_EQ(report["entries"][2]["ours"], true);

  try {
    // If the request is accepted, the next line records the failure; a refusal jumps past it to
    // the check of the message.
    ask(zn::ipc::req::Wiring{std::string("relative/codex"), std::nullopt, std::nullopt});
    ADD_FAILURE() << "a relative folder was accepted";
  } catch (const zn::Error& e) {
    EXPECT_EQ(e.message(), "wiring: relative/codex is not an absolute local path");
  }

  // Only the table whose program is missing goes, along with the blank line before it; the table
  // that names the running program keeps its bytes.
  Json pruned = ask(zn::ipc::req::PruneStale{});
  EXPECT_EQ(pruned, Json({{"removed", Json::array({gone})}}));
  EXPECT_EQ(slurp(home / ".codex/config.toml"), "[mcp_servers.zephanor-network]\ncommand = \"" + exe.string() + "\"\n");
  // A second call finds nothing left and answers with an empty list, not an error.
  EXPECT_EQ(ask(zn::ipc::req::PruneStale{}), Json({{"removed", Json::array()}}));

  child.kill(SIGKILL);
  child.wait();
}

// A daemon started from a folder that still holds the old-named copy rewires the hosts that run it and
// then turns the copy into a link.
TEST_F(SetupEndToEnd, TheDaemonMovesHostsOffTheOldCopy) {
  // Both names have to sit in the same folder as the daemon that is started, so this test can't
  // use the shared copy in place.
  fs::path dir = tmp.path / "app dir";
  fs::create_directories(dir);
  fs::copy_file(exe, dir / "zephanor-network");
  fs::copy_file(exe, dir / "vantor");
  const std::string old_json = (dir / "vantor").string();
  // The path is pasted into the JSON without escaping, which works because it has no double quote
  // or backslash.
  tmp_write(home / ".cursor/mcp.json", R"({"mcpServers": {"vantor": {"command": ")" + old_json + R"(", "args": ["mcp"]}}})");

  zn::proc::Command daemon((dir / "zephanor-network").string(), {"daemon"});
  daemon.clear_env = true;
  for (const auto& [k, v] : env) daemon.env.emplace_back(k, v);
  daemon.env.emplace_back("ZEPHANOR_NETWORK_NO_SERVICE", "1");
  zn::test::TempDir logs;
  auto log_path = logs.path / "daemon.err";
  int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  daemon.out = zn::proc::Stdio::null();
  daemon.err = zn::proc::Stdio::file(log_fd);
  auto child = zn::proc::spawn(daemon);
  ::close(log_fd);
  // The link comes after the rewiring, so once it is there the host's files are done and the
  // daemon can be killed. The check is repeated below with the daemon's log as its message.
  zn::test::eventually([&] { return fs::is_symlink(dir / "vantor"); });
  child.kill(SIGKILL);
  child.wait();

  EXPECT_TRUE(fs::is_symlink(dir / "vantor")) << slurp(log_path);
  // The target is a bare name, not a full path, so the link still works if the folder is moved as
  // a whole.
  EXPECT_EQ(fs::read_symlink(dir / "vantor"), "zephanor-network");
  EXPECT_NE(slurp(log_path).find("] moved over from vantor: Cursor: updated ~/.cursor/mcp.json; updated "
                                 "~/.cursor/hooks.json\n"),
            std::string::npos)
      << slurp(log_path);
  Json mcp = Json::parse(slurp(home / ".cursor/mcp.json"));
  EXPECT_FALSE(mcp["mcpServers"].contains("vantor"));
  EXPECT_EQ(mcp["mcpServers"]["zephanor-network"]["command"], (dir / "zephanor-network").string());
}

TEST_F(SetupEndToEnd, DoctorPrintsItsChecksInOrder) {
  tmp_write(home / ".cursor/mcp.json", "{}");
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = (tmp.path / "absent").string();
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  // One valid setting and two that are ignored for different reasons: a value other than "off",
  // and a folder that isn't a full path. Warnings like these don't fail the command.
  tmp_write(state / "config.toml", "[folders]\n\"~/work\" = \"off\"\n\"/x\" = \"on\"\n\"work\" = \"off\"\n");

  auto out = run({"doctor"});
  ASSERT_EQ(out.status, 0) << out.err;
  // Compares the whole text, which fixes the order of the lines. It contains the version, so it
  // has to change along with the program's. The daemon is reported as running although no step
  // here started one, because doctor does so itself.
  EXPECT_EQ(out.out, "zephanor-network 0.12.11 at " + exe.string() +
                         "\n✓ daemon running\n- not in a team yet: run `zephanor-network`\n"
                         "- zephanor-network is off in ~/work\n"
                         "  ! folders: \"/x\" = \"on\" is ignored: \"off\" is the only setting so far\n"
                         "  ! folders: \"work\" = \"off\" is ignored: not a full path\n"
                         "- login service: not installed (`zephanor-network setup`)\n"
                         "- Cursor: installed, not on zephanor-network (`zephanor-network setup`)\n");
}

// Claude Code's registration is checked for a program that runs: one whose program went (a build
// folder moved) or cannot run is named, with the command that mends it.
TEST_F(SetupEndToEnd, DoctorNamesAWiringToAProgramThatIsGone) {
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  // Written without the execute bit, so it exists but can't be run, unlike the second case, where
  // there is no file at all.
  tmp_write(tmp.path / "not-a-program", "text");
  const std::string mends = "; `zephanor-network setup` mends it\n";
  struct Case {
    std::string program, line;
    int status;  // a ✗ line fails the command
  };
  const std::vector<Case> cases = {
      {exe.string(), "✓ Claude Code: wired up\n", 0},
      {(tmp.path / "moved/zephanor-network").string(),
       "✗ Claude Code: wired to a program that is missing or can't run (" +
           (tmp.path / "moved/zephanor-network").string() + ")" + mends,
       1},
      {(tmp.path / "not-a-program").string(),
       "✗ Claude Code: wired to a program that is missing or can't run (" + (tmp.path / "not-a-program").string() +
           ")" + mends,
       1},
  };
  for (const auto& [program, line, status] : cases) {
    SCOPED_TRACE(program);
    // This is the file the fake claude reads for `mcp get`, so writing it stands in for a
    // registration without running setup. Each case overwrites the one before.
    tmp_write(calls.string() + ".claude-zephanor-network", program + "\n");
    auto out = run({"doctor"});
    EXPECT_EQ(out.status, status) << out.err;
    EXPECT_NE(out.out.find("\n" + line), std::string::npos) << out.out;
    EXPECT_EQ(out.out.find("Claude Code: installed, not on"), std::string::npos) << out.out;
  }
}

// doctor judges each host by what its wiring names, and opens that program as the host does: wired to
// a copy that was then deleted, every host is named with its mend; wired here, each gets the tools.
TEST_F(SetupEndToEnd, DoctorTriesEveryHostsWiring) {
  seed_hosts();
  env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "600";  // a starved server still answers within doctor's limit
  env["ZEPHANOR_NETWORK_NO_SERVICE"] = "1";     // the daemon doctor asks is one it starts itself
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = (tmp.path / "absent").string();
  const fs::path copy = tmp.path / "copy" / "zephanor-network";
  fs::create_directories(copy.parent_path());
  fs::copy_file(exe, copy);
  // `run` uses the shared copy, but setup writes the path it was started from, so it has to be
  // started from this second copy.
  zn::testing::RunOptions from_copy;
  from_copy.program = copy.string();
  from_copy.args = {"setup"};
  from_copy.env = env;
  auto wired = zn::testing::run_program(from_copy);
  ASSERT_EQ(wired.status, 0) << wired.out << wired.err;
  // From here on each host's wiring names a program that no longer exists.
  fs::remove(copy);

  const std::vector<std::string> hosts = {"Claude Code", "Codex",       "Grok CLI", "Cursor",          "ZCode Desktop",
                                          "Gemini CLI",  "Copilot CLI", "opencode", "pi", "DeepSeek Harness"};
  auto out = run({"doctor"});
  EXPECT_EQ(out.status, 1) << out.err;
  for (const auto& host : hosts)
    EXPECT_NE(out.out.find("\n✗ " + host + ": wired to a program that is missing or can't run (" + copy.string() +
                           "); `zephanor-network setup` mends it\n"),
              std::string::npos)
        << out.out;

  // Run from the shared copy, so it has to replace the deleted path in each host, not just report
  // that an entry is already there.
  auto mended = run({"setup"});
  ASSERT_EQ(mended.status, 0) << mended.out << mended.err;
  out = run({"doctor"});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  for (const auto& host : hosts) EXPECT_NE(out.out.find("\n✓ " + host + ": wired up\n"), std::string::npos) << out.out;

  // A program that runs but answers Claude Code's discovery as no client of that version reads it.
  const fs::path old_server = tmp.path / "old" / "zephanor-network";
  // Reads one request and answers it with well-formed JSON that lacks ttlMs, then ends. The
  // program starts and replies, so only a check of what the answer holds can find it wrong.
  script(old_server,
         "#!/bin/sh\nread line\necho '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"resultType\":\"complete\","
         "\"supportedVersions\":[\"2026-07-28\"],\"capabilities\":{},\"serverInfo\":{\"name\":\"s\",\"version\":\"1\"}}}'\n");
  tmp_write(calls.string() + ".claude-zephanor-network", old_server.string() + "\n");
  out = run({"doctor"});
  EXPECT_EQ(out.status, 1) << out.err;
  EXPECT_NE(out.out.find("\n✗ Claude Code: wired up, but " + old_server.string() +
                         " didn't complete the MCP handshake Claude Code opens with: its answer to server/discover "
                         "isn't a discovery result: no ttlMs; `zephanor-network setup` wires it to this program\n"),
            std::string::npos)
      << out.out;
  // Only Claude Code's registration was changed, so the other hosts must still be judged on their
  // own wiring.
  EXPECT_NE(out.out.find("\n✓ Codex: wired up\n"), std::string::npos) << out.out;
}

TEST_F(SetupEndToEnd, DoctorWithAnUnreachableDaemonSaysWhy) {
  // A state folder that is a file: no daemon can start there.
  tmp_write(tmp.path / "blocked", "");
  env["ZEPHANOR_NETWORK_HOME"] = (tmp.path / "blocked").string();
  auto out = run({"doctor"});
  // Every line is still printed, and the failed check fails the command.
  ASSERT_EQ(out.status, 1) << out.err;
  auto lines = out.out;
  // Finding it at position 0 means the output starts with this line; the version here has to
  // follow the program's, as in the test of the whole output.
  EXPECT_EQ(lines.find("zephanor-network 0.12.11 at "), 0u);
  EXPECT_NE(lines.find("\n✗ daemon: "), std::string::npos) << lines;
  EXPECT_NE(lines.find("\n- login service: not installed"), std::string::npos) << lines;
}

}  // namespace
