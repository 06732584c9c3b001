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

}  // namespace
}  // namespace zn::setup
