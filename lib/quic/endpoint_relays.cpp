// The endpoint's relay links and the stand-in addresses of the peers it reaches through them: a link
// per relay URL, kept while a home relay, a lookup, a dial or a connection needs it; a relayed peer is
// an address in a private IPv6 range to ngtcp2, which sees one stable path per (relay, peer).

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

#include "quic/endpoint_impl.hpp"
#include "quic/relay_client.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;

namespace {

// Relayed peers get stand-in addresses in a private IPv6 range so ngtcp2 sees one stable path per
// (relay, peer); the low 32 bits index the endpoint's table.
constexpr uint8_t kVaddrPrefix[12] = {0xfd, 0x5a, 0x6e, 0x5a, 0x72, 0x65, 0x6c, 0x61, 0, 0, 0, 0};

std::optional<uint32_t> vaddr_index(const sockaddr* sa) {
  if (sa->sa_family != AF_INET6) return std::nullopt;
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  if (std::memcmp(in6->sin6_addr.s6_addr, kVaddrPrefix, 12) != 0) return std::nullopt;
  const uint8_t* b = in6->sin6_addr.s6_addr + 12;
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
         b[3];
}

}  // namespace

void make_vaddr(sockaddr_storage& ss, socklen_t& len, uint32_t index) {
  std::memset(&ss, 0, sizeof ss);
  auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
  sa->sin6_family = AF_INET6;
  sa->sin6_port = htons(1);
  std::memcpy(sa->sin6_addr.s6_addr, kVaddrPrefix, 12);
  sa->sin6_addr.s6_addr[12] = static_cast<uint8_t>(index >> 24);
  sa->sin6_addr.s6_addr[13] = static_cast<uint8_t>(index >> 16);
  sa->sin6_addr.s6_addr[14] = static_cast<uint8_t>(index >> 8);
  sa->sin6_addr.s6_addr[15] = static_cast<uint8_t>(index);
  len = sizeof(sockaddr_in6);
}

RelayClient& EndpointImpl::relay_client(const RelayUrl& url) {
  auto it = relay_clients_.find(url.text());
  if (it != relay_clients_.end()) return *it->second;
  std::weak_ptr<EndpointImpl> weak = shared_from_this();
  RelayClient::Callbacks cb;
  cb.datagram = [weak, url](const EndpointId& src, const uint8_t* data, size_t len) {
    if (auto ep = weak.lock()) ep->on_relay_datagram(url, src, data, len);
  };
  cb.status = [weak, url] {
    if (auto ep = weak.lock()) ep->on_relay_status(url);
  };
  cb.observed = [weak, url](const udp::endpoint& seen) {
    if (auto ep = weak.lock()) ep->on_relay_observed(url, seen.address());
  };
  auto client = std::make_shared<RelayClient>(strand, url, *cfg_.key, cfg_.proxy, cfg_.relay_ca_file,
                                              cfg_.limits.relay_connect, std::move(cb));
  auto& slot = relay_clients_[url.text()];
  slot = client;
  if (!closed_) client->start();
  return *slot;
}

ngtcp2_addr EndpointImpl::relay_vaddr(const RelayUrl& url, const EndpointId& peer) {
  auto key = std::make_pair(url.text(), peer);
  auto it = vaddr_index_.find(key);
  uint32_t index;
  if (it == vaddr_index_.end()) {
    do {
      index = next_vaddr_++;
    } while (index == kVaddrLocal || vaddrs_.count(index));
    vaddrs_[index] = StandIn{url, peer, std::chrono::steady_clock::now()};
    vaddr_index_[key] = index;
    if (!sweeping_) {
      sweeping_ = true;
      rt::spawn_detached(strand, "endpoint sweep_stand_ins", sweep_stand_ins());
    }
  } else {
    index = it->second;
    vaddrs_[index].used = std::chrono::steady_clock::now();
  }
  return vaddr_at(index);
}

ngtcp2_addr EndpointImpl::vaddr_at(uint32_t index) {
  // ngtcp2 copies path addresses; a thread-local scratch is enough for the call that follows.
  thread_local sockaddr_storage ss;
  socklen_t len;
  make_vaddr(ss, len, index);
  ngtcp2_addr addr;
  addr.addr = reinterpret_cast<sockaddr*>(&ss);
  addr.addrlen = len;
  return addr;
}

std::optional<std::pair<RelayUrl, EndpointId>> EndpointImpl::from_vaddr(const sockaddr* sa) {
  auto index = vaddr_index(sa);
  if (!index) return std::nullopt;
  auto it = vaddrs_.find(*index);
  if (it == vaddrs_.end()) return std::pair<RelayUrl, EndpointId>{};  // expired: goes nowhere
  it->second.used = std::chrono::steady_clock::now();
  return std::make_pair(it->second.url, it->second.peer);
}

// Stand-ins that no connection's path names and that carried nothing for a while go: a relay (or
// its clients) can name any number of source ids.
asio::awaitable<void> EndpointImpl::sweep_stand_ins() {
  auto self = shared_from_this();
  asio::steady_timer timer(strand);
  while (!closed_ && !vaddrs_.empty()) {
    timer.expires_after(cfg_.stand_in_idle / 2);
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::set<uint32_t> in_use;
    for (const auto& c : live_)
      if (auto* p = c->current_path())
        if (auto index = vaddr_index(p->remote.addr)) in_use.insert(*index);
    auto cutoff = std::chrono::steady_clock::now() - cfg_.stand_in_idle;
    for (auto it = vaddrs_.begin(); it != vaddrs_.end();) {
      if (it->second.used < cutoff && !in_use.count(it->first)) {
        vaddr_index_.erase({it->second.url.text(), it->second.peer});
        it = vaddrs_.erase(it);
      } else {
        ++it;
      }
    }
  }
  sweeping_ = false;
}

void EndpointImpl::on_relay_datagram(const RelayUrl& url, const EndpointId& src, const uint8_t* data, size_t len) {
  if (closed_) return;
  // A peer gets its stand-in address only with a packet some connection takes (a new one, or one
  // of ours); anything else is answered (a reset, a Retry) through a stand-in that goes again.
  bool known = vaddr_index_.count({url.text(), src}) > 0;
  ngtcp2_addr remote = relay_vaddr(url, src);
  ngtcp2_path path;
  path.local.addr = reinterpret_cast<sockaddr*>(&relay_local_);
  path.local.addrlen = relay_local_len_;
  path.remote = remote;
  path.user_data = nullptr;
  PathInfo info;
  info.relay = true;
  info.relay_url = url;
  size_t touched = touched_.size();
  on_packet(path, data, len, info);
  if (!known && touched_.size() == touched) {
    auto it = vaddr_index_.find({url.text(), src});
    if (it != vaddr_index_.end()) {
      vaddrs_.erase(it->second);
      vaddr_index_.erase(it);
    }
  }
  flush_touched();
}

void EndpointImpl::on_relay_status(const RelayUrl& url) {
  update_status();
  wake_.wake();
  addr_wake_.wake();
  auto it = relay_clients_.find(url.text());
  if (it == relay_clients_.end() || it->second->status().state != RelayState::failed) return;
  // A relayed connection without a direct path has no other path: with its link gone it is dead
  // now, not after the idle limit, and its peer must look offline (and be dialled again) at once.
  // One on a direct path carries on there (and ends if that stops answering before the link is
  // back). Closed on the next turn: closing may stop this very relay client, which is in the
  // middle of reporting.
  asio::post(strand, [weak = weak_from_this(), url] {
    auto ep = weak.lock();
    if (!ep || ep->closed_) return;
    std::vector<std::shared_ptr<ConnImpl>> dead;
    for (const auto& c : ep->live_)
      if (c->path_info().relay_url && c->path_info().relay_url->text() == url.text() && !c->has_direct())
        dead.push_back(c);
    for (const auto& c : dead) c->abandon({CloseInfo::Kind::local_transport, 0, "the relay link was lost"});
  });
}

bool EndpointImpl::relay_link_lost(const ConnImpl& conn) const {
  if (!conn.path_info().relay_url) return false;
  auto it = relay_clients_.find(conn.path_info().relay_url->text());
  if (it == relay_clients_.end()) return true;
  // Reconnecting after a failure alternates "connecting" and "failed" (the failure's error kept):
  // either way no link is there now. A link made again after our addresses changed (restart())
  // reports no failure: its connections wait for it, whenever their direct path gives way.
  const auto status = it->second->status();
  return status.state == RelayState::failed || (status.state == RelayState::connecting && status.error);
}

void EndpointImpl::update_status() {
  // The home relays in map order, then the links that dials made, while they run.
  std::vector<RelayStatus> list;
  bool online = false;
  for (const auto& url : cfg_.relays) {
    auto it = relay_clients_.find(url.text());
    if (it == relay_clients_.end()) continue;
    list.push_back(it->second->status());
    online = online || list.back().state == RelayState::connected;
  }
  for (const auto& [url, client] : relay_clients_)
    if (dialling_.count(url) || !kept_relays_.count(url)) list.push_back(client->status());
  rt::MutexLock lock(info_mu_);
  info_online_ = online && !info_closed_;
  bool changed = list.size() != info_status_.size();
  for (size_t i = 0; !changed && i < list.size(); ++i)
    changed = list[i].state != info_status_[i].state || list[i].error != info_status_[i].error;
  if (changed) {
    info_status_ = std::move(list);
    ++status_version_;
  }
}

void EndpointImpl::release_relay(const std::string& url) {
  if (kept_relays_.count(url) || dialling_.count(url)) return;
  for (const auto& c : live_)
    if (c->path_info().relay_url && c->path_info().relay_url->text() == url) return;
  auto it = relay_clients_.find(url);
  if (it == relay_clients_.end()) return;
  auto client = it->second;
  relay_clients_.erase(it);
  client->stop();
  {
    rt::MutexLock lock(info_mu_);
    info_observed_.erase(url);  // its word on our address goes with it
  }
  update_status();
}

void EndpointImpl::relay_publish(const RelayUrl& url, AddrRecord record) {
  if (closed_) return;
  kept_relays_.insert(url.text());
  relay_client(url).publish(std::move(record));
}

asio::awaitable<Resolved> EndpointImpl::relay_resolve(const RelayUrl& url, EndpointId id, Deadline deadline) {
  if (closed_) co_return Resolved{};
  kept_relays_.insert(url.text());
  auto client = relay_client(url).shared_from_this();
  co_return co_await client->lookup(id, deadline);
}

RelayClient* EndpointImpl::relay_up(const RelayUrl& url) {
  auto it = relay_clients_.find(url.text());
  if (it == relay_clients_.end() || it->second->status().state != RelayState::connected) return nullptr;
  return it->second.get();
}

}  // namespace zn::quic::detail
