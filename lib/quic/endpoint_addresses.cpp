// The endpoint's own addresses: its interfaces' with its bound ports, where relays see it and where
// the router maps its port; looked at again when the system reports a change, published to the lookup
// services and handed to direct paths when they change.

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <asio/experimental/as_tuple.hpp>

#include "os/os.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/relay_client.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;

namespace {

// The addresses of the machine's interfaces that are up.
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      out.emplace_back(asio::ip::address_v4(ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr, 16);
      out.emplace_back(asio::ip::address_v6(bytes));
    }
  }
  freeifaddrs(list);
  std::sort(out.begin(), out.end());
  return out;
}

// Whether `a` and `b` agree on the bits `mask` sets (bytes of one length).
bool same_under_mask(const uint8_t* a, const uint8_t* b, const uint8_t* mask, size_t len) {
  for (size_t i = 0; i < len; ++i)
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  return true;
}

}  // namespace

bool EndpointImpl::on_our_link(const udp::endpoint& to) const {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || !i->ifa_netmask || !(i->ifa_flags & IFF_UP)) continue;
    if (to.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
      const auto peer = to.address().to_v4().to_bytes();
      found = same_under_mask(peer.data(), reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr),
                              reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
    } else if (to.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
      const auto peer = to.address().to_v6().to_bytes();
      found = same_under_mask(peer.data(), reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr,
                              reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr.s6_addr, 16);
    }
  }
  freeifaddrs(list);
  return found;
}

asio::awaitable<void> EndpointImpl::address_loop() {
  auto self = shared_from_this();
  std::optional<std::vector<uint8_t>> last;
  std::vector<udp::endpoint> last_direct;
  auto last_sent = std::chrono::steady_clock::time_point{};
  // Addresses are looked at again on a change the system reports (an address or route added or
  // gone), a relay's word, a relay link up or down; where the system reports nothing, every second.
  int fd = os::open_address_watch();
  if (fd >= 0) {
    addr_watch_.emplace(strand, fd);
    rt::spawn_detached(strand, "endpoint watch_addresses", watch_addresses());
  }
  bool first = true;
  std::vector<asio::ip::address> last_interfaces;
  while (!closed_) {
    auto interfaces = interface_addresses();
    if (!first && interfaces != last_interfaces) network_changed(interfaces);
    last_interfaces = std::move(interfaces);
    auto addr = current_addr();
    AddrRecord rec{addr.relays, addr.direct};
    auto bytes = relay::encode_record(rec);
    auto now = std::chrono::steady_clock::now();
    if (!lookups_.empty() && (!last || *last != bytes || now - last_sent > std::chrono::minutes(4))) {
      for (const auto& service : lookups_) service->publish(rec);
      last = bytes;
      last_sent = now;
    }
    if (addr.direct != last_direct) {
      last_direct = addr.direct;
      if (!first) addresses_changed(addr.direct);
    }
    first = false;
    co_await addr_wake_.wait_until(now + (addr_watch_ ? std::chrono::seconds(60) : std::chrono::seconds(1)));
  }
}

void EndpointImpl::network_changed(const std::vector<asio::ip::address>& now) {
  // A link made from an address that went away is dead without knowing it: its pings would find out
  // only after 45 s, and the relayed connections it carries would end first.
  for (auto& [url, client] : relay_clients_) {
    auto from = client->local_address();
    bool gone = from && !std::binary_search(now.begin(), now.end(), *from);
    if (gone || client->status().state == RelayState::failed) client->restart();
  }
  if (mapper_) mapper_->retry();
}

asio::awaitable<void> EndpointImpl::watch_addresses() {
  auto self = shared_from_this();
  while (!closed_ && addr_watch_) {
    auto [ec] = co_await addr_watch_->async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::experimental::as_tuple(asio::use_awaitable));
    if (ec || closed_ || !addr_watch_) break;
    if (os::drain_changes(addr_watch_->native_handle(), 256)) addr_wake_.wake();
    // A burst of changes (an interface coming up) is looked at once: at most ten looks a second.
    co_await sleep_for(std::chrono::milliseconds(100));
  }
}

std::vector<udp::endpoint> EndpointImpl::local_addrs() const {
  std::vector<udp::endpoint> out;
  auto bound_list = bound();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (const auto& b : bound_list) {
    if (!b.address().is_unspecified()) {
      out.push_back(b);
      continue;
    }
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
      if (b.address().is_v4() && i->ifa_addr->sa_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        asio::ip::address_v4 a(ntohl(in->sin_addr.s_addr));
        out.emplace_back(a, b.port());
      } else if (b.address().is_v6() && i->ifa_addr->sa_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, 16);
        asio::ip::address_v6 a(bytes);
        if (a.is_link_local() || a.is_v4_mapped()) continue;  // needs a scope; not dialable from elsewhere
        out.emplace_back(a, b.port());
      }
    }
  }
  freeifaddrs(list);
  sort_direct(out);
  return out;
}

void EndpointImpl::on_relay_observed(const RelayUrl& url, const asio::ip::address& seen) {
  {
    rt::MutexLock lock(info_mu_);
    auto& slot = info_observed_[url.text()];
    if (slot == seen) return;
    slot = seen;
  }
  // A new outside address (a first one, or the network changed under a relay link that came
  // back): published, and sent to relayed connections' peers to probe there.
  addr_wake_.wake();
}

EndpointAddr EndpointImpl::current_addr() const {
  EndpointAddr addr;
  addr.id = id_;
  for (const auto& s : relay_status())
    if (s.state == RelayState::connected) addr.relays.push_back(s.url);
  addr.direct = local_addrs();
  // Beside them, the address relays see us at (behind a NAT, its outside address) with our own
  // port: a NAT that keeps ports (most do while the port is free) maps it there. A hint to try,
  // never who we are: a peer still proves our key in the handshake.
  std::vector<udp::endpoint> seen;
  {
    rt::MutexLock lock(info_mu_);
    for (const auto& [url, a] : info_observed_)
      for (const auto& b : info_bound_)
        if (a.is_v4() == b.address().is_v4() && punch::is_probe_target(udp::endpoint(a, b.port())))
          seen.emplace_back(a, b.port());
  }
  {
    // And where the router maps our port for us, when it does.
    rt::MutexLock lock(info_mu_);
    if (info_mapped_ && punch::is_probe_target(*info_mapped_)) seen.push_back(*info_mapped_);
  }
  for (const auto& e : seen)
    if (std::find(addr.direct.begin(), addr.direct.end(), e) == addr.direct.end()) addr.direct.push_back(e);
  sort_direct(addr.direct);
  return addr;
}

}  // namespace zn::quic::detail
