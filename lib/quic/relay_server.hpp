#pragma once
// The relay server: endpoints keep a TCP (or TLS) link to it, prove their key by signing a
// challenge, and exchange QUIC datagrams addressed by endpoint id. It also keeps the address
// records endpoints publish and answers lookups for them.

#include <chrono>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace zn::quic {

struct RelayServerOptions {
  asio::ip::tcp::endpoint listen{asio::ip::address_v4::loopback(), 0};
  // PEM certificate chain and key; with both set the relay speaks TLS (https URLs).
  std::string tls_cert;
  std::string tls_key;
  std::chrono::seconds record_ttl{600};
  size_t max_clients = 10000;
};

struct RelayServerStats {
  uint64_t accepted = 0;   // clients that proved their key
  uint64_t refused = 0;    // clients that failed the challenge or broke the protocol
  uint64_t forwarded = 0;  // datagrams handed to a connected destination
  uint64_t dropped = 0;    // datagrams with no connected destination or a full queue
};

class RelayServer {
 public:
  RelayServer(asio::any_io_executor ex, RelayServerOptions options);
  ~RelayServer();
  // Binds and starts accepting; throws the bind error.
  void start();
  asio::ip::tcp::endpoint local_endpoint() const;
  // Stops accepting and ends every client link.
  asio::awaitable<void> stop();
  RelayServerStats stats() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zn::quic
