#pragma once
// Mail the daemon pushes to this server goes on into the live Claude Code conversation, through its
// messaging socket; the daemon hears back whether it arrived.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "ipc/protocol.hpp"
#include "mcpserver/server.hpp"
#include "rt/channel.hpp"

namespace zn::mcpserver {

// One event at a time, in order of arrival, until the channel closes: pushed and confirmed with
// `delivered`; without a known socket handed back with `push_failed`; a failed push is one line on
// standard error and the mail stays unread.
asio::awaitable<void> deliver_to_claude_code(McpServer server, rt::Receiver<ipc::Event> events);

// Sends `push_failed` {key, ids}; the outcome is ignored.
asio::awaitable<void> report_push_failed(client::ClientPtr client, std::string key, std::vector<std::string> ids);

}  // namespace zn::mcpserver
