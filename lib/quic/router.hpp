#pragma once
// Serves incoming connections by ALPN: each accepted connection runs in a task of its own, on the
// connection's executor, through the handler registered for the protocol it chose.

#include <map>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "quic/connection.hpp"
#include "quic/endpoint.hpp"

namespace zn::quic {

class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  virtual std::string debug_text() const { return "ProtocolHandler"; }
  // The incoming connection after its handshake; the default takes it as it is.
  virtual asio::awaitable<Connection> on_accepting(Connection conn) { co_return conn; }
  // Serves one connection; an error is the handler's own (the router only logs it).
  virtual asio::awaitable<void> accept(Connection conn) = 0;
  // Called once by the router's shutdown, after the endpoint is closed.
  virtual asio::awaitable<void> shutdown() { co_return; }
};

class Router;

class RouterBuilder {
 public:
  explicit RouterBuilder(Endpoint endpoint);
  // Adds (or replaces) the handler for one ALPN.
  RouterBuilder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler);
  // Starts accepting on the endpoint.
  Router spawn(asio::any_io_executor ex);

 private:
  Endpoint endpoint_;
  std::vector<std::pair<std::string, std::shared_ptr<ProtocolHandler>>> handlers_;
};

class Router {
 public:
  Router() = default;
  const Endpoint& endpoint() const;
  // Stops accepting, closes the endpoint (ending every connection), runs each handler's shutdown
  // and waits for the connection tasks to end. Calling it again returns at once.
  asio::awaitable<void> shutdown();
  bool is_shutdown() const;

  struct State;

 private:
  friend class RouterBuilder;
  explicit Router(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zn::quic
