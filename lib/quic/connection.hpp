#pragma once
// A verified QUIC connection to another endpoint, and its bidirectional streams. Handles are cheap
// copies of one shared connection; every operation may be called from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "quic/types.hpp"

namespace zn::quic {

namespace detail {
class ConnImpl;
struct StreamState;
struct RecvBuffer;
}  // namespace detail

class SendStream {
 public:
  SendStream() = default;
  SendStream(std::shared_ptr<detail::ConnImpl> conn, std::shared_ptr<detail::StreamState> s);
  // Queues the bytes (they are kept until the peer acknowledges them) and returns at once, unless
  // more than a few hundred KiB wait for the transport: flow control and congestion are the
  // back-pressure.
  asio::awaitable<void> write_all(std::span<const uint8_t> data);
  // Ends the sending side; the peer reads the end after the data.
  asio::awaitable<void> finish();

 private:
  std::shared_ptr<detail::ConnImpl> conn_;
  std::shared_ptr<detail::StreamState> s_;
};

// One reader at a time: bytes already taken from the connection wait in a small buffer of the
// handle, so a header-then-body read costs one trip to the connection, not two.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(std::shared_ptr<detail::ConnImpl> conn, std::shared_ptr<detail::StreamState> s);
  // Some bytes; 0 at the end of the stream.
  asio::awaitable<size_t> read_some(std::span<uint8_t> out);
  // Exactly out.size() bytes, or the error "ended early after N bytes".
  asio::awaitable<void> read_exact(std::span<uint8_t> out);
  // Everything up to the end; an error when more than `limit` bytes come.
  asio::awaitable<Bytes> read_to_end(size_t limit);

 private:
  std::shared_ptr<detail::ConnImpl> conn_;
  std::shared_ptr<detail::StreamState> s_;
  std::shared_ptr<detail::RecvBuffer> buf_;
};

struct BiStream {
  SendStream send;
  RecvStream recv;
};

// Follows a connection's path information: the first next() answers at once, later ones after each
// change; nothing once the connection has ended.
class PathWatcher {
 public:
  explicit PathWatcher(std::shared_ptr<detail::ConnImpl> conn) : conn_(std::move(conn)) {}
  asio::awaitable<std::optional<PathSnapshot>> next();

 private:
  std::shared_ptr<detail::ConnImpl> conn_;
  uint64_t seen_ = 0;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(std::shared_ptr<detail::ConnImpl> impl);

  bool valid() const { return impl_ != nullptr; }
  // The executor the connection lives on (its endpoint's strand). A task spawned there calls the
  // connection and its streams without a hop to another thread or queue; it must not block.
  asio::any_io_executor executor() const;
  // The peer's id, proven in the handshake.
  EndpointId remote_id() const;
  std::string alpn() const;

  asio::awaitable<BiStream> open_bi();
  asio::awaitable<BiStream> accept_bi();

  // The application knows the peer (a teammate, a joiner whose request checked): the connection may
  // look for a direct path (sending its candidate addresses, probing the peer's), and one that began
  // direct keeps the relay as its standby. Until this is called, nothing the peer names is probed.
  void allow_direct() const;
  // Closes with an application code and reason, which the peer sees; closing twice does nothing.
  void close(uint64_t code, std::string_view reason);
  bool is_closed() const;
  // Why it ended, once it has.
  std::optional<CloseInfo> close_reason() const;
  asio::awaitable<CloseInfo> closed();

  PathSnapshot paths() const;
  PathWatcher watch_paths() const { return PathWatcher(impl_); }
  // The selected path's smoothed round-trip time.
  std::chrono::nanoseconds rtt() const;
  // How long the peer has left a packet it must acknowledge (data, a keep-alive) unanswered, with
  // nothing heard from it since; 0 while it owes nothing. A peer that stopped (a cut path, a stopped
  // process) shows here within its first unanswered keep-alive, long before the idle limit ends the
  // connection.
  std::chrono::nanoseconds unanswered_for() const;
  // Stream bytes written that the peer has not acknowledged yet (a close drops them).
  uint64_t unacknowledged() const;

  bool operator==(const Connection& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<detail::ConnImpl> impl_;
};

}  // namespace zn::quic
