#pragma once
// Internal: asks the router for a mapping of the endpoint's UDP port, by PCP (RFC 6887, our own
// client), NAT-PMP (RFC 6886) where the router speaks only that, and UPnP IGD, whose discovery runs
// beside the first two from the start; renews it before it lapses and removes it at stop. The calls
// block (each bounded: an answer on the router's port 5351 within `natpmp_wait`, discovery within
// `upnp_discover`, miniupnpc's HTTP within its own socket limits), so they run on threads of the
// mapper's own, never on the endpoint's strand; the endpoint hears of the mapped address through a
// callback.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <asio/ip/udp.hpp>

#include "quic/port_mapping.hpp"
#include "rt/thread_safety.hpp"

namespace zn::quic::detail {

struct PortMapOptions {
  bool pcp = true;
  bool natpmp = true;
  bool upnp = true;
  // PCP's and NAT-PMP's router; the default route's gateway when unset (a test names a responder of its own).
  std::optional<asio::ip::address_v4> gateway;
  std::uint32_t lifetime = 7200;  // seconds asked for
  std::chrono::milliseconds natpmp_wait{2000};   // one PCP or NAT-PMP request's answer, retries included
  std::chrono::milliseconds upnp_discover{1000};  // UPnP discovery's wait for answers
  std::chrono::milliseconds retry_after{std::chrono::seconds(60)};  // after a failed renewal
};

class PortMapper : public PortMapping {
 public:
  PortMapper(std::uint16_t port, PortMapOptions options, Changed changed, Ended ended);
  ~PortMapper() override;  // stops and waits for the thread
  PortMapper(const PortMapper&) = delete;
  PortMapper& operator=(const PortMapper&) = delete;

  void start() override;
  void retry() override;
  void stop() override;

 private:
  enum class Way { pcp, natpmp, upnp };
  // A UPnP IGD router: where to ask, and our address on its network.
  struct Igd {
    std::string control_url, service_type, lan;
  };
  struct Held {
    Way way = Way::pcp;
    asio::ip::udp::endpoint external;
    std::array<std::uint8_t, 12> nonce{};  // PCP's: the mapping's, for its renewals and removal
    Igd igd;
    std::chrono::steady_clock::time_point renew_at;
  };
  // What the router said to a PCP request.
  struct PcpAnswer {
    enum class Kind { mapped, refused, natpmp_only, none } kind = Kind::none;
    Held held;
  };
  void run();
  std::optional<Held> map(const std::optional<Held>& renewing);
  // PCP's MAP for our port, `lifetime` 0 removing it.
  PcpAnswer map_pcp(std::uint16_t suggested_port, std::uint32_t lifetime, const std::array<std::uint8_t, 12>& nonce);
  std::optional<Held> map_natpmp(std::uint16_t public_port);
  std::optional<Igd> discover_upnp();
  std::optional<Held> map_upnp(const Igd& igd, std::uint16_t external_port, bool renewing);
  std::optional<asio::ip::address_v4> gateway() const;
  // False, with a log line saying why, when `outside` cannot be this machine's address on the internet;
  // `with_port` false: its port is not known yet (and not checked).
  bool usable(const asio::ip::udp::endpoint& outside, const char* way, bool with_port = true);
  void remove(const Held& held);
  bool stopping();

  const std::uint16_t port_;
  const PortMapOptions options_;
  Changed changed_;
  Ended ended_;
  rt::Mutex mu_;
  std::condition_variable_any cv_;
  bool stop_ GUARDED_BY(mu_) = false;
  bool retry_ GUARDED_BY(mu_) = false;
  std::future<std::optional<Igd>> discovery_;  // the mapper's thread's alone
  std::thread thread_;
};

}  // namespace zn::quic::detail

namespace zn::quic {

// The mapping an endpoint asks its router for (by default the default route's gateway), for
// EndpointBuilder::port_mapping.
PortMappingFactory router_port_mapping(detail::PortMapOptions options = {});

}  // namespace zn::quic
