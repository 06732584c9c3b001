#pragma once
// The MCP server on standard input and output, for the `mcp` mode.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "client/client.hpp"
#include "ipc/protocol.hpp"
#include "mcp/server.hpp"
#include "mcpserver/server.hpp"
#include "rt/channel.hpp"

namespace zn::mcpserver {

// Serves `server` on standard input and output until the client closes its input (or the output
// fails). `started` runs once the handshake is complete: the place to start the mode's background
// tasks. Throws Error when the input ends before the handshake. The server's own tasks run on the
// awaiting coroutine's executor, which must be one thread or a strand (block_on's main is).
asio::awaitable<void> serve_stdio(McpServer server,
                                  std::function<void(std::shared_ptr<mcp::Connection>)> started = {});

// The `mcp` mode: a daemon client (starting the daemon when none answers) whose pushed events feed the
// Claude Code push task; once the handshake is done, that task and the start registration run beside
// the server. All of it on the awaiting coroutine's executor (block_on's thread): the mode needs no
// worker.
asio::awaitable<void> run_mode();

// The same with a given client and the receiving end of its event channel.
asio::awaitable<void> serve_mode(client::ClientPtr client, rt::Receiver<ipc::Event> events);

}  // namespace zn::mcpserver
