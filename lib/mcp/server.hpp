#pragma once
// A small MCP server over a pair of file descriptors (standard input and output): one JSON-RPC message
// per line, each request served as its own task so that a long wait does not hold up other requests,
// answers matched by id, notifications/cancelled firing the named request's signal, the initialize
// handshake of the older protocol versions and the per-request "_meta" of the stateless one.
//
// The library answers everything but the tools; a Handler supplies the server's information, the tool
// list and the tool calls.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/cancel.hpp"
#include "mcp/jsonrpc.hpp"
#include "rt/thread_safety.hpp"

namespace zn::mcp {

// What initialize and server/discover tell the client about the server.
struct ServerInfo {
  Json server_info = Json::object();  // "serverInfo": {"name", "version"}
  std::string protocol_version;       // the newest version offered
  Json capabilities = Json::object();
  std::optional<std::string> instructions;
};

// What the server knows of its client. Shared by every request of the connection.
class Connection {
 public:
  // "clientInfo" of initialize; for a stateless client, the first "_meta" client information seen.
  std::optional<Json> client_info() const;
  std::optional<Json> client_capabilities() const;
  // The version settled by initialize, or the first version a request's "_meta" named.
  std::optional<std::string> protocol_version() const;
  bool handshake_done() const;

  // Set by the server as messages arrive.
  void note_initialize(const Json& params, const std::string& version);
  void note_meta(const Json& meta, const std::string& version);
  // True the first time only.
  bool complete_handshake();

 private:
  mutable rt::Mutex mu_;
  std::optional<Json> client_info_ GUARDED_BY(mu_);
  std::optional<Json> capabilities_ GUARDED_BY(mu_);
  std::optional<std::string> version_ GUARDED_BY(mu_);
  bool handshake_done_ GUARDED_BY(mu_) = false;
};

// One request as the handler sees it.
struct RequestContext {
  Json id;
  std::shared_ptr<Cancellation> cancel;
  Json meta;  // the request's "_meta" object, or null
  std::shared_ptr<Connection> connection;
  std::string protocol_version;  // the version in force for this request; empty when none is known
};

class Handler {
 public:
  virtual ~Handler() = default;
  // A fresh value on each call.
  virtual ServerInfo server_info() = 0;
  // "tools/list": the result object. Throw RpcError to answer with an error.
  virtual asio::awaitable<Json> list_tools(RequestContext ctx) = 0;
  // "tools/call" with the tool's name and its arguments (an object, or null when the call has none):
  // the result object. Throw RpcError for a protocol error.
  virtual asio::awaitable<Json> call_tool(std::string name, Json arguments, RequestContext ctx) = 0;
  // The handshake has completed. Called once, on the reading task: start work here, never wait.
  virtual void on_initialized(std::shared_ptr<Connection> connection);
  // One line of diagnostics for standard error; nothing but MCP messages goes to the output.
  virtual void diagnostic(std::string_view text);
};

struct ServerOptions {
  int in_fd = 0;
  int out_fd = 1;
  // Once input ends, how long running requests get to finish after their signals fire.
  std::chrono::milliseconds shutdown_grace{2000};
  // A longer line is refused unread.
  std::size_t max_line = 16u << 20;
};

class Server {
 public:
  Server(asio::any_io_executor ex, std::shared_ptr<Handler> handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the input ends or the output fails; then fires the signals of the requests still
  // running, gives them a moment, and returns. Throws Error when the input ended before the handshake.
  // Call once.
  asio::awaitable<void> run();

  std::shared_ptr<Connection> connection() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zn::mcp
