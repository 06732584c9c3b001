#pragma once
// Turning a secret key into a bound peer-to-peer endpoint: the relays it uses, how it publishes and
// finds addresses, and the UDP port it gets.
//
// So far this serves the endpoints bound with no relay of their own, no fixed port and mDNS off (the
// dispatch central and agent): with no signed relay list and no relay proxy yet, no given relay means
// the built-in default relay, reached directly.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "crypto/ed25519.hpp"
#include "quic/endpoint.hpp"

namespace zn::net {

// The port report of one bound endpoint.
struct UdpPort {
  std::optional<uint16_t> fixed;  // the port asked for
  uint16_t port = 0;              // the port bound (the first IPv4 socket's), 0 without a socket
  bool fell_back = false;         // the port asked for could not be bound
};

struct BoundEndpoint {
  UdpPort port;
  quic::Endpoint endpoint;
  std::optional<std::string> proxy;        // as it came in
  std::optional<std::string> stack_proxy;  // as handed to the endpoint
};

// The relays for an endpoint: the given one ("not a relay url: {} (expected e.g. ...)" when it does
// not parse), else the default relays.
std::vector<quic::RelayUrl> choose_relays(const std::optional<std::string>& relay);

// The fall-back relay list: the built-in default relay.
std::vector<quic::RelayUrl> default_relays(const std::filesystem::path& state);

// The endpoint's builder: the relays, address publishing and lookup through the maker's address relay
// unless a relay was given, the proxy, mDNS.
quic::EndpointBuilder endpoint_builder(const std::vector<quic::RelayUrl>& relays, bool relay_given,
                                       const crypto::SigningKey& key, const std::optional<std::string>& stack_proxy,
                                       bool mdns);

// Binds an endpoint for `key` on the runtime's workers.
asio::awaitable<BoundEndpoint> make_endpoint(const crypto::SigningKey& key, std::optional<std::string> relay,
                                             std::optional<uint16_t> port, bool mdns);

}  // namespace zn::net
