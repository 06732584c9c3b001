/*
 * Checks how the program works out which coding agent it runs under, which session that is, what
 * to call the session and where the agent's program lies. The kind comes from a client name or
 * from environment variables; the session id from a setting, a variable of that agent or, for
 * Claude Code, a JSON file named after a process id; the session key joins the two. Environment
 * and current folder belong to the whole process, so tests that depend on variables start from a
 * cleared set and a temporary home.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "scoped_env.hpp"
#include "agents/agent.hpp"

namespace zn::agents {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using Opt = std::optional<std::string>;

// The byte 0xff occurs nowhere in valid UTF-8, so a value with it must be treated as unusable
// although it begins with a known name.
const std::string kNotUtf8 = "claude\xff";  // not UTF-8

// Every variable the detection reads, cleared so the machine running the tests doesn't leak in.
struct AgentEnv : ::testing::Test {
  ScopedEnv env;
  TempDir home;
  void SetUp() override {
    for (const char* v :
         {"ZEPHANOR_NETWORK_AGENT", "VANTOR_AGENT", "ZEPHANOR_NETWORK_SESSION", "VANTOR_SESSION", "CLAUDECODE",
          "CLAUDE_CODE_SESSION_ID", "CLAUDE_PID", "CLAUDE_PROJECT_DIR", "CODEX_THREAD_ID", "CODEX_SESSION_ID",
          "GROK_SESSION_ID", "GROK_WORKSPACE_ROOT", "GEMINI_CLI", "GEMINI_SESSION_ID", "CURSOR_AGENT", "OPENCODE",
          "OPENCODE_SESSION_ID", "COPILOT_CLI", "COPILOT_AGENT_SESSION_ID", "AI_AGENT"})
      env.unset(v);
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (entry.rfind("CODEX_SANDBOX", 0) == 0) env.unset(entry.substr(0, entry.find('=')));
    }
    // Both lead into the temporary home, so session files and programs of the person running the
    // tests aren't found.
    env.set("HOME", home.path().string());
    env.set("CLAUDE_CONFIG_DIR", (home.path() / ".claude").string());
  }
  void apply(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [k, v] : vars) env.set(k, v);
  }
};

// Matching ignores case, and the order of the tests decides when several fit. Short names must
// stand as a word of their own: "pi-mono" is pi, but "pipeline" and "api" are nothing, and
// "amplify" isn't amp.
TEST(AgentKind, TestsApplyInOrder) {
  struct Case {
    const char* name;
    Opt kind;
  };
  const Case cases[] = {
      {"claude-code", "claude-code"},
      {"Claude Code", "claude-code"},
      {"claude-code-codex", "claude-code"},  // first test wins over later ones
      {"codex", "codex"},
      {"codex-cursor", "codex"},
      {"cursor-agent", "cursor"},
      {"Gemini CLI", "gemini"},
      {"grok-cli", "grok"},
      {"opencode", "opencode"},
      {"GitHub Copilot", "copilot"},
      {"Pi", "pi"},
      {"pi-mono", "pi"},
      {"pi agent", "pi"},
      {"pipeline", std::nullopt},
      {"api", std::nullopt},
      {"DSH-1", "dsh"},
      {"dshx", std::nullopt},
      {"dsh tool", std::nullopt},
      {"zcode", "zcode"},
      {"zcode desktop", "zcode"},
      {"ZCode-Beta", "zcode"},
      {"sorvel", "sorvel"},
      {"Sorvel Claude bridge", "sorvel"},  // before the bare "claude" test
      {"amp", "amp"},
      {"amp-cli", "amp"},
      {"amplify", std::nullopt},
      {"zed", "zed"},
      {"Zed Industries", "zed"},
      {"devin", "devin"},
      {"Windsurf", "devin"},
      {"claude", "claude-desktop"},
      {"Claude Desktop", "claude-desktop"},
      {"claude_code", "claude-desktop"},  // neither "claude-code" nor "claude code"
      {"", std::nullopt},
      {"vim", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(agent_kind(c.name), c.kind);
  }
}

// The two functions answer different questions. agent_from_env names a kind or nothing;
// runs_inside_agent says whether there is any sign of an agent, so it can be true with no kind, as
// with AI_AGENT or the sandbox variables.
TEST_F(AgentEnv, KindFromEnvironment) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> vars;
    Opt kind;
    bool inside;
  };
  // A setting that is present and readable ends the search for a kind, even when it is empty or
  // unknown: "vim" hides CLAUDECODE. One that isn't UTF-8 counts as absent, and the old setting
  // and then the agents' own variables are tried. Among those the order is fixed, so claude wins
  // over codex when both are set.
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt, false},
      {"setting names the kind", {{"ZEPHANOR_NETWORK_AGENT", "Gemini"}, {"CLAUDECODE", "1"}}, "gemini", true},
      {"old setting", {{"VANTOR_AGENT", "codex"}}, "codex", true},
      {"unknown setting hides every other sign", {{"ZEPHANOR_NETWORK_AGENT", "vim"}, {"CLAUDECODE", "1"}}, std::nullopt, true},
      {"empty setting also decides", {{"ZEPHANOR_NETWORK_AGENT", ""}, {"CLAUDECODE", "1"}}, std::nullopt, false},
      {"empty setting, other signs count for inside", {{"ZEPHANOR_NETWORK_AGENT", ""}, {"AI_AGENT", ""}}, std::nullopt, true},
      {"setting not UTF-8 falls through", {{"ZEPHANOR_NETWORK_AGENT", kNotUtf8}, {"CODEX_THREAD_ID", "t"}}, "codex", true},
      {"setting not UTF-8, old one used", {{"ZEPHANOR_NETWORK_AGENT", kNotUtf8}, {"VANTOR_AGENT", "grok"}}, "grok", true},
      {"CLAUDECODE empty still counts", {{"CLAUDECODE", ""}}, "claude-code", true},
      {"claude session id", {{"CLAUDE_CODE_SESSION_ID", "s"}}, "claude-code", true},
      {"claude before codex", {{"CODEX_THREAD_ID", "t"}, {"CLAUDE_CODE_SESSION_ID", "s"}}, "claude-code", true},
      {"codex before grok", {{"GROK_SESSION_ID", "g"}, {"CODEX_SESSION_ID", "c"}}, "codex", true},
      {"grok workspace", {{"GROK_WORKSPACE_ROOT", "/w"}}, "grok", true},
      {"gemini before cursor", {{"CURSOR_AGENT", "1"}, {"GEMINI_CLI", "1"}}, "gemini", true},
      {"cursor before opencode", {{"OPENCODE", "1"}, {"CURSOR_AGENT", "1"}}, "cursor", true},
      {"opencode before copilot", {{"COPILOT_CLI", "1"}, {"OPENCODE", "1"}}, "opencode", true},
      {"copilot session", {{"COPILOT_AGENT_SESSION_ID", "x"}}, "copilot", true},
      {"session ids alone name no kind", {{"GEMINI_SESSION_ID", "x"}, {"OPENCODE_SESSION_ID", "y"}}, std::nullopt, false},
      {"AI_AGENT empty", {{"AI_AGENT", ""}}, std::nullopt, true},
      {"codex sandbox prefix", {{"CODEX_SANDBOX_NETWORK_DISABLED", "1"}}, std::nullopt, true},
      {"codex sandbox bare", {{"CODEX_SANDBOX", ""}}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case: the next one relies on these variables being gone again.
    ScopedEnv local;
    for (const auto& [k, v] : c.vars) local.set(k, v);
    EXPECT_EQ(agent_from_env(), c.kind);
    EXPECT_EQ(runs_inside_agent(), c.inside);
  }
}

// The caller passes the kind, and it selects which variable is read: GROK_SESSION_ID gives an id
// for grok but none for cursor. The setting comes before that and holds for any kind, and an empty
// or unreadable value counts as no id.
TEST_F(AgentEnv, SessionIdAndKey) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> vars;
    std::string kind;
    Opt id;
  };
  const std::vector<Case> cases = {
      {"setting wins", {{"ZEPHANOR_NETWORK_SESSION", "mine"}, {"CODEX_THREAD_ID", "t1"}}, "codex", "mine"},
      {"setting wins for any kind", {{"VANTOR_SESSION", "old"}}, "zed", "old"},
      {"empty setting: agent variable decides", {{"ZEPHANOR_NETWORK_SESSION", ""}, {"CODEX_THREAD_ID", "t1"}}, "codex", "t1"},
      {"codex uses the thread id only", {{"CODEX_SESSION_ID", "s"}}, "codex", std::nullopt},
      {"grok", {{"GROK_SESSION_ID", "g1"}}, "grok", "g1"},
      {"gemini", {{"GEMINI_SESSION_ID", "m1"}}, "gemini", "m1"},
      {"copilot", {{"COPILOT_AGENT_SESSION_ID", "c1"}}, "copilot", "c1"},
      {"opencode", {{"OPENCODE_SESSION_ID", "o1"}}, "opencode", "o1"},
      {"empty variable", {{"GROK_SESSION_ID", ""}}, "grok", std::nullopt},
      {"variable not UTF-8", {{"GROK_SESSION_ID", kNotUtf8}}, "grok", std::nullopt},
      {"other kinds have none", {{"GROK_SESSION_ID", "g1"}}, "cursor", std::nullopt},
      {"claude without a session file", {{"CLAUDE_CODE_SESSION_ID", "abc"}}, "claude-code", "abc"},
      {"claude with nothing", {}, "claude-code", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv local;
    for (const auto& [k, v] : c.vars) local.set(k, v);
    EXPECT_EQ(agent_session_id(c.kind), c.id);
  }

  // From here the kind is detected too, and the key is kind, colon, id. Without both parts there
  // is no key.
  ScopedEnv local;
  EXPECT_EQ(agent_session_key(), std::nullopt);
  local.set("CODEX_THREAD_ID", "019a-thread");
  EXPECT_EQ(agent_session_key(), "codex:019a-thread");
  local.set("CURSOR_AGENT", "1");
  // CODEX_THREAD_ID is still set, so the setting is what names cursor here. The codex id must not
  // end up in a cursor key.
  local.set("ZEPHANOR_NETWORK_AGENT", "cursor");
  EXPECT_EQ(agent_session_key(), std::nullopt);  // a cursor session has no id of its own
  local.set("ZEPHANOR_NETWORK_SESSION", "s9");
  EXPECT_EQ(agent_session_key(), "cursor:s9");
}

// The file is named after the process id, 300.json for 300. The unnamed stream is closed at the
// end of the statement, so the text can be read back at once, and a second call replaces the first
// text.
void write_session(const fs::path& dir, std::uint32_t pid, const std::string& body) {
  fs::create_directories(dir);
  std::ofstream(dir / (std::to_string(pid) + ".json")) << body;
}

// Just a non-empty string under sessionId in a complete JSON object counts. A number, an array, a
// missing closing brace or no file gives no id instead of an error.
TEST_F(AgentEnv, SessionFileReading) {
  fs::path dir = home.path() / "sessions";
  struct Case {
    std::uint32_t pid;
    const char* body;  // nullptr: no file
    Opt id;
  };
  const Case cases[] = {
      {10, R"({"sessionId":"abc","cwd":"/x"})", "abc"},
      {11, R"({"sessionId":""})", std::nullopt},
      {12, R"({"sessionId":42})", std::nullopt},
      {13, R"({"other":"abc"})", std::nullopt},
      {14, R"(["sessionId","abc"])", std::nullopt},
      {15, R"({"sessionId":"abc")", std::nullopt},
      {16, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pid);
    if (c.body) write_session(dir, c.pid, c.body);
    EXPECT_EQ(session_id_from_file(dir, c.pid), c.id);
  }
}

// The chain lists process ids from the nearest parent outwards, and the wanted one is the first
// whose file holds the wanted id. 300 has a file with another id, so the walk passes over it.
TEST_F(AgentEnv, ClaudeProcessWalk) {
  fs::path dir = home.path() / "sessions";
  write_session(dir, 300, R"({"sessionId":"other"})");
  write_session(dir, 200, R"({"sessionId":"want"})");
  write_session(dir, 900, R"({"sessionId":"want"})");
  write_session(dir, 1, R"({"sessionId":"want"})");

  struct Case {
    const char* what;
    std::vector<std::uint32_t> chain;
    std::optional<std::uint32_t> claude_pid;
    std::optional<std::uint32_t> found;
  };
  // 200 and 900 both match, and the nearer 200 wins. Process 1 is accepted as the first entry, but
  // later in a chain an id below 2 ends the walk: {300, 1, 200} finds nothing although 1 and 200
  // have matching files. A repeated id ends it too. CLAUDE_PID is tried after the chain and must
  // match as well, so 500, which has no file, isn't taken.
  const Case cases[] = {
      {"nearest match", {300, 200, 900}, std::nullopt, 200},
      {"first is always tried", {1}, std::nullopt, 1},
      {"stops below 2", {300, 1, 200}, std::nullopt, std::nullopt},
      {"stops at a repeat", {300, 300, 200}, std::nullopt, std::nullopt},
      {"CLAUDE_PID as last resort", {300}, 900, 900},
      {"nothing matches", {300, 400}, 500, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(find_claude_process(c.chain, "want", c.claude_pid, dir), c.found);
  }
}

// Claude Code rewrites its session file when a conversation is cleared or resumed; only the process
// is remembered, so the next lookup sees the new id although our variable keeps the old one.
TEST_F(AgentEnv, ClaudeSessionFileWinsOverStaleVariable) {
  fs::path sessions = home.path() / ".claude" / "sessions";
  // The lookup starts at the real parent of the test process, so the session file must carry that
  // id.
  auto ppid = static_cast<std::uint32_t>(::getppid());
  env.set("CLAUDE_CODE_SESSION_ID", "first");
  write_session(sessions, ppid, R"({"sessionId":"first"})");
  // Despite its name, claude_session_id gives the id of the process whose file matched, not the
  // session's.
  ASSERT_EQ(claude_session_id(), ppid);
  EXPECT_EQ(agent_session_id("claude-code"), "first");

  // Only the file changes; the variable still says "first". A search for "first" would match no
  // file now, so the process found before must be kept for this lookup and the next.
  write_session(sessions, ppid, R"({"sessionId":"second"})");
  EXPECT_EQ(agent_session_id("claude-code"), "second");
  EXPECT_EQ(claude_session_id(), ppid);
  ASSERT_FALSE(parent_chain().empty());
  // The chain begins with the parent, not with the calling process.
  EXPECT_EQ(parent_chain().front(), ppid);
}

// A usable variable is returned as it stands, without a check that the folder exists. An empty one
// or one that isn't UTF-8 gives the current folder instead.
TEST_F(AgentEnv, ProjectDir) {
  env.set("CLAUDE_PROJECT_DIR", "/work/app");
  EXPECT_EQ(project_dir(), "/work/app");
  env.set("CLAUDE_PROJECT_DIR", "");
  EXPECT_EQ(project_dir(), fs::current_path().string());
  env.set("CLAUDE_PROJECT_DIR", "/work/\xff");
  EXPECT_EQ(project_dir(), fs::current_path().string());
}

// The name is the last folder, made lower case with dashes for other characters, followed by a
// short form of the kind: both claude kinds give "claude", an empty kind "agent". A folder that
// yields no usable text becomes "home".
TEST(SessionName, FromFolderAndKind) {
  struct Case {
    std::string kind;
    fs::path cwd;
    // When present, its last folder is used instead of cwd's.
    std::optional<fs::path> replacement;
    std::string name;
  };
  // A trailing slash or "/." doesn't change the folder, and "/srv/.." is the root, which has no
  // name. ß becomes ss. The long name is cut so that the kind still fits: 33 characters of folder
  // and 7 of "-claude" make 40.
  const Case cases[] = {
      {"claude-code", "/Users/ann/code/My App", std::nullopt, "my-app-claude"},
      {"claude-desktop", "/srv/api", std::nullopt, "api-claude"},
      {"codex", "/", std::nullopt, "home-codex"},
      {"", "/srv/api", std::nullopt, "api-agent"},
      {"codex", "/srv/api", fs::path("/srv/web"), "web-codex"},
      {"codex", "/srv/api/", std::nullopt, "api-codex"},
      {"codex", "/srv/api/.", std::nullopt, "api-codex"},
      {"codex", "/srv/..", std::nullopt, "home-codex"},
      {"codex", "", std::nullopt, "home-codex"},
      {"codex", "/srv/!!!", std::nullopt, "home-codex"},
      {"codex", "/srv/caf\xff", std::nullopt, "home-codex"},
      {"gemini", "/srv/Straße", std::nullopt, "strasse-gemini"},
      {"claude-code", "/x/my very long repository name that goes on and on", std::nullopt,
       "my-very-long-repository-name-that-claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd.string());
    EXPECT_EQ(default_session_name(c.kind, c.cwd, c.replacement), c.name);
  }
}

struct ProgramSearch : AgentEnv {
  // The mode is set by chmod after the file exists, so the umask of the test run has no say in it.
  // Missing parent folders are made first.
  fs::path make(const fs::path& p, mode_t mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
};

// The variable's name holds the program's name in capitals with its dashes kept, so zn-fake-agent
// gives ZN-FAKE-AGENT. A usable file there wins over the one on PATH.
TEST_F(ProgramSearch, SettingDecidesWhenPresent) {
  const std::string name = "zn-fake-agent";
  fs::path on_path = make(home.path() / "p1" / name, 0755);
  env.set("PATH", (home.path() / "p1").string());
  EXPECT_EQ(find_agent_program(name), on_path);

  fs::path chosen = make(home.path() / "elsewhere" / "agent-bin", 0644);  // execute bits aren't asked for
  env.set("ZEPHANOR_NETWORK_ZN-FAKE-AGENT_BIN", chosen.string());
  EXPECT_EQ(find_agent_program(name), chosen);

  env.set("ZEPHANOR_NETWORK_ZN-FAKE-AGENT_BIN", (home.path() / "elsewhere").string());  // a folder
  // The copy on PATH is still there, so finding nothing shows that a bad setting isn't replaced by
  // a search.
  EXPECT_EQ(find_agent_program(name), std::nullopt);
  env.set("ZEPHANOR_NETWORK_ZN-FAKE-AGENT_BIN", (home.path() / "missing").string());
  EXPECT_EQ(find_agent_program(name), std::nullopt);

  env.unset("ZEPHANOR_NETWORK_ZN-FAKE-AGENT_BIN");
  // The older prefix works once the newer variable is unset, and it too comes before PATH.
  env.set("VANTOR_ZN-FAKE-AGENT_BIN", chosen.string());
  EXPECT_EQ(find_agent_program(name), chosen);
}

TEST_F(ProgramSearch, PathOrderExecutableBitsAndFallbackFolders) {
  const std::string name = "zn-fake-agent";
  make(home.path() / "p1" / name, 0644);  // not executable: skipped
  fs::path second = make(home.path() / "p2" / name, 0700);
  fs::create_directories(home.path() / "p0" / name);  // a folder of that name: skipped
  // Of three entries with that name the first is a folder and the second has no execute bit, so
  // the search must go on to p2 rather than stop at the first name it meets.
  env.set("PATH", (home.path() / "p0").string() + ":" + (home.path() / "p1").string() + ":" +
                      (home.path() / "p2").string());
  EXPECT_EQ(find_agent_program(name), second);

  env.set("PATH", (home.path() / "p1").string());
  // The fallback folders don't exist yet, so this is a plain miss; the same PATH is kept below, so
  // what is found then comes from them.
  EXPECT_EQ(find_agent_program(name), std::nullopt);

  fs::path local = make(home.path() / ".local" / "bin" / name, 0755);
  fs::path bun = make(home.path() / ".bun" / "bin" / name, 0755);
  EXPECT_EQ(find_agent_program(name), local);
  // Both fallback files existed for the search above, which shows that .local/bin comes before
  // .bun/bin; removing the first uncovers the second.
  fs::remove(local);
  EXPECT_EQ(find_agent_program(name), bun);
}

TEST_F(ProgramSearch, EmptyPathEntryIsTheCurrentFolder) {
  const std::string name = "zn-fake-agent";
  make(home.path() / "cwd" / name, 0755);
  fs::path before = fs::current_path();
  fs::current_path(home.path() / "cwd");
  // The two colons enclose an empty entry. The match there is the bare name, a relative path, not
  // one joined to the current folder.
  env.set("PATH", "/nonexistent::/also-not");
  auto found = find_agent_program(name);
  // With no PATH at all the result is the same bare name from the current folder.
  env.unset("PATH");
  auto found_unset = find_agent_program(name);
  // Done before the checks, because a failing ASSERT_TRUE returns at once and would leave later
  // tests in a folder that belongs to this one.
  fs::current_path(before);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path(name));
  EXPECT_EQ(found_unset, fs::path(name));
}

}  // namespace
}  // namespace zn::agents
