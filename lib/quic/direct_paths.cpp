// Moving relayed connections to direct paths: both ends send their candidate addresses over the
// relayed connection's control stream, probe each other's candidates at about the same moment
// (which opens each NAT toward the other), and once a probe is answered send that connection's
// packets straight to the address that answered. The connection itself never sees a move: its path
// stays the peer's stand-in address, and only where its datagrams go changes. A direct path that
// stops answering gives way to the relay again, and punching starts over later.

#include <algorithm>

#include <sodium.h>

#include "quic/endpoint_impl.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Waits between rounds of probes to every candidate: a NAT opens toward the peer with our first
// probe, and the peer's probes pass once it has; a few rounds cover the two starting a relay round
// trip apart.
constexpr std::chrono::milliseconds kRoundWaits[] = {50ms, 100ms, 200ms, 400ms, 800ms, 1600ms};
constexpr auto kRepunchFirst = 2s;
constexpr auto kRepunchMost = 30s;
constexpr size_t kMaxHeard = 8;
constexpr size_t kMaxSent = 64;

template <typename T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

std::vector<udp::endpoint> EndpointImpl::own_candidates() const { return current_addr().direct; }

bool EndpointImpl::has_relayed_conn(const EndpointId& peer) const {
  for (const auto& c : live_)
    if (c->path_info().relay && c->handshake_done() && !c->close_info_now() && c->remote_id() == peer) return true;
  return false;
}

void EndpointImpl::on_peer_candidates(const EndpointId& peer, std::vector<udp::endpoint> addrs) {
  if (closed_) return;
  auto it = direct_.find(peer);
  if (it == direct_.end()) {
    auto key = punch::path_key(*cfg_.key, peer);
    if (!key) return;
    it = direct_.emplace(peer, std::make_unique<DirectPath>(strand)).first;
    it->second->key = *key;
    rt::spawn_detached(strand, "endpoint direct_loop", direct_loop(peer));
  }
  auto& d = *it->second;
  bool fresh = std::any_of(addrs.begin(), addrs.end(), [&](const udp::endpoint& a) { return !contains(d.candidates, a); });
  d.candidates = std::move(addrs);
  // Another connection to the peer already went direct: this one follows at once.
  if (d.direct) {
    set_direct(peer, d, d.direct);
    return;
  }
  // A peer that keeps sending candidates buys a punch a second at most. A list with addresses not
  // yet probed that comes sooner (a router's mapping, learned just after the first list) is punched
  // as soon as that second is over, its rounds started anew.
  auto now = Clock::now();
  if (now - d.last_request >= 1s) {
    d.last_request = now;
    d.punch_now = true;
    d.wake.wake();
  } else if (fresh) {
    d.last_request += 1s;
    d.punch_at = d.last_request;
    d.wake.wake();
  }
}

void EndpointImpl::addresses_changed(const std::vector<udp::endpoint>& mine) {
  // Our addresses moved: peers of relayed connections get the new list and probe it, and we punch
  // again toward them. A direct path that stopped answering gives way by itself.
  auto conns = live_;
  for (const auto& c : conns)
    if (c->path_info().relay) c->send_candidates(mine);
  for (auto& [peer, d] : direct_) {
    // A direct path that our move broke gives way within the fallback's time; the punch then starts
    // at once instead of after its backoff.
    d->punch_now = true;
    if (!d->direct) d->wake.wake();
  }
}

bool EndpointImpl::take_probe_token() {
  auto now = Clock::now();
  double burst = cfg_.probe_rate;
  probe_tokens_ = std::min(burst, probe_tokens_ + std::chrono::duration<double>(now - probe_refill_).count() * cfg_.probe_rate);
  probe_refill_ = now;
  if (probe_tokens_ < 1) return false;
  probe_tokens_ -= 1;
  return true;
}

void EndpointImpl::send_raw(const udp::endpoint& to, std::span<const uint8_t> data) {
  auto& sock = to.address().is_v6() ? sock6_ : sock4_;
  if (!sock || !sock->is_open()) return;
  asio::error_code ec;
  sock->send_to(asio::buffer(data.data(), data.size()), to, 0, ec);
}

void EndpointImpl::send_probe(DirectPath& d, const udp::endpoint& to) {
  if (!punch::is_probe_target(to) || !take_probe_token()) return;
  SentProbe sent{{}, to, Clock::now()};
  randombytes_buf(sent.nonce.data(), sent.nonce.size());
  send_raw(to, punch::encode_probe(d.key, punch::ProbeKind::probe, id_, sent.nonce));
  ++probes_sent_;
  d.sent.push_back(sent);
  if (d.sent.size() > kMaxSent) d.sent.pop_front();
}

EndpointImpl::DirectPath* EndpointImpl::direct_from(const EndpointId& peer, const udp::endpoint& from) {
  auto it = direct_.find(peer);
  if (it == direct_.end() || !contains(it->second->heard, from)) return nullptr;
  return it->second.get();
}

bool EndpointImpl::on_probe(const udp::endpoint& from, const uint8_t* data, size_t len) {
  std::span<const uint8_t> bytes(data, len);
  auto probe = punch::parse_probe(bytes);
  if (!probe) return punch::looks_like_probe(bytes);
  // Only a peer of a relayed connection of ours can have made it: look for one whose key checks.
  for (auto& [peer, dp] : direct_) {
    if (!std::equal(probe->sender.begin(), probe->sender.end(), peer.bytes.begin())) continue;
    auto& d = *dp;
    if (!punch::verify_probe(d.key, bytes)) continue;
    auto now = Clock::now();
    bool new_source = !contains(d.heard, from);
    if (new_source) {
      d.heard.push_back(from);
      if (d.heard.size() > kMaxHeard) d.heard.erase(d.heard.begin());
    }
    if (probe->kind == punch::ProbeKind::probe) {
      if (take_probe_token()) send_raw(from, punch::encode_probe(d.key, punch::ProbeKind::reply, id_, probe->nonce));
      // The peer as its NAT maps it toward us: probe that too, at once.
      if (!d.direct && new_source && !contains(d.candidates, from)) send_probe(d, from);
      return true;
    }
    auto sent = std::find_if(d.sent.begin(), d.sent.end(), [&](const SentProbe& s) {
      return s.nonce == probe->nonce && s.to == from;
    });
    if (sent == d.sent.end()) return true;  // stale, or not from where it went
    auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sent->at);
    d.sent.erase(sent);
    d.rtt = d.rtt.count() == 0 ? rtt : (d.rtt * 7 + rtt) / 8;
    d.last_answer = now;
    if (!d.direct)
      set_direct(peer, d, from);
    else if (*d.direct == from)
      set_direct(peer, d, d.direct);  // the RTT only
    return true;
  }
  return true;
}

void EndpointImpl::set_direct(const EndpointId& peer, DirectPath& d, std::optional<udp::endpoint> addr) {
  d.direct = addr;
  auto conns = live_;
  for (const auto& c : conns) {
    if (!c->path_info().relay || !c->handshake_done() || c->remote_id() != peer) continue;
    // Falling back to a relay whose link is gone: nothing is left to carry the connection.
    if (!addr && c->has_direct() && relay_link_lost(*c))
      c->abandon({CloseInfo::Kind::local_transport, 0, "the relay link was lost"});
    else
      c->set_direct(addr, d.rtt);
  }
}

asio::awaitable<void> EndpointImpl::direct_loop(EndpointId peer) {
  auto self = shared_from_this();
  auto backoff = std::chrono::duration_cast<Clock::duration>(kRepunchFirst);
  while (!closed_) {
    auto it = direct_.find(peer);
    if (it == direct_.end()) break;
    auto& d = *it->second;
    auto now = Clock::now();
    if (!has_relayed_conn(peer)) {
      direct_.erase(it);
      break;
    }
    if (d.direct) {
      if (now - d.last_answer > cfg_.direct_fallback) {
        // Gone quiet (a NAT mapping expired, an address changed): back to the relay, punch later.
        set_direct(peer, d, std::nullopt);
        d.next_punch = now + backoff;
        backoff = std::min<Clock::duration>(backoff * 2, kRepunchMost);
        continue;
      }
      send_probe(d, *d.direct);
      co_await d.wake.wait_until(now + cfg_.direct_check);
      continue;
    }
    if (!d.punch_now && now < d.next_punch && now < d.punch_at) {
      co_await d.wake.wait_until(std::min(d.next_punch, d.punch_at));
      continue;
    }
    d.punch_now = false;
    d.punch_at = Clock::time_point::max();
    for (size_t round = 0; round < std::size(kRoundWaits); ++round) {
      if (d.direct || closed_) break;
      auto targets = d.candidates;
      for (const auto& h : d.heard)
        if (!contains(targets, h)) targets.push_back(h);
      for (const auto& t : targets) send_probe(d, t);
      co_await d.wake.wait_until(std::min(Clock::now() + kRoundWaits[round], d.punch_at));
      if (Clock::now() >= d.punch_at) {
        // New candidates: their rounds start from the first.
        d.punch_at = Clock::time_point::max();
        round = static_cast<size_t>(-1);
      }
    }
    if (d.direct) {
      backoff = kRepunchFirst;
    } else {
      ++failed_punches_;
      d.next_punch = Clock::now() + backoff;
      backoff = std::min<Clock::duration>(backoff * 2, kRepunchMost);
    }
  }
}

}  // namespace zn::quic::detail
