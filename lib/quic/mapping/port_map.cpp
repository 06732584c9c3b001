#include "quic/mapping/port_map.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

#include "os/os.hpp"
#include "quic/mapping/port_map_proto.hpp"
#include "rt/log.hpp"

namespace zn::quic::detail {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDescription = "zephanor-network";
// UPnP's error for a router that grants only leases without an end.
constexpr int kOnlyPermanentLeases = 725;

void log(const std::string& text) { rt::log_line("net: port mapping: " + text); }

// Renewed at half the lifetime granted, at least a second apart; a lease without an end is
// checked every half hour (the router may have restarted and forgotten it).
Clock::time_point renew_time(std::uint32_t lifetime) {
  if (lifetime == 0) return Clock::now() + 30min;
  return Clock::now() + std::max<std::chrono::seconds>(1s, std::chrono::seconds(lifetime / 2));
}

// Waits for the answer to the request `p` has sent (the library resends on its schedule) until
// `deadline`, or until `give_up` says so; the library's result: 0, NATPMP_TRYAGAIN or an error.
template <typename GiveUp>
int natpmp_answer(natpmp_t& p, natpmpresp_t& resp, Clock::time_point deadline, GiveUp give_up) {
  while (true) {
    while (drop_partial_natpmp_answer(p.s)) {
    }
    int r = readnatpmpresponseorretry(&p, &resp);
    if (r != NATPMP_TRYAGAIN) return r;
    auto now = Clock::now();
    if (now >= deadline || give_up()) return r;
    timeval tv{};
    getnatpmprequesttimeout(&p, &tv);
    auto wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    wait = std::clamp<std::chrono::milliseconds>(wait, 1ms, 200ms);  // a stop is seen within 200 ms
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    pollfd pfd{p.s, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(wait.count()));
  }
}

}  // namespace

PortMapper::PortMapper(std::uint16_t port, PortMapOptions options, Changed changed, Ended ended)
    : port_(port), options_(std::move(options)), changed_(std::move(changed)), ended_(std::move(ended)) {}

PortMapper::~PortMapper() {
  {
    rt::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PortMapper::start() { thread_ = std::thread([this] { run(); }); }

void PortMapper::retry() {
  {
    rt::MutexLock lock(mu_);
    retry_ = true;
  }
  cv_.notify_all();
}

void PortMapper::stop() {
  {
    rt::MutexLock lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool PortMapper::stopping() {
  rt::MutexLock lock(mu_);
  return stop_;
}

void PortMapper::run() {
  std::optional<Held> held;
  bool said_none = false;
  auto next = Clock::now();
  while (true) {
    bool network_changed = false;
    {
      rt::MutexLock lock(mu_);
      while (!stop_ && !retry_) {
        if (next == Clock::time_point::max())
          cv_.wait(lock);
        else if (cv_.wait_until(lock, next) == std::cv_status::timeout)
          break;
      }
      if (stop_) break;
      network_changed = retry_;
      retry_ = false;
    }
    if (!network_changed && Clock::now() < next) continue;
    // After a network change the router may be another: asked afresh (the same router gives the
    // same mapping again).
    auto got = map(network_changed ? std::nullopt : held);
    if (got) {
      if (!held || held->external != got->external) {
        log(fmt::format("UDP port {} mapped to {} by {}", port_, fmt::streamed(got->external),
                        got->way == Way::pcp ? "PCP" : got->way == Way::natpmp ? "NAT-PMP" : "UPnP IGD"));
        changed_(got->external);
      }
      held = std::move(got);
      said_none = false;
      next = held->renew_at;
      continue;
    }
    if (held) {
      log(fmt::format("the mapping of UDP port {} was not renewed: asked again in {} s", port_,
                      std::chrono::duration_cast<std::chrono::seconds>(options_.retry_after).count()));
      held.reset();
      changed_(std::nullopt);
      next = Clock::now() + options_.retry_after;
      continue;
    }
    // No router answered: one line, and another try only when the network changes.
    if (!said_none)
      log(fmt::format("no router answered or agreed (PCP, NAT-PMP, UPnP IGD): UDP port {} is not mapped", port_));
    said_none = true;
    next = Clock::time_point::max();
  }
  if (discovery_.valid()) discovery_.wait();
  if (held) remove(*held);
  ended_();
}

std::optional<PortMapper::Held> PortMapper::map(const std::optional<Held>& renewing) {
  if (renewing) {
    std::optional<Held> again;
    switch (renewing->way) {
      case Way::pcp: {
        auto answer = map_pcp(renewing->external.port(), options_.lifetime, renewing->nonce);
        if (answer.kind == PcpAnswer::Kind::mapped) again = answer.held;
        break;
      }
      case Way::natpmp: again = map_natpmp(renewing->external.port()); break;
      case Way::upnp: again = map_upnp(renewing->igd, renewing->external.port(), true); break;
    }
    if (again || stopping()) return again;
  }
  // UPnP's discovery waits out its time for answers: it runs beside PCP and NAT-PMP from the start,
  // so a router that speaks only UPnP costs no more than that wait. The answer of a router that maps
  // by PCP or NAT-PMP goes out at once; the discovery still running then is waited for later (at the
  // next mapping or the stop), never before the mapped address is told.
  if (discovery_.valid()) discovery_.wait();
  discovery_ = {};
  if (options_.upnp) discovery_ = std::async(std::launch::async, [this] { return discover_upnp(); });
  bool natpmp = options_.natpmp;
  if (options_.pcp) {
    std::array<std::uint8_t, 12> nonce;
    randombytes_buf(nonce.data(), nonce.size());
    auto answer = map_pcp(port_, options_.lifetime, nonce);
    if (answer.kind == PcpAnswer::Kind::mapped) return answer.held;
    // A router that answered in PCP has given its word; one that speaks only NAT-PMP said so.
    natpmp = natpmp && answer.kind == PcpAnswer::Kind::natpmp_only;
  }
  if (natpmp && !stopping())
    if (auto h = map_natpmp(port_)) return h;
  if (!discovery_.valid()) return std::nullopt;
  auto igd = discovery_.get();
  if (!igd || stopping()) return std::nullopt;
  return map_upnp(*igd, port_, false);
}

std::optional<asio::ip::address_v4> PortMapper::gateway() const {
  if (options_.gateway) return options_.gateway;
  // libnatpmp finds the default route's gateway (it is what initnatpmp fills in).
  natpmp_t p;
  if (initnatpmp(&p, 0, 0) < 0) return std::nullopt;
  asio::ip::address_v4 found(ntohl(p.gateway));
  closenatpmp(&p);
  return found;
}

PortMapper::PcpAnswer PortMapper::map_pcp(std::uint16_t suggested_port, std::uint32_t lifetime,
                                          const std::array<std::uint8_t, 12>& nonce) {
  PcpAnswer answer;
  auto router = gateway();
  if (!router) return answer;  // no default route: no router to ask
  int fd = os::open_socket(AF_INET, SOCK_DGRAM, 0, false);
  if (fd < 0) return answer;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close{fd};
  // Connected: only the router's answers are read, and a router with nothing on its port says so
  // at once (the kernel's port-unreachable).
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kRouterPort);
  to.sin_addr.s_addr = htonl(router->to_uint());
  sockaddr_in mine{};
  socklen_t mine_len = sizeof mine;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0)
    return answer;

  // The client's address as the router sees it: ours on the way to it.
  const auto request =
      pcp_map_request(port_, suggested_port, lifetime, nonce, asio::ip::address_v4(ntohl(mine.sin_addr.s_addr)));

  // Sent again after 250 ms, then 500, 1,000, ... until the wait is over; a stop is seen within 200 ms,
  // except by the removal that the stop asks for.
  const auto deadline = Clock::now() + options_.natpmp_wait;
  auto resend = Clock::now();
  auto gap = 250ms;
  std::uint8_t in[kMaxPcpMessage + 4];
  while (lifetime == 0 || !stopping()) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (now >= resend) {
      if (::send(fd, request.data(), request.size(), 0) < 0 && errno == ECONNREFUSED) break;
      resend = now + gap;
      gap *= 2;
    }
    auto wait = std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::min(resend, deadline) - now) + 1ms, 200ms);
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(wait.count())) <= 0) continue;
    ssize_t n = ::recv(fd, in, sizeof in, MSG_TRUNC);
    if (n < 0) {
      if (errno == ECONNREFUSED) break;  // nothing listens on the router's port
      continue;
    }
    // Past the buffer only by what is over the limit anyway (MSG_TRUNC tells the whole size).
    auto reading = read_pcp_answer(std::span<const std::uint8_t>(in, std::min<std::size_t>(n, sizeof in)), nonce, port_);
    using Kind = PcpReading::Kind;
    if (reading.kind == Kind::other) continue;
    if (reading.kind == Kind::natpmp_only) {
      answer.kind = PcpAnswer::Kind::natpmp_only;
      return answer;
    }
    answer.kind = PcpAnswer::Kind::refused;
    if (lifetime == 0) return answer;  // a removal: any answer ends it
    if (reading.kind == Kind::refused) {
      if (reading.result != 0)
        log(fmt::format("the router refused a mapping of UDP port {} (PCP result {})", port_, reading.result));
      return answer;
    }
    Held held;
    held.way = Way::pcp;
    held.nonce = nonce;
    held.external = reading.outside;
    held.renew_at = renew_time(reading.lifetime);
    if (!usable(held.external, "PCP")) {
      remove(held);  // granted, but of no use: not left to lapse
      return answer;
    }
    answer.kind = PcpAnswer::Kind::mapped;
    answer.held = std::move(held);
    return answer;
  }
  return answer;
}

std::optional<PortMapper::Held> PortMapper::map_natpmp(std::uint16_t public_port) {
  natpmp_t p;
  if (initnatpmp(&p, options_.gateway ? 1 : 0, options_.gateway ? htonl(options_.gateway->to_uint()) : 0) < 0)
    return std::nullopt;  // no default route: no router to ask
  struct Close {
    natpmp_t& p;
    ~Close() { closenatpmp(&p); }
  } close{p};
  auto give_up = [this] { return stopping(); };
  natpmpresp_t resp{};
  if (sendpublicaddressrequest(&p) < 0 || natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, give_up) != 0)
    return std::nullopt;
  auto outside = natpmp_outside(resp);
  // The address is checked before anything is mapped, the port once it is.
  if (!outside || !usable(udp::endpoint(*outside, port_), "NAT-PMP", false)) return std::nullopt;
  if (sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, port_, public_port, options_.lifetime) < 0 ||
      natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, give_up) != 0)
    return std::nullopt;
  auto grant = natpmp_grant(resp, port_);
  if (!grant) return std::nullopt;
  Held h;
  h.way = Way::natpmp;
  h.external = udp::endpoint(*outside, grant->outside_port);
  h.renew_at = renew_time(grant->lifetime);
  if (!usable(h.external, "NAT-PMP")) {
    remove(h);
    return std::nullopt;
  }
  return h;
}

std::optional<PortMapper::Igd> PortMapper::discover_upnp() {
  // Only the default route's gateway is our router: with none there is nothing to ask (and the
  // library's multicast would fail, saying so on standard error).
  auto router = gateway();
  if (!router) return std::nullopt;
  int error = 0;
  UPNPDev* devices = upnpDiscover(static_cast<int>(options_.upnp_discover.count()), nullptr, nullptr,
                                  UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  // Any host of the network may answer the discovery: the devices elsewhere are left out, unasked.
  for (UPNPDev** at = &devices; *at;) {
    if (url_host_is((*at)->descURL, *router)) {
      at = &(*at)->pNext;
      continue;
    }
    UPNPDev* other = *at;
    *at = other->pNext;
    log(fmt::format("a UPnP device not at the gateway {} is not asked: {}", router->to_string(), other->descURL));
    other->pNext = nullptr;
    freeUPNPDevlist(other);
  }
  // The first device at the gateway that describes an IGD controlled there, and connected. Each is
  // checked here rather than by the library's pick, which asks whatever host a description names.
  std::optional<Igd> igd;
  for (UPNPDev* device = devices; device && !igd && !stopping(); device = device->pNext) {
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_addr[64] = {};
    if (UPNP_GetIGDFromUrl(device->descURL, &urls, &data, lan_addr, sizeof lan_addr) != 1) continue;
    if (!urls.controlURL || !urls.controlURL[0] || !data.first.servicetype[0]) {
      // Not an IGD (no connection service to map by).
    } else if (!url_host_is(urls.controlURL, *router)) {
      log(fmt::format("the gateway's UPnP IGD names another host to control it: {} is not asked", urls.controlURL));
    } else if (UPNPIGD_IsConnected(&urls, &data)) {
      igd = Igd{urls.controlURL, data.first.servicetype, lan_addr};
    }
    FreeUPNPUrls(&urls);
  }
  freeUPNPDevlist(devices);
  return igd;
}

std::optional<PortMapper::Held> PortMapper::map_upnp(const Igd& igd, std::uint16_t external_port, bool renewing) {
  char outside[40] = {};
  if (UPNP_GetExternalIPAddress(igd.control_url.c_str(), igd.service_type.c_str(), outside) != UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  asio::error_code ec;
  auto outside_addr = asio::ip::make_address_v4(outside, ec);
  if (ec || !usable(udp::endpoint(outside_addr, external_port), "UPnP IGD")) return std::nullopt;
  const std::string internal = std::to_string(port_);
  const std::string external = std::to_string(external_port);
  std::uint32_t lifetime = options_.lifetime;
  int r = UPNP_AddPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), external.c_str(), internal.c_str(),
                              igd.lan.c_str(), kDescription, "UDP", nullptr, std::to_string(lifetime).c_str());
  if (r == kOnlyPermanentLeases) {
    lifetime = 0;
    r = UPNP_AddPortMapping(igd.control_url.c_str(), igd.service_type.c_str(), external.c_str(), internal.c_str(),
                            igd.lan.c_str(), kDescription, "UDP", nullptr, "0");
  }
  if (r != UPNPCOMMAND_SUCCESS) {
    if (!renewing) log(fmt::format("the router refused a mapping of UDP port {} (UPnP IGD error {})", port_, r));
    return std::nullopt;
  }
  Held h;
  h.way = Way::upnp;
  h.igd = igd;
  h.external = udp::endpoint(outside_addr, external_port);
  h.renew_at = renew_time(lifetime);
  return h;
}

bool PortMapper::usable(const asio::ip::udp::endpoint& outside, const char* way, bool with_port) {
  auto why = unusable_outside(outside);
  if (!why) return true;
  log(fmt::format("UDP port {} is not mapped by {}: the outside address the router names, {}, {}", port_, way,
                  with_port ? fmt::format("{}", fmt::streamed(outside)) : outside.address().to_string(), *why));
  return false;
}

void PortMapper::remove(const Held& held) {
  switch (held.way) {
    case Way::upnp:
      UPNP_DeletePortMapping(held.igd.control_url.c_str(), held.igd.service_type.c_str(),
                             std::to_string(held.external.port()).c_str(), "UDP", nullptr);
      return;
    case Way::pcp:
      map_pcp(held.external.port(), 0, held.nonce);  // lifetime 0 removes it (RFC 6887, 15)
      return;
    case Way::natpmp: break;
  }
  natpmp_t p;
  if (initnatpmp(&p, options_.gateway ? 1 : 0, options_.gateway ? htonl(options_.gateway->to_uint()) : 0) < 0) return;
  natpmpresp_t resp{};
  // Lifetime 0 and public port 0 ask for the removal (RFC 6886, 3.4); answered or not, it is done.
  if (sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, port_, 0, 0) >= 0)
    natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, [] { return false; });
  closenatpmp(&p);
}

}  // namespace zn::quic::detail

// libminiupnpc says why a socket call failed by perror(), on standard error, which is the daemon's
// log: this definition, which the program's own symbols put before the C library's, writes the
// same words as a log line.
extern "C" void perror(const char* what) {
  const int error = errno;
  std::string text = std::error_code(error, std::generic_category()).message();
  if (what && *what) text = std::string(what) + ": " + text;
  zn::rt::log_line(text);
  errno = error;
}

namespace zn::quic {

PortMappingFactory router_port_mapping(detail::PortMapOptions options) {
  return [options](std::uint16_t port, PortMapping::Changed changed,
                   PortMapping::Ended ended) -> std::unique_ptr<PortMapping> {
    return std::make_unique<detail::PortMapper>(port, options, std::move(changed), std::move(ended));
  };
}

}  // namespace zn::quic
