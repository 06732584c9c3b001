#pragma once
// The MCP server handler of one agent session: the record the MCP library is given, the client's agent
// kind, the Claude Code messaging endpoint, the tool list with its filter, and the tool-call path.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"
#include "mcp/server.hpp"
#include "agents/claude_socket.hpp"
#include "mcpserver/router.hpp"
#include "rt/error.hpp"
#include "util/thread_safety.hpp"

namespace zn::mcpserver {

// The caches every clone of the handler record shares. Plain mutexes, held only to read or fill.
struct Caches {
  util::Mutex endpoint_mu;  // held for the whole endpoint lookup
  std::optional<agents::MessagingEndpoint> endpoint GUARDED_BY(endpoint_mu);
  util::Mutex agent_mu;
  std::optional<std::string> agent GUARDED_BY(agent_mu);
};

// The handler record; cheap to clone, clones share the client, the caches and the router.
struct McpServer {
  std::optional<std::string> agent;  // the agent kind the environment named at start
  client::ClientPtr client;          // the process's one daemon client
  std::shared_ptr<Caches> caches = std::make_shared<Caches>();
  std::shared_ptr<const ToolRouter> router;
};

// The record for this process: the environment's agent kind, `client`, empty caches, the router.
McpServer new_server(client::ClientPtr client);

// The client's agent kind: the cached one; else from the connection's client information, else from
// the request's "_meta" client information; else the environment's kind, else "agent". Never fails.
std::string client_agent(const McpServer& server, const mcp::Connection* connection, const Json* meta);

// The Claude Code messaging endpoint of the conversation running this server, or none. Blocking.
std::optional<agents::MessagingEndpoint> claude_messaging_endpoint(const McpServer& server);

// ZEPHANOR_NETWORK_HOST_DELIVERY is set, to any value: the desktop application carries team mail to its
// own Claude conversations and no other client takes part.
bool host_delivery_set();

// Claude Code with a known endpoint and no ZEPHANOR_NETWORK_HOST_DELIVERY: mail is pushed, not fetched.
bool host_delivers(const McpServer& server, std::string_view kind);

// The answer to tools/list ({"tools": [...]}). Blocking (it may look for the endpoint).
Json tool_list(const McpServer& server, const mcp::Connection* connection);

// The answer to tools/call: the tool's result, an argument error as an error result, or an RpcError
// -32602 "tool not found".
asio::awaitable<Json> call_tool(const McpServer& server, std::string name, Json arguments, mcp::RequestContext ctx);

// Tool results: one text content and the error flag.
Json success_result(std::string text);
// The failure with its causes joined by ": ", tags neutralised, the error flag set.
Json text_result(const Error& failure);

// The handler the MCP library runs. `started` runs once the handshake is complete.
class McpHandler : public mcp::Handler {
 public:
  explicit McpHandler(McpServer server, std::function<void(std::shared_ptr<mcp::Connection>)> started = {});
  mcp::ServerInfo server_info() override;
  asio::awaitable<Json> list_tools(mcp::RequestContext ctx) override;
  asio::awaitable<Json> call_tool(std::string name, Json arguments, mcp::RequestContext ctx) override;
  void on_initialized(std::shared_ptr<mcp::Connection> connection) override;
  // "zephanor-network: " and the text, on standard error.
  void diagnostic(std::string_view text) override;

  const McpServer& server() const { return server_; }

 private:
  McpServer server_;
  std::function<void(std::shared_ptr<mcp::Connection>)> started_;
};

}  // namespace zn::mcpserver
