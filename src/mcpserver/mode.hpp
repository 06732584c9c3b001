#pragma once
// The MCP server on standard input and output, for the `mcp` mode.

#include <asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "mcp/server.hpp"
#include "mcpserver/server.hpp"

namespace zn::mcp {

// Serves `server` on standard input and output until the client closes its input (or the output
// fails). `started` runs once the handshake is complete: the place to start the mode's background
// tasks. Throws Error when the input ends before the handshake. Runs on the process's runtime.
asio::awaitable<void> serve_stdio(McpServer server,
                                  std::function<void(std::shared_ptr<mcplib::Connection>)> started = {});

}  // namespace zn::mcp
