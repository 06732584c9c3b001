/*
 * Keeps one UDP port mapped on the local router from a background thread, and reports the external
 * address through a callback. The thread's loop sleeps until a renewal or retry is due, asks
 * NAT-PMP and then UPnP, and keeps the granted mapping in a local variable that no other thread
 * touches. Other threads reach it only through two flags guarded by `mu_`, with `cv_` to wake it.
 * Both callbacks run on that thread with the mutex released; the ending one comes last, after a
 * mapping still held has been removed.
 */
#include "quic/port_map.hpp"

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <natpmp.h>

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
  // Only UPnP gets here with 0, since map_natpmp refuses a zero lifetime. Otherwise 3600 gives
  // 1800 s, and 1 halves to 0 and is raised to 1 s.
  if (lifetime == 0) return Clock::now() + 30min;
  return Clock::now() + std::max<std::chrono::seconds>(1s, std::chrono::seconds(lifetime / 2));
}

// Waits for the answer to the request `p` has sent (the library resends on its schedule) until
// `deadline`, or until `give_up` says so; the library's result: 0, NATPMP_TRYAGAIN or an error.
template <typename GiveUp>
int natpmp_answer(natpmp_t& p, natpmpresp_t& resp, Clock::time_point deadline, GiveUp give_up) {
  while (true) {
    int r = readnatpmpresponseorretry(&p, &resp);
    if (r != NATPMP_TRYAGAIN) return r;
    auto now = Clock::now();
    // Checked after the read, so an answer that has already arrived counts even at the deadline.
    // The NATPMP_TRYAGAIN returned here is a failure to callers, which accept only 0.
    if (now >= deadline || give_up()) return r;
    timeval tv{};
    getnatpmprequesttimeout(&p, &tv);
    auto wait = std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    wait = std::clamp<std::chrono::milliseconds>(wait, 1ms, 200ms);  // a stop is seen within 200 ms
    // The cast drops fractions: 0.4 ms left becomes 0, and the added 1 ms makes poll sleep past
    // the deadline instead of spinning just before it.
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    pollfd pfd{p.s, POLLIN, 0};
    ::poll(&pfd, 1, static_cast<int>(wait.count()));
  }
}

}  // namespace

PortMapper::PortMapper(std::uint16_t port, PortMapOptions options, Changed changed, Ended ended)
    : port_(port), options_(std::move(options)), changed_(std::move(changed)), ended_(std::move(ended)) {}

// Waits for the thread, so it lasts as long as the router call under way and the removal. It must
// not run from a callback: a thread cannot join itself.
PortMapper::~PortMapper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// To be called once: assigning over a std::thread that is still joinable terminates the program.
void PortMapper::start() { thread_ = std::thread([this] { run(); }); }

// The flag outlasts a request in progress, so the next wait returns at once; several calls before
// then count as one.
void PortMapper::retry() {
  {
    std::lock_guard lock(mu_);
    retry_ = true;
  }
  cv_.notify_all();
}

// Returns without waiting. NAT-PMP waits notice the flag through stopping(), but a UPnP call under
// way runs to its end first.
void PortMapper::stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool PortMapper::stopping() {
  std::lock_guard lock(mu_);
  return stop_;
}

void PortMapper::run() {
  std::optional<Held> held;
  bool said_none = false;
  auto next = Clock::now();
  while (true) {
    bool network_changed = false;
    {
      std::unique_lock lock(mu_);
      auto woken = [&] { return stop_ || retry_; };
      if (next == Clock::time_point::max())
        cv_.wait(lock, woken);
      else
        cv_.wait_until(lock, next, woken);
      // Tested before `retry_`, so a stop wins when both are set.
      if (stop_) break;
      network_changed = retry_;
      retry_ = false;
    }
    if (!network_changed && Clock::now() < next) continue;
    // After a network change the router may be another: asked afresh (the same router gives the
    // same mapping again).
    auto got = map(network_changed ? std::nullopt : held);
    if (got) {
      // A renewal that keeps the same external endpoint is silent, but `held` is still replaced
      // below for its new renewal time.
      if (!held || held->external != got->external) {
        log(fmt::format("UDP port {} mapped to {} by {}", port_, fmt::streamed(got->external),
                        got->upnp ? "UPnP IGD" : "NAT-PMP"));
        changed_(got->external);
      }
      held = std::move(got);
      said_none = false;
      next = held->renew_at;
      continue;
    }
    // A lost mapping gets one timed retry: if that fails too, `held` is empty and the code below
    // waits for a network change.
    if (held) {
      log(fmt::format("the mapping of UDP port {} was not renewed: asked again in {} s", port_,
                      std::chrono::duration_cast<std::chrono::seconds>(options_.retry_after).count()));
      held.reset();
      changed_(std::nullopt);
      next = Clock::now() + options_.retry_after;
      continue;
    }
    // No router answered: one line, and another try only when the network changes.
    if (!said_none) log(fmt::format("no router answered or agreed (NAT-PMP, UPnP IGD): UDP port {} is not mapped", port_));
    said_none = true;
    next = Clock::time_point::max();
  }
  if (held) remove(*held);
  ended_();
}

// A renewal goes first to the protocol that granted the mapping. If that fails, both are tried
// afresh with the local port number as the external one wanted.
std::optional<PortMapper::Held> PortMapper::map(const std::optional<Held>& renewing) {
  if (renewing) {
    auto again = renewing->upnp ? map_upnp(renewing) : map_natpmp(renewing->external.port());
    if (again || stopping()) return again;
  }
  if (options_.natpmp)
    if (auto h = map_natpmp(port_)) return h;
  if (options_.upnp && !stopping())
    if (auto h = map_upnp(std::nullopt)) return h;
  return std::nullopt;
}

// `public_port` is only a wish: if 5000 is asked for and the router grants 6000, the result
// carries 6000. The two exchanges each have their own `natpmp_wait`.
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
  if (sendpublicaddressrequest(&p) < 0 ||
      natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, give_up) != 0 ||
      resp.type != NATPMP_RESPTYPE_PUBLICADDRESS)
    return std::nullopt;
  asio::ip::address_v4 outside(ntohl(resp.pnu.publicaddress.addr.s_addr));
  // The private port must match ours, so an answer about another mapping is not taken for this
  // one. A zero lifetime would be read by renew_time as a lease without an end.
  if (sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, port_, public_port, options_.lifetime) < 0 ||
      natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, give_up) != 0 ||
      resp.type != NATPMP_RESPTYPE_UDPPORTMAPPING || resp.pnu.newportmapping.privateport != port_ ||
      resp.pnu.newportmapping.lifetime == 0 || resp.pnu.newportmapping.mappedpublicport == 0)
    return std::nullopt;
  Held h;
  h.external = udp::endpoint(outside, resp.pnu.newportmapping.mappedpublicport);
  h.renew_at = renew_time(resp.pnu.newportmapping.lifetime);
  return h;
}

// Renewing skips discovery and reuses the stored control URL, service type and LAN address.
std::optional<PortMapper::Held> PortMapper::map_upnp(const std::optional<Held>& renewing) {
  Held h;
  std::string lan;
  if (renewing) {
    h = *renewing;
  } else {
    int error = 0;
    UPNPDev* devices = upnpDiscover(static_cast<int>(options_.upnp_discover.count()), nullptr, nullptr,
                                    UPNP_LOCAL_PORT_ANY, 0, 2, &error);
    if (!devices) return std::nullopt;
    UPNPUrls urls{};
    IGDdatas data{};
    char lan_addr[64] = {};
    int found = UPNP_GetValidIGD(devices, &urls, &data, lan_addr, sizeof lan_addr);
    freeUPNPDevlist(devices);
    // Nothing was found, so there are no URLs to free; any other result goes through FreeUPNPUrls
    // below, even when it is not usable.
    if (found == 0) return std::nullopt;
    bool usable = found == 1 && urls.controlURL && urls.controlURL[0];
    if (usable) {
      h.upnp = true;
      // Copied into strings because FreeUPNPUrls releases the originals.
      h.control_url = urls.controlURL;
      h.service_type = data.first.servicetype;
      lan = lan_addr;
    }
    FreeUPNPUrls(&urls);
    if (!usable) return std::nullopt;
  }
  char outside[40] = {};
  if (UPNP_GetExternalIPAddress(h.control_url.c_str(), h.service_type.c_str(), outside) != UPNPCOMMAND_SUCCESS)
    return std::nullopt;
  asio::error_code ec;
  // The error-code form turns an empty or malformed address into a plain failure instead of an
  // exception on this thread.
  auto outside_addr = asio::ip::make_address_v4(outside, ec);
  if (ec) return std::nullopt;
  if (lan.empty()) lan = h.lan;
  const std::string internal = std::to_string(port_);
  const std::string external = renewing ? std::to_string(renewing->external.port()) : internal;
  std::uint32_t lifetime = options_.lifetime;
  int r = UPNP_AddPortMapping(h.control_url.c_str(), h.service_type.c_str(), external.c_str(), internal.c_str(),
                              lan.c_str(), kDescription, "UDP", nullptr, std::to_string(lifetime).c_str());
  if (r == kOnlyPermanentLeases) {
    // Makes renew_time choose the half-hour check, not half of a lifetime the router refused.
    lifetime = 0;
    r = UPNP_AddPortMapping(h.control_url.c_str(), h.service_type.c_str(), external.c_str(), internal.c_str(),
                            lan.c_str(), kDescription, "UDP", nullptr, "0");
  }
  if (r != UPNPCOMMAND_SUCCESS) {
    // A failed renewal is not logged here, because map() still tries afresh after it.
    if (!renewing) log(fmt::format("the router refused a mapping of UDP port {} (UPnP IGD error {})", port_, r));
    return std::nullopt;
  }
  h.lan = lan;
  h.external = udp::endpoint(outside_addr, static_cast<std::uint16_t>(std::stoi(external)));
  h.renew_at = renew_time(lifetime);
  return h;
}

void PortMapper::remove(const Held& held) {
  if (held.upnp) {
    UPNP_DeletePortMapping(held.control_url.c_str(), held.service_type.c_str(),
                           std::to_string(held.external.port()).c_str(), "UDP", nullptr);
    return;
  }
  natpmp_t p;
  if (initnatpmp(&p, options_.gateway ? 1 : 0, options_.gateway ? htonl(options_.gateway->to_uint()) : 0) < 0) return;
  // The wait below cannot use stopping(): `stop_` is already set by now and would end it at the
  // first NATPMP_TRYAGAIN, before any resend.
  natpmpresp_t resp{};
  // Lifetime 0 and public port 0 ask for the removal (RFC 6886, 3.4); answered or not, it is done.
  if (sendnewportmappingrequest(&p, NATPMP_PROTOCOL_UDP, port_, 0, 0) >= 0)
    natpmp_answer(p, resp, Clock::now() + options_.natpmp_wait, [] { return false; });
  closenatpmp(&p);
}

}  // namespace zn::quic::detail
