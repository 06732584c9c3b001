#pragma once
// The router's mapping of an endpoint's UDP port, as the endpoint drives it: made by a library its
// caller links (the relay links none), through a factory the builder is given.

#include <asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace zn::quic {

class PortMapping {
 public:
  // `changed` runs on the mapping's own thread with the mapped outside address, or nothing once it is
  // gone; `ended` once it has removed its mapping after stop().
  using Changed = std::function<void(std::optional<asio::ip::udp::endpoint>)>;
  using Ended = std::function<void()>;

  virtual ~PortMapping() = default;
  virtual void start() = 0;
  // The network changed: the mapping is asked for again (from a router that may be another).
  virtual void retry() = 0;
  // Removes the mapping (bounded), then runs `ended`; returns at once.
  virtual void stop() = 0;
};

// Makes the mapping of `port`; none: no mapping.
using PortMappingFactory =
    std::function<std::unique_ptr<PortMapping>(std::uint16_t port, PortMapping::Changed changed, PortMapping::Ended ended)>;

}  // namespace zn::quic
