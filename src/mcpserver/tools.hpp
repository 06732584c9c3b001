#pragma once
// The bodies of the four tools, the finishing step every successful start goes through (guidance for a
// machine in no team, the unread reminder), and the attachment reading of send_message.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "ipc/protocol.hpp"
#include "mcp/server.hpp"
#include "mcpserver/args.hpp"
#include "mcpserver/server.hpp"
#include "rt/error.hpp"

namespace zn::mcpserver {

asio::awaitable<Json> list_team(McpServer server, ListArgs args, mcp::RequestContext ctx);
asio::awaitable<Json> send_message(McpServer server, SendArgs args, mcp::RequestContext ctx);
asio::awaitable<Json> ask_user(McpServer server, AskArgs args, mcp::RequestContext ctx);
asio::awaitable<Json> check_inbox(McpServer server, InboxArgs args, mcp::RequestContext ctx);

// What a body ends with before the finishing step: its text, or its failure.
using Outcome = std::variant<std::string, Error>;

// Asks the daemon for the team (guidance when this machine is in none, or the sentence of its removal
// unless `told_removal` or the failure already says it) and, with `reminder`, for the session's unread
// count; makes the tool result.
asio::awaitable<Json> finish_tool_call(const McpServer& server, Outcome outcome, std::string key, bool reminder,
                                       bool told_removal = false);

// The guidance for a machine in no team: the desktop application's way for the installed copy, the
// commands to type for any other.
std::string no_team_guidance();

// Reads and checks the files a session sends, from its project folder only. Throws the refusal meant
// for the agent. Blocking (git, file reads).
std::vector<ipc::Attachment> read_attachments(const std::vector<std::string>& paths);

// True when `inner` is `outer` or lies below it, compared whole component by whole component.
bool starts_with_path(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace zn::mcpserver
