#pragma once
// The bodies of the four tools and the session lookup they start with.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "mcp/server.hpp"
#include "mcpserver/args.hpp"
#include "mcpserver/server.hpp"

namespace zn::mcp {

// The session id a request's "_meta" names: the first of "sessionId", "ai.opencode/sessionID" and
// "threadId" whose value is a string; none when that string is empty.
std::optional<std::string> session_id_from_meta(const Json& meta);

// True when the user turned the network off for this session's folder. A broken configuration counts
// as the default one, in which no folder is off.
bool folder_is_off();

// The calling session's key, or an error whose text is meant for the agent.
asio::awaitable<std::string> session_key_for_call(const McpServer& server, const mcplib::RequestContext& ctx);

asio::awaitable<Json> list_team(McpServer server, ListArgs args, mcplib::RequestContext ctx);
asio::awaitable<Json> send_message(McpServer server, SendArgs args, mcplib::RequestContext ctx);
asio::awaitable<Json> ask_user(McpServer server, AskArgs args, mcplib::RequestContext ctx);
asio::awaitable<Json> check_inbox(McpServer server, InboxArgs args, mcplib::RequestContext ctx);

}  // namespace zn::mcp
