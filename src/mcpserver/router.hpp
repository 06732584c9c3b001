#pragma once
// The tool router: the four tools' entries (name, description, input schema, hints) and the call
// handlers that read a call's arguments and start the tool's body. Built once, read-only afterwards.

#include <asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/server.hpp"
#include "mcpserver/args.hpp"

namespace zn::mcpserver {

struct McpServer;

// Reads the arguments (an RpcError -32602 when they do not fit) and runs the tool's body.
using CallHandler = std::function<asio::awaitable<Json>(McpServer server, Json arguments, mcp::RequestContext ctx)>;

struct ToolRoute {
  std::shared_ptr<const Json> entry;  // {"name", "description", "inputSchema"[, "annotations"]}
  CallHandler handler;
};

class ToolRouter {
 public:
  // A route under a name already present replaces the older one.
  void add(std::string name, ToolRoute route);
  // Byte-for-byte, case-sensitive lookup; null when no tool has the name.
  const ToolRoute* find(std::string_view name) const;
  // Every entry, sorted by name in byte order.
  Json list() const;

 private:
  std::map<std::string, ToolRoute, std::less<>> routes_;
};

std::shared_ptr<const ToolRouter> build_tool_router();

asio::awaitable<Json> parse_list_args(McpServer server, Json arguments, mcp::RequestContext ctx);
asio::awaitable<Json> parse_send_args(McpServer server, Json arguments, mcp::RequestContext ctx);
asio::awaitable<Json> parse_ask_args(McpServer server, Json arguments, mcp::RequestContext ctx);
asio::awaitable<Json> parse_inbox_args(McpServer server, Json arguments, mcp::RequestContext ctx);

}  // namespace zn::mcpserver
