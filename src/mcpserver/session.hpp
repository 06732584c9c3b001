#pragma once
// Which agent session a tool call comes from, and its registration with the daemon. Hosts that run one
// server for many sessions (Codex, Cursor, opencode) name the session per request or leave the daemon
// to find it; the others run one server per session and name it, if at all, in the environment.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.hpp"
#include "mcpserver/server.hpp"

namespace zn::mcpserver {

inline constexpr std::string_view kHostDeliveryOffText =
    "zephanor-network is off in this session: the zephanor app runs it, and team messages reach only its Claude "
    "conversations.";
inline constexpr std::string_view kFolderOffText = "Your user turned zephanor-network off for this folder";

// The session id a request's "_meta" names: the first of "sessionId", "ai.opencode/sessionID" and
// "threadId" whose value is a string; none when that string is empty.
std::optional<std::string> session_id_from_meta(const Json& meta);

// True when the user turned the network off for this session's folder. A broken configuration counts
// as the default one, in which no folder is off.
bool folder_is_off();

// Codex, Cursor and opencode serve many sessions from one server.
bool serves_many_sessions(std::string_view kind);

// CLAUDE_PID's value as a process id: an unsigned 32-bit decimal number, an optional leading "+".
std::optional<std::uint32_t> parse_pid(std::string_view text);

// The calling session's key, or an error whose text is meant for the agent.
asio::awaitable<std::string> session_key_for_call(const McpServer& server, const mcp::RequestContext& ctx);

// The session key for `kind` and `session_id`, registering the session with the daemon unless it is
// registered already with the same or a better tier.
asio::awaitable<std::string> resolve_session(const McpServer& server, std::string kind,
                                             std::optional<std::string> session_id);

// The start task: 3 s after the handshake, registers the session of a one-session host. Failures are
// one line on standard error.
asio::awaitable<void> register_at_start(McpServer server, std::shared_ptr<mcp::Connection> connection);

}  // namespace zn::mcpserver
