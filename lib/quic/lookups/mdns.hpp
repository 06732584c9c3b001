#pragma once
// A minimal local-network lookup of our own: endpoints answer multicast questions for their id with
// their direct addresses. Answers are only hints: the QUIC handshake still proves who answers.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/lookup.hpp"
#include "quic/strand.hpp"
#include "quic/types.hpp"

namespace zn::quic {

class Mdns : public std::enable_shared_from_this<Mdns> {
 public:
  using AddrsFn = std::function<std::vector<asio::ip::udp::endpoint>()>;
  static constexpr uint16_t kPort = 53535;

  Mdns(detail::Strand strand, EndpointId self, AddrsFn addrs);
  // Joins the group; throws when the socket cannot be made.
  void start();
  void stop();
  asio::awaitable<std::optional<AddrRecord>> lookup(EndpointId id, asio::steady_timer::time_point deadline);

 private:
  asio::awaitable<void> receive_loop();
  void send(uint8_t kind, const EndpointId& id, const Bytes& record);

  detail::Strand strand_;
  EndpointId self_;
  AddrsFn addrs_;
  std::optional<asio::ip::udp::socket> sock_;
  std::map<EndpointId, AddrRecord> heard_;
  detail::Wake wake_;
  bool stopped_ = false;
};

// The local-network lookup service: answers questions for this endpoint's id with its direct
// addresses and asks the network for others' (waiting at most 500 ms). For EndpointBuilder::mdns.
std::shared_ptr<AddressLookup> mdns_lookup();

}  // namespace zn::quic
