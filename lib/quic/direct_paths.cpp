// Direct paths, the endpoint's side: once the application has let a connection punch (it knows the
// peer), both ends send their candidate addresses over the connection's control stream and probe each
// other's candidates at about the same moment (which opens each NAT toward the other); once a probe
// is answered, a relayed connection's packets go straight to the address that answered. The
// connection itself never sees a move: its path stays the peer's stand-in address, and only where
// its datagrams go changes. A connection that began direct keeps its path, checked by probes, and
// the relay as its standby: when the path goes silent its packets go through the relay until a
// punch finds a direct path again. What to probe and which path to take is decided apart from the
// sockets (path_choice.hpp); this file sends what it says and wakes it when due.

#include <algorithm>

#include <asio/ip/unicast.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "quic/endpoint_impl.hpp"
#include "quic/relay_client.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::vector<udp::endpoint> EndpointImpl::own_candidates() const {
  if (cfg_.announced_candidates) return *cfg_.announced_candidates;
  return current_addr().direct;
}

uint64_t EndpointImpl::failed_punches() const {
  uint64_t n = failed_punches_;
  for (const auto& [peer, d] : direct_) n += d->choice.failed_punches();
  return n;
}

bool EndpointImpl::awaits_acks(const EndpointId& peer) const {
  for (const auto& c : live_)
    if (c->remote_id() == peer && c->direct_allowed() && !c->close_info_now() && c->unanswered_since() != 0) return true;
  return false;
}

bool EndpointImpl::has_punching_conn(const EndpointId& peer) const {
  for (const auto& c : live_)
    if (c->direct_allowed() && c->handshake_done() && !c->close_info_now() && c->remote_id() == peer) return true;
  return false;
}

EndpointImpl::DirectPath* EndpointImpl::direct_path(const EndpointId& peer) {
  auto it = direct_.find(peer);
  return it == direct_.end() ? nullptr : it->second.get();
}

bool EndpointImpl::heard_from(const EndpointId& peer, const udp::endpoint& from) {
  auto* d = direct_path(peer);
  return d && d->choice.heard_from(from);
}

void EndpointImpl::on_peer_candidates(const ConnImpl& conn, std::vector<udp::endpoint> addrs, bool held) {
  if (closed_ || !conn.direct_allowed()) return;
  const EndpointId& peer = conn.remote_id();
  auto it = direct_.find(peer);
  if (it == direct_.end()) {
    auto key = punch::path_key(*cfg_.key, peer);
    if (!key) return;
    it = direct_.emplace(peer, std::make_unique<DirectPath>(strand, punch::PathChoice(*key, id_, peer, cfg_.paths, Clock::now())))
             .first;
    rt::spawn_detached(strand, "endpoint direct_loop", direct_loop(peer));
  }
  auto& d = *it->second;
  auto now = Clock::now();
  // The peer answered this connection's handshake there: a direct path from its start.
  if (!conn.path_info().relay) d.choice.born_direct(conn.path_info().remote, now);
  for (const auto& p : conn.paths_now().paths)
    if (p.relay && p.rtt.count() > 0) d.choice.relay_rtt(p.rtt);
  d.choice.candidates(std::move(addrs), now, held);
  apply_choice(peer, d);
  d.wake.wake();
}

void EndpointImpl::addresses_changed(const std::vector<udp::endpoint>& mine) {
  // Our addresses moved: peers get the new list and probe it, and we punch again toward them at
  // once, whatever the backoff said. A direct path that stopped answering gives way by itself.
  auto conns = live_;
  for (const auto& c : conns) c->send_candidates(cfg_.announced_candidates.value_or(mine));
  for (auto& [peer, d] : direct_) {
    d->choice.network_changed();
    d->wake.wake();
  }
}

bool EndpointImpl::TokenBucket::take(double rate) {
  auto now = Clock::now();
  tokens = std::min(rate, tokens + std::chrono::duration<double>(now - refilled).count() * rate);
  refilled = now;
  if (tokens < 1) return false;
  tokens -= 1;
  return true;
}

void EndpointImpl::send_raw(const udp::endpoint& to, std::span<const uint8_t> data, uint8_t hops) {
  const bool v6 = to.address().is_v6();
  auto& sock = v6 ? sock6_ : sock4_;
  if (!sock || !sock->is_open()) return;
  asio::error_code ec;
  if (hops == 0) {
    sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
    return;
  }
  // A hop limit for this datagram alone: every send is on the strand and synchronous, so none
  // other leaves while it is set. The socket's own is read once, not assumed. Where it cannot be
  // read or set, the datagram is not sent: with the full limit it would reach the peer's router,
  // the early arrival it exists to avoid, and the rounds that follow probe anyway.
  auto& own = v6 ? own_hops6_ : own_hops4_;
  if (!own) {
    asio::ip::unicast::hops h;
    sock->get_option(h, ec);
    if (ec) return;
    own = h.value();
  }
  if (set_hops(*sock, hops)) return;
  sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
  // Left at the opening's limit, every later datagram of the socket would die at the second router:
  // one that cannot be put back is a failed socket, made anew on its address.
  if (auto failed = set_hops(*sock, *own)) {
    rt::log_line(fmt::format("net: couldn't restore the hop limit of UDP {}: {}; opening it again", fmt::streamed(sock->local_endpoint(ec)), failed.message()));
    reopen_socket(v6);
  }
}

std::optional<int> EndpointImpl::socket_hops(bool v6) const {
  const auto& sock = v6 ? sock6_ : sock4_;
  if (!sock || !sock->is_open()) return std::nullopt;
  asio::ip::unicast::hops h;
  asio::error_code ec;
  sock->get_option(h, ec);
  if (ec) return std::nullopt;
  return h.value();
}

asio::error_code EndpointImpl::set_hops(asio::ip::udp::socket& sock, int hops) {
  asio::error_code ec;
  if (cfg_.hop_fault) ec = cfg_.hop_fault(hops);
  if (!ec) sock.set_option(asio::ip::unicast::hops(hops), ec);
  return ec;
}

void EndpointImpl::send_datagrams(std::vector<punch::PathChoice::Datagram>& out, DirectPath& d) {
  for (const auto& g : out) {
    // A proven path's checks and answers have the peer's own budget: probes to addresses not proven
    // yet, bounded for the whole endpoint, cannot starve them, however many teammates punch.
    if (!(g.proven ? d.proven_tokens.take(cfg_.proven_rate) : probe_tokens_.take(cfg_.probe_rate))) {
      dropped(g);
      continue;
    }
    send_raw(g.to, g.bytes, g.hops);
    if (g.bytes[1] == static_cast<uint8_t>(punch::ProbeKind::probe)) ++probes_sent_;
  }
  out.clear();
}

void EndpointImpl::dropped(const punch::PathChoice::Datagram& g) {
  // Unsent, a check or its answer reads as silence at one end or the other: say so, at most a line
  // every 10 s with the count since the last.
  ++datagrams_dropped_;
  ++drops_unlogged_;
  auto now = Clock::now();
  if (drops_logged_at_ != Clock::time_point{} && now - drops_logged_at_ < std::chrono::seconds(10)) return;
  rt::log_line(fmt::format("net: {} probe datagram{} over the rate limit not sent (the latest to {})", drops_unlogged_,
                           drops_unlogged_ == 1 ? "" : "s", fmt::streamed(g.to)));
  drops_logged_at_ = now;
  drops_unlogged_ = 0;
}

bool EndpointImpl::on_probe(const udp::endpoint& from, const uint8_t* data, size_t len) {
  std::span<const uint8_t> bytes(data, len);
  auto probe = punch::parse_probe(bytes);
  if (!probe) return false;
  // Only the peer of a connection of ours that may punch can have made it: look for one whose key checks.
  std::vector<punch::PathChoice::Datagram> out;
  for (auto& [peer, dp] : direct_) {
    if (!std::equal(probe->sender.begin(), probe->sender.end(), peer.bytes.begin())) continue;
    if (!dp->choice.on_probe(from, bytes, Clock::now(), out)) continue;
    send_datagrams(out, *dp);
    apply_choice(peer, *dp);
    dp->wake.wake();
    return true;
  }
  return false;
}

std::optional<udp::endpoint> EndpointImpl::last_proven(const EndpointId& peer) const {
  auto it = proven_.find(peer);
  if (it == proven_.end()) return std::nullopt;
  return it->second.at;
}

void EndpointImpl::note_proven(const EndpointId& peer, const udp::endpoint& at) {
  proven_[peer] = Proven{at, ++proofs_};
  if (proven_.size() <= cfg_.proven_kept) return;
  auto oldest = std::min_element(proven_.begin(), proven_.end(),
                                 [](const auto& x, const auto& y) { return x.second.order < y.second.order; });
  proven_.erase(oldest);
}

void EndpointImpl::apply_choice(const EndpointId& peer, DirectPath& d) {
  if (d.applied == d.choice.version()) return;
  d.applied = d.choice.version();
  const auto& addr = d.choice.direct();
  if (addr) note_proven(peer, *addr);
  auto conns = live_;
  for (const auto& c : conns) {
    if (!c->direct_allowed() || !c->handshake_done() || c->remote_id() != peer) continue;
    if (!c->path_info().relay) {
      // Began direct: its own path while anything answers directly, else the relay.
      c->set_standby(!addr && d.choice.fell_back() ? standby_relay_url(*c) : std::nullopt);
      continue;
    }
    // Falling back to a relay whose link is gone: nothing is left to carry the connection.
    if (!addr && c->has_direct() && relay_link_lost(*c))
      c->abandon({CloseInfo::Kind::local_transport, 0, "the relay link was lost"});
    else
      c->set_direct(addr, d.choice.rtt());
  }
}

std::optional<RelayUrl> EndpointImpl::standby_relay_url(const ConnImpl& conn) {
  if (auto* client = standby_client(conn)) return client->url();
  return std::nullopt;
}

RelayClient* EndpointImpl::standby_client(const ConnImpl& conn) {
  if (conn.dialled_relay())
    if (auto* c = relay_up(*conn.dialled_relay())) return c;
  for (const auto& url : cfg_.relays)
    if (auto* c = relay_up(url)) return c;
  return nullptr;
}

asio::awaitable<void> EndpointImpl::direct_loop(EndpointId peer) {
  auto self = shared_from_this();
  std::vector<punch::PathChoice::Datagram> out;
  while (!closed_) {
    auto it = direct_.find(peer);
    if (it == direct_.end()) break;
    auto& d = *it->second;
    if (!has_punching_conn(peer)) {
      failed_punches_ += d.choice.failed_punches();
      direct_.erase(it);
      break;
    }
    const auto now = Clock::now();
    // Data unacknowledged is traffic however long ago it left (QUIC's resends space out).
    if (awaits_acks(peer)) d.choice.traffic(now);
    auto next = d.choice.poll(now, out);
    send_datagrams(out, d);
    apply_choice(peer, d);
    co_await d.wake.wait_until(next);
  }
}

}  // namespace zn::quic::detail
