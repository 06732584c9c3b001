// The arguments and environment entries each host's file gives the program, read back as the host will
// run it: what `doctor` runs for its handshake.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "setup/agents.hpp"

namespace zn::setup {
namespace {

using setup_test::Home;
using Args = std::vector<std::string>;

const DetectedAgent& row(const std::vector<DetectedAgent>& found, std::string_view key) {
  auto it = std::find_if(found.begin(), found.end(), [&](const DetectedAgent& a) { return a.key == key; });
  if (it == found.end()) throw std::runtime_error("no row " + std::string(key));
  return *it;
}

TEST(WiredArguments, EachHostsFileIsReadAsTheHostRunsIt) {
  Home h;
  h.script(h.exe, "#!/bin/sh\n");
  for (const char* dir : {".codex", ".grok", ".cursor", ".zcode/cli", ".gemini", ".copilot", ".config/opencode",
                          ".pi/agent", ".dsh"})
    fs::create_directories(h.home / dir);
  for (const auto& r : agent_table())
    if (r.key != "claude" && r.key != "sorvel") ASSERT_TRUE(r.wire(h.exe, false, false)) << r.key;
  // As setup writes them, every host runs `mcp`.
  for (const auto& agent : detected_agents(h.exe)) EXPECT_EQ(agent.args, Args{"mcp"}) << agent.key;

  const std::string exe = h.exe.string();
  struct Case {
    const char* key;
    fs::path file;
    std::string text;
    Args want;
    EnvEntries env = {};
  };
  const Case cases[] = {
      {"codex", ".codex/config.toml",
       "[mcp_servers.zephanor-network]\ncommand = \"" + exe + "\"\nargs = [\"mcpx\", 2]\n"
       "env = { ZEPHANOR_NETWORK_HOME = \"/elsewhere\", N = 3 }\n",
       {"mcpx", "2"}, {{"N", "3"}, {"ZEPHANOR_NETWORK_HOME", "/elsewhere"}}},  // in the order the reader gives
      {"grok", ".grok/config.toml", "[mcp_servers.zephanor-network]\ncommand = \"" + exe + "\"\n", {}},
      {"cursor", ".cursor/mcp.json",
       R"({"mcpServers":{"zephanor-network":{"command":")" + exe + R"(","args":["mcp","--as","x"],"env":{"A":"b"}}}})",
       {"mcp", "--as", "x"}, {{"A", "b"}}},
      {"gemini", ".gemini/settings.json", R"({"mcpServers":{"zephanor-network":{"command":")" + exe + R"("}}})", {}},
      {"opencode", ".config/opencode/opencode.json",
       R"({"mcp":{"zephanor-network":{"type":"local","command":[")" + exe + R"(","serve"],"environment":{"X":"y"}}}})",
       {"serve"}, {{"X", "y"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    h.write(c.file, c.text);
    const auto found = detected_agents(h.exe);
    const DetectedAgent& agent = row(found, c.key);
    EXPECT_EQ(agent.program, h.exe);
    EXPECT_EQ(agent.args, c.want);
    EXPECT_EQ(agent.env, c.env);
  }
}

// Claude Code's registration is read from `claude mcp get` as it shows it, its environment included.
TEST(WiredArguments, ClaudeCodesRegistrationIsReadWithItsEnvironment) {
  Home h;
  h.script(h.exe, "#!/bin/sh\n");
  const fs::path shown = h.write(h.tmp.path / "registration",
                                 "zephanor-network:\n  Scope: User config (available in all your projects)\n"
                                 "  Status: ✓ Connected\n  Type: stdio\n  Command: " + h.exe.string() +
                                     "\n  Args: mcp --as x\n  Environment:\n    ZEPHANOR_NETWORK_HOME=/elsewhere\n"
                                     "    A=b=c\n\nTo remove this server, run `claude mcp remove \"zephanor-network\" "
                                     "-s user`\n    NOT=an entry\n");
  const fs::path claude = h.script("bin/claude", "#!/bin/sh\n[ \"$2\" = get ] && cat '" + shown.string() + "'\n");
  h.env.set("ZEPHANOR_NETWORK_CLAUDE_BIN", claude.string());
  const auto found = detected_agents(h.exe);
  const DetectedAgent& agent = row(found, "claude");
  EXPECT_TRUE(agent.wired);
  EXPECT_EQ(agent.program, h.exe);
  EXPECT_EQ(agent.args, (Args{"mcp", "--as", "x"}));
  EXPECT_EQ(agent.env, (EnvEntries{{"ZEPHANOR_NETWORK_HOME", "/elsewhere"}, {"A", "b=c"}}));
}

// The state folder a host's server would work in, against this one's: the same folder by another
// path is this one; a relative folder lies in whatever folder the host runs in, wherever this runs,
// and a "~" in it is not the home folder (neither the hosts nor the server expand it).
TEST(WiredArguments, AServersStateFolderIsComparedAsTheServerTakesIt) {
  Home h;
  fs::create_directories(h.state);
  fs::create_directory_symlink(h.state, h.tmp.path / "link");
  // Run from the folder that holds the state folder, where a relative "state" would name it.
  const fs::path before = fs::current_path();
  fs::current_path(h.tmp.path);
  struct Case {
    EnvEntries env;
    std::optional<fs::path> other;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"ZEPHANOR_NETWORK_AGENT", "codex"}}, std::nullopt},
      {{{"ZEPHANOR_NETWORK_HOME", h.state.string()}}, std::nullopt},
      {{{"ZEPHANOR_NETWORK_HOME", (h.tmp.path / "link").string()}}, std::nullopt},
      {{{"ZEPHANOR_NETWORK_HOME", "/elsewhere"}}, fs::path("/elsewhere")},
      {{{"ZEPHANOR_NETWORK_HOME", "/elsewhere"}, {"ZEPHANOR_NETWORK_HOME", h.state.string()}}, std::nullopt},
      {{{"ZEPHANOR_NETWORK_HOME", "state"}}, fs::path("state")},
      {{{"ZEPHANOR_NETWORK_HOME", ""}}, fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    EXPECT_EQ(other_state_dir(c.env), c.other);
  }
  // "~/.zn" is a folder named "~" in the host's folder, not this home's .zn.
  h.env.set("ZEPHANOR_NETWORK_HOME", (h.home / ".zn").string());
  EXPECT_EQ(other_state_dir({{"ZEPHANOR_NETWORK_HOME", "~/.zn"}}), fs::path("~/.zn"));
  // A relative folder of this process's own is the same only by the same words.
  h.env.set("ZEPHANOR_NETWORK_HOME", "state");
  EXPECT_EQ(other_state_dir({}), std::nullopt);
  EXPECT_EQ(other_state_dir({{"ZEPHANOR_NETWORK_HOME", "./state/"}}), std::nullopt);
  EXPECT_EQ(other_state_dir({{"ZEPHANOR_NETWORK_HOME", h.state.string()}}), h.state);
  fs::current_path(before);
}

}  // namespace
}  // namespace zn::setup
