#pragma once
// Internal: an endpoint's connection to one relay server. It keeps the TCP (or TLS) link up,
// reconnecting with backoff, proves the endpoint's key by signing the server's challenge, carries
// QUIC datagrams addressed by endpoint id, and publishes and resolves address records.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <asio/ssl/context.hpp>

#include "quic/relay_proto.hpp"
#include "quic/strand.hpp"
#include "quic/types.hpp"

namespace zn::quic::detail {

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  struct Callbacks {
    std::function<void(const EndpointId& src, const uint8_t* data, size_t len)> datagram;
    std::function<void()> status;
    // The relay told us the address it sees our link come from.
    std::function<void(const asio::ip::udp::endpoint&)> observed;
  };

  // `connect_limit` bounds connecting, the proxy's tunnel and the handshake together.
  RelayClient(Strand strand, RelayUrl url, SecretKey key, std::optional<std::string> proxy,
              std::string ca_file, std::chrono::milliseconds connect_limit, Callbacks cb);

  void start();
  // Ends the link once the frames already queued are written.
  void stop();
  // Makes the link again now (the machine's addresses changed under it), without a pause and without
  // reporting a failure on the way: a link that waits to try again tries at once.
  void restart();
  // The address the link goes out from, while it is up.
  std::optional<asio::ip::address> local_address() const;
  void send(const EndpointId& dst, const uint8_t* data, size_t len);
  // Remembered and sent on every (re)connection.
  void publish(AddrRecord record);
  // No record when the relay does not know the id (then `unknown`) or cannot be reached or answers
  // "busy" before `deadline`.
  asio::awaitable<Resolved> lookup(EndpointId id, asio::steady_timer::time_point deadline);

  const RelayUrl& url() const { return url_; }
  RelayStatus status() const { return status_; }
  bool connected() const { return status_.state == RelayState::connected; }

 private:
  asio::awaitable<void> run();
  asio::awaitable<void> session();
  asio::awaitable<void> open_link(std::unique_ptr<relay::Link>* out);
  asio::awaitable<void> abort_after(std::unique_ptr<relay::Link>* link);
  asio::awaitable<void> handshake(relay::Link& link);
  asio::awaitable<void> reader(relay::Link& link);
  asio::awaitable<void> writer(relay::Link& link);
  asio::awaitable<void> keepalive(relay::Link& link);
  asio::awaitable<void> write_side(relay::Link& link);
  void set_status(RelayState state, std::optional<std::string> error,
                  std::optional<RelayRefusal> refusal = std::nullopt, std::string error_code = {});
  void queue(Bytes frame);

  Strand strand_;
  RelayUrl url_;
  SecretKey key_;
  std::optional<std::string> proxy_;
  std::string ca_file_;
  std::chrono::milliseconds connect_limit_;
  Callbacks cb_;
  std::unique_ptr<asio::ssl::context> ssl_;        // for an https relay
  std::unique_ptr<asio::ssl::context> proxy_ssl_;  // for an https proxy
  RelayStatus status_;
  std::deque<Bytes> queue_;
  std::optional<AddrRecord> published_;
  uint32_t next_req_ = 1;
  std::map<uint32_t, Resolved> answers_;
  std::map<uint32_t, bool> pending_;
  Wake wake_;         // lookups, backoff, stop
  Wake writer_wake_;  // the writer alone
  relay::Link* link_ = nullptr;
  bool link_ready_ = false;  // handshake done: frames may go straight to the link
  bool writing_ = false;     // the writer is in the middle of a write
  std::chrono::steady_clock::time_point last_tx_{};
  bool stopped_ = false;
  bool restarting_ = false;  // the session that ends was ended by restart()
  uint32_t relay_features_ = 0;  // what the relay announced as it accepted us
  std::optional<RelayRefusal> refusal_;  // the relay's word when it turned the last attempt away
  std::chrono::steady_clock::time_point last_rx_{};
};

}  // namespace zn::quic::detail
