// `doctor` runs what a host's file says (the program and its arguments) for its handshake; it and the
// bare program name their mends by a command that can be typed: the program's path when its name is
// not on PATH (as with `make run`).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "left_running.hpp"
#include "run_program.hpp"

namespace fs = std::filesystem;

namespace {

class DoctorE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env = zn::testing::test_env(tmp.path());
    env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "600";  // a starved server still answers within doctor's limit
    // Only Codex is here, whatever this machine has.
    for (const char* name : {"CLAUDE", "GROK", "CURSOR-AGENT", "GEMINI", "COPILOT", "OPENCODE", "PI", "DSH", "SORVEL"})
      env[std::string("ZEPHANOR_NETWORK_") + name + "_BIN"] = tmp.path() + "/absent";
    env["CODEX_HOME"] = tmp.path() + "/codex";
    fs::create_directories(env["CODEX_HOME"]);
    std::ofstream(env["CODEX_HOME"] + "/hooks.json") << R"({"hooks":{"Stop":[{"hooks":[{"type":"command",)"
                                                     << R"("command":"x hook codex stop"}]}]}})";
  }
  void TearDown() override {
    run({"stop"});
    EXPECT_TRUE(zn::test::end_daemon_of(env["ZEPHANOR_NETWORK_HOME"]));
    zn::test::expect_none_left_running(tmp.path());
  }
  zn::testing::Outcome run(std::vector<std::string> args) { return zn::testing::run_program({std::move(args), env}); }
  // Codex's entry for this program, with `args` as its arguments and `entries` as its env table.
  void codex_runs(const std::string& program, const std::string& args, const std::string& entries = "") {
    std::ofstream(env["CODEX_HOME"] + "/config.toml")
        << "[mcp_servers.zephanor-network]\ncommand = \"" << program << "\"\nargs = " << args << "\n"
        << (entries.empty() ? "" : "env = { " + entries + " }\n");
  }

  zn::testing::TempDir tmp;
  std::map<std::string, std::string> env;
  const std::string exe = fs::canonical(ZN_BINARY).string();
};

TEST_F(DoctorE2e, TheHandshakeRunsTheArgumentsTheHostsFileGives) {
  struct Case {
    std::string args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {R"(["mcpx"])", 1,
       "\n✗ Codex: wired up, but " + exe +
           " mcpx didn't complete the MCP handshake Codex opens with: it ended before answering, saying: error: "
           "unrecognized subcommand 'mcpx' / Usage: "},
      {"[]", 1, "\n✗ Codex: wired up, but " + exe + " didn't complete"},
      {R"(["mcp"])", 0, "\n✓ Codex: wired up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    codex_runs(exe, c.args);
    const auto out = run({"doctor"});
    EXPECT_EQ(out.status, c.status) << out.out << out.err;
    EXPECT_NE(out.out.find(c.line), std::string::npos) << out.out;
    if (c.status != 0)
      EXPECT_NE(out.out.find("; `zephanor-network setup` mends it\n"), std::string::npos) << out.out;
  }
}

// The host's file gives its server environment entries: the handshake runs with them, as the host runs
// it, and a server whose entries put its state in another folder than this one's is ✗, with the folder
// and the entry that says so, and is not started (no daemon of its own there).
TEST_F(DoctorE2e, TheHandshakeRunsWithTheEnvironmentTheHostsFileGives) {
  const std::string state = env["ZEPHANOR_NETWORK_HOME"];
  const std::string other = tmp.path() + "/elsewhere";
  // A server that answers only with the entry its host's file gives it, and says why otherwise.
  const std::string wrapper = tmp.path() + "/with-mark";
  std::ofstream(wrapper) << "#!/bin/sh\n[ \"$ZN_MARK\" = here ] || { echo 'no mark here' >&2; echo 'bye' >&2; exit 3; }\n"
                         << "exec '" << exe << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  // What the program said, not only that it ended.
  const std::string wrapper_failed = "\n✗ Codex: wired up, but " + wrapper +
                                     " didn't complete the MCP handshake Codex opens with: it ended before answering, "
                                     "saying: no mark here / bye; `zephanor-network setup` wires it to this program\n";
  struct Case {
    std::string program, entries;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {exe, "ZEPHANOR_NETWORK_HOME = \"" + other + "\"", 1,
       "\n✗ Codex: wired up, but its file gives the MCP server ZEPHANOR_NETWORK_HOME for another state folder (" +
           other + ") than this one (" + state +
           "): the server would answer from a daemon of its own; `zephanor-network setup` mends it\n"},
      {exe, "ZEPHANOR_NETWORK_HOME = \"" + state + "\", ZEPHANOR_NETWORK_AGENT = \"codex\"", 0, "\n✓ Codex: wired up\n"},
      // A wrapper is run as Codex runs it, whether or not the file names this program anywhere.
      {wrapper, "ZN_MARK = \"here\", ZN_FOR = \"" + exe + "\"", 0, "\n✓ Codex: wired up\n"},
      {wrapper, "ZN_MARK = \"here\"", 0, "\n✓ Codex: wired up\n"},
      {wrapper, "ZN_FOR = \"" + exe + "\"", 1, wrapper_failed},
      {wrapper, "", 1, wrapper_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + c.entries);
    codex_runs(c.program, R"(["mcp"])", c.entries);
    const auto out = run({"doctor"});
    EXPECT_EQ(out.status, c.status) << out.out << out.err;
    EXPECT_NE(out.out.find(c.line), std::string::npos) << out.out;
  }
  EXPECT_FALSE(fs::exists(other)) << "doctor started the other folder's server";
}

// Neither a host nor the server expands "~" in an entry: "~/.zn" is a folder named "~" in whatever
// folder the host runs in, and the line says so rather than show the same text twice.
TEST_F(DoctorE2e, ATildeInAnEntryIsNotTheHomeFolder) {
  env["ZEPHANOR_NETWORK_HOME"] = env["HOME"] + "/.zn";
  codex_runs(exe, R"(["mcp"])", R"(ZEPHANOR_NETWORK_HOME = "~/.zn")");
  const auto out = run({"doctor"});
  EXPECT_EQ(out.status, 1) << out.out << out.err;
  EXPECT_NE(out.out.find("\n✗ Codex: wired up, but its file gives the MCP server ZEPHANOR_NETWORK_HOME for another "
                         "state folder (./~/.zn in the folder Codex runs in) than this one (~/.zn): "),
            std::string::npos)
      << out.out;
}

// Claude Code's registration gives its server environment entries too (`claude mcp get` shows them):
// one that moves the state folder, absolute or relative, is ✗ as for any host, and nothing is started.
TEST_F(DoctorE2e, ClaudeCodesEnvironmentIsReadAsTheOtherHostsFiles) {
  const std::string state = env["ZEPHANOR_NETWORK_HOME"];
  const std::string shown = tmp.path() + "/registration";
  const std::string claude = tmp.path() + "/claude";
  std::ofstream(claude) << "#!/bin/sh\n[ \"$2 $3\" = 'get zephanor-network' ] || exit 1\ncat '" << shown << "'\n";
  fs::permissions(claude, fs::perms::owner_all);
  env["ZEPHANOR_NETWORK_CLAUDE_BIN"] = claude;
  const std::string other = tmp.path() + "/elsewhere";
  const std::string relative = "zn-doctor-relative-state";
  struct Case {
    std::string entries;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"    ZEPHANOR_NETWORK_HOME=" + other + "\n", 1,
       "\n✗ Claude Code: wired up, but its file gives the MCP server ZEPHANOR_NETWORK_HOME for another state folder (" +
           other + ") than this one (" + state +
           "): the server would answer from a daemon of its own; `zephanor-network setup` mends it\n"},
      {"    ZEPHANOR_NETWORK_HOME=" + relative + "\n", 1,
       "\n✗ Claude Code: wired up, but its file gives the MCP server ZEPHANOR_NETWORK_HOME for another state folder (./" +
           relative + " in the folder Claude Code runs in) than this one (" + state + "): "},
      {"    ZEPHANOR_NETWORK_AGENT=claude\n    ZEPHANOR_NETWORK_HOME=" + state + "\n", 0, "\n✓ Claude Code: wired up\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entries);
    std::ofstream(shown) << "zephanor-network:\n  Scope: User config (available in all your projects)\n"
                         << "  Status: ✓ Connected\n  Type: stdio\n  Command: " << exe << "\n  Args: mcp\n"
                         << "  Environment:\n" << c.entries
                         << "\nTo remove this server, run `claude mcp remove \"zephanor-network\" -s user`\n";
    const auto out = run({"doctor"});
    EXPECT_EQ(out.status, c.status) << out.out << out.err;
    EXPECT_NE(out.out.find(c.line), std::string::npos) << out.out;
  }
  EXPECT_FALSE(fs::exists(other)) << "doctor started the other folder's server";
  EXPECT_FALSE(fs::exists(relative)) << "doctor started the relative folder's server";
}

TEST_F(DoctorE2e, AMendNamesTheProgramByItsPathWhenItsNameIsNotOnPath) {
  codex_runs(tmp.path() + "/gone/zephanor-network", R"(["mcp"])");
  const auto by_name = run({"doctor"});
  EXPECT_EQ(by_name.status, 1);
  EXPECT_NE(by_name.out.find("); `zephanor-network setup` mends it\n"), std::string::npos) << by_name.out;

  fs::remove(tmp.path() + "/fake-bin/zephanor-network");
  const auto by_path = run({"doctor"});
  EXPECT_EQ(by_path.status, 1);
  EXPECT_NE(by_path.out.find("); `" + exe + " setup` mends it\n"), std::string::npos) << by_path.out;
}

// Outside a team and from a script, the bare program says how to begin, by a command that runs it.
TEST(BareProgram, NamesItselfByItsPathWhenItsNameIsNotOnPath) {
  zn::testing::TempDir tmp;
  auto env = zn::testing::test_env(tmp.path());
  const std::string exe = fs::canonical(ZN_BINARY).string();
  auto hint = [&](const std::string& cmd) {
    return "Not in a team yet. Run `" + cmd + "` in a terminal to get set up (or `" + cmd + " init <team>` / `" + cmd +
           " join <code>`).\n";
  };
  EXPECT_EQ(zn::testing::run_program({{}, env}).out, hint("zephanor-network"));
  fs::remove(tmp.path() + "/fake-bin/zephanor-network");
  EXPECT_EQ(zn::testing::run_program({{}, env}).out, hint(exe));
  zn::testing::run_program({{"stop"}, env});
}

}  // namespace
