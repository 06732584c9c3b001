#pragma once
// Internal: asks the router for a mapping of the endpoint's UDP port, by NAT-PMP (RFC 6886) and then
// UPnP IGD, renews it before it lapses and removes it at stop. The libraries' calls block (each
// bounded: a NAT-PMP answer within `natpmp_wait`, discovery within `upnp_discover`, miniupnpc's HTTP
// within its own socket limits), so they run on a thread of the mapper's own, never on the
// endpoint's strand; the endpoint hears of the mapped address through a callback.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/ip/udp.hpp>

namespace zn::quic::detail {

struct PortMapOptions {
  bool natpmp = true;
  bool upnp = true;
  // NAT-PMP's router; the default route's gateway when unset (a test names a responder of its own).
  std::optional<asio::ip::address_v4> gateway;
  std::uint32_t lifetime = 7200;  // seconds asked for
  std::chrono::milliseconds natpmp_wait{2000};   // one NAT-PMP request's answer, retries included
  std::chrono::milliseconds upnp_discover{2000};  // UPnP discovery's wait for answers
  std::chrono::milliseconds retry_after{std::chrono::seconds(60)};  // after a failed renewal
};

class PortMapper {
 public:
  // `changed` runs on the mapper's thread with the mapped outside address, or nothing once it is gone;
  // `ended` once the mapper has removed its mapping after stop().
  using Changed = std::function<void(std::optional<asio::ip::udp::endpoint>)>;
  using Ended = std::function<void()>;

  PortMapper(std::uint16_t port, PortMapOptions options, Changed changed, Ended ended);
  ~PortMapper();  // stops and waits for the thread
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void start();
  // The network changed: the mapping is asked for again (from a router that may be another).
  void retry();
  // Removes the mapping (bounded), then runs `ended`; returns at once.
  void stop();

 private:
  struct Held {
    bool upnp = false;
    asio::ip::udp::endpoint external;
    std::string control_url, service_type, lan;  // UPnP's: where to ask, and our address there
    std::chrono::steady_clock::time_point renew_at;
  };
  void run();
  std::optional<Held> map_natpmp(std::uint16_t public_port);
  std::optional<Held> map_upnp(const std::optional<Held>& renewing);
  void remove(const Held& held);
  std::optional<Held> map(const std::optional<Held>& renewing);
  bool stopping();

  const std::uint16_t port_;
  const PortMapOptions options_;
  Changed changed_;
  Ended ended_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // under mu_
  bool retry_ = false;  // under mu_
  std::thread thread_;
};

}  // namespace zn::quic::detail
