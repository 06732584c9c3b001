#pragma once
// What the MCP server tells a client about itself: its name and version, its capabilities (tools only)
// and the instructions, cut from the agent skill text.

#include <string>
#include <string_view>

#include "mcp/protocol.hpp"
#include "mcp/server.hpp"

namespace zn::mcpserver {

inline constexpr std::string_view server_version = "0.12.11";

extern const std::string_view skill_text;

// The opening sentence, an empty line and the skill's "## How to behave" section (trimmed, without
// carriage returns; empty when the heading is missing).
std::string instructions_from(std::string_view skill);
std::string instructions();

// A fresh value on each call: what initialize and server/discover carry.
mcp::ServerInfo server_info();

}  // namespace zn::mcpserver
