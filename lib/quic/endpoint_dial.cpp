// Dialling: a dial without a direct address asks the lookup services first (with no answer, it takes
// the address where the peer last proved a direct path); then its candidates race
// (direct addresses first, then relays), each started when the ones before have heard nothing for a
// while, and the first confirmed handshake wins.

#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quic/endpoint_impl.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic::detail {

using asio::ip::udp;

asio::awaitable<Resolved> EndpointImpl::lookup(EndpointId id, std::function<void()> on_unknown) {
  auto self = shared_from_this();
  const auto deadline = std::chrono::steady_clock::now() + cfg_.limits.lookup;
  // The services are asked at once: one that is slow to answer (a resolver without a network) must
  // not use up the time of the others. What they found is merged in the order they were given.
  struct Gather {
    std::vector<Resolved> answers;
    size_t left;
    Wake done;
    std::function<void()> on_unknown;  // told at the first "unknown", then emptied
    Gather(size_t n, const Strand& strand) : answers(n), left(n), done(strand) {}
  };
  auto gather = std::make_shared<Gather>(lookups_.size(), strand);
  gather->on_unknown = std::move(on_unknown);
  for (size_t i = 0; i < lookups_.size(); ++i) {
    auto ask = [](std::shared_ptr<EndpointImpl> self, std::shared_ptr<AddressLookup> service,
                  std::shared_ptr<Gather> gather, size_t i, EndpointId id, Deadline deadline) -> asio::awaitable<void> {
      try {
        gather->answers[i] = co_await service->resolve(id, deadline);
        if (gather->answers[i].unknown && gather->on_unknown) std::exchange(gather->on_unknown, nullptr)();
      } catch (...) {
        // A service that fails has learned nothing; the dial goes on with what the others found.
      }
      if (--gather->left == 0) gather->done.wake();
    };
    rt::spawn_detached(strand, "address_lookup", ask(self, lookups_[i], gather, i, id, deadline));
  }
  while (gather->left > 0 && !closed_ && std::chrono::steady_clock::now() < deadline)
    co_await gather->done.wait_until(deadline);
  AddrRecord merged;
  bool found = false;
  bool unknown = false;
  for (const auto& answer : gather->answers) {
    unknown = unknown || answer.unknown;
    if (const auto& rec = answer.record) {
      found = true;
      merged.relays.insert(merged.relays.end(), rec->relays.begin(), rec->relays.end());
      merged.direct.insert(merged.direct.end(), rec->direct.begin(), rec->direct.end());
    }
  }
  if (!found) co_return Resolved{std::nullopt, unknown};
  co_return Resolved{std::move(merged), false};
}
asio::awaitable<bool> EndpointImpl::dial_addresses(EndpointAddr& addr, std::function<void()> on_unknown) {
  bool unknown = false;
  const bool ours = addr.direct.empty();
  bool found_record = false;
  if (ours && !lookups_.empty()) {
    Resolved found = co_await lookup(addr.id, std::move(on_unknown));
    unknown = found.unknown;
    if (const auto& rec = found.record) {
      found_record = true;
      for (auto& r : rec->relays)
        if (std::find(addr.relays.begin(), addr.relays.end(), r) == addr.relays.end()) addr.relays.push_back(r);
      addr.direct = rec->direct;
    }
  }
  // No lookup found the peer (its relay out of reach, or the peer not on it): where it last proved a
  // direct path may still answer. It goes where a looked-up address would, behind the relays when one
  // of the dial's is up.
  if (ours && !found_record)
    if (auto at = last_proven(addr.id)) addr.direct = {*at};
  std::erase_if(addr.direct, [&](const udp::endpoint& ep) {
    return ep.port() == 0 || (ep.address().is_v6() ? !sock6_ : false) || ep.address().is_unspecified();
  });
  sort_direct(addr.direct);
  if (addr.direct.empty() && addr.relays.empty()) {
    if (unknown) throw Error(fmt::format("no endpoint {} is known to the relay", addr.id.short_id()), "unknown_endpoint");
    throw Error(fmt::format("no address known for endpoint {}", addr.id.short_id()), "no_address");
  }
  co_return ours;
}

// The race: candidates in order, direct addresses first, then relays. The next one starts when the
// running ones have heard nothing for a while, or at once when they all failed; the first to confirm
// its handshake wins and the others are dropped. Where the caller named no direct address (a lookup
// found them, or the peer last proved one) and a relay of the dial is up, only those on our own link go
// first: the others are the peer's published ones, behind a NAT its router's outside address (or were
// when it proved one), and a dial there reaches that router before the peer has sent us anything; a
// router that lets unasked packets in keeps it as an entry of its own, which takes the port the peer's
// probes toward us need, spoiling every punch for up to a minute. They are left to the punch over the
// relay (which opens each end's NAT first), and dialled only when the relays stay silent.
struct EndpointImpl::Dial {
  struct Candidate {
    bool relay;
    udp::endpoint direct;
    RelayUrl url;
  };
  // Where the attempts stand: the one that won, else whether any is still alive and whether any
  // has heard from the peer.
  struct Standing {
    std::shared_ptr<ConnImpl> winner;
    bool any_alive = false;
    bool any_heard = false;
  };

  Dial(EndpointImpl& ep, const EndpointAddr& addr, const std::string& alpn, bool not_named)
      : ep(ep), addr(addr), alpn(alpn), wake(ep.strand), next_start(std::chrono::steady_clock::now()) {
    const size_t relays = std::min<size_t>(addr.relays.size(), 3);
    const bool relay_up = not_named && std::any_of(addr.relays.begin(), addr.relays.begin() + relays,
                                                   [&](const RelayUrl& url) { return ep.relay_up(url) != nullptr; });
    std::vector<Candidate> after_relays;
    for (size_t i = 0; i < addr.direct.size() && i < 4; ++i)
      (relay_up && !ep.on_our_link(addr.direct[i]) ? after_relays : candidates).push_back({false, addr.direct[i], {}});
    for (size_t i = 0; i < relays; ++i) candidates.push_back({true, {}, addr.relays[i]});
    candidates.insert(candidates.end(), after_relays.begin(), after_relays.end());
  }
  // However the dial ends, no attempt keeps pointing at its Wake, and a relay link made for it ends
  // with it, unless its connection runs on.
  ~Dial() {
    for (auto& a : attempts) a->observer = nullptr;
    attempts.clear();
    for (const auto& url : relay_urls)
      if (--ep.dialling_[url] == 0) ep.dialling_.erase(url);
    for (const auto& url : relay_urls) ep.release_relay(url);
    if (!relay_urls.empty()) ep.update_status();
  }
  Dial(const Dial&) = delete;
  Dial& operator=(const Dial&) = delete;

  asio::awaitable<std::shared_ptr<ConnImpl>> race() {
    while (true) {
      if (ep.closed_) throw Error("endpoint closed", "closed");
      const Standing now_standing = standing();
      if (const auto& winner = now_standing.winner) {
        drop_others(winner);
        if (!winner->path_info().relay && !addr.relays.empty()) winner->set_dialled_relay(addr.relays.front());
        co_return winner;
      }
      co_await collect_failures();
      auto now = std::chrono::steady_clock::now();
      const bool more = next < candidates.size();
      if (more && (!now_standing.any_alive || (!now_standing.any_heard && now >= next_start))) {
        start_next(now);
        continue;
      }
      if (!now_standing.any_alive && !more)
        throw Error(fmt::format("couldn't connect to {}: {}", addr.id.short_id(), last_error.value_or("no answer")));
      if (more && !now_standing.any_heard)
        co_await wake.wait_until(next_start);
      else
        co_await wake.wait();
    }
  }

  Standing standing() const {
    Standing s;
    for (const auto& a : attempts) {
      if (a->state() == ConnImpl::State::open) {
        s.winner = a;
        break;
      }
      if (a->close_info_now()) continue;
      s.any_alive = true;
      s.any_heard = s.any_heard || a->got_packet();
    }
    return s;
  }

  // The failure of each attempt that ended, the last one kept for the dial's error.
  asio::awaitable<void> collect_failures() {
    for (auto& a : attempts) {
      if (a->close_info_now() && a->observer) {
        a->observer = nullptr;
        try {
          co_await a->handshake();
        } catch (const Error& e) {
          last_error = e.message();
        }
      }
    }
  }

  void start_next(std::chrono::steady_clock::time_point now) {
    auto& c = candidates[next++];
    auto conn = std::make_shared<ConnImpl>(ep.shared_from_this(), true);
    ngtcp2_path path;
    sockaddr_storage remote_ss;
    socklen_t remote_len;
    PathInfo info;
    if (c.relay) {
      use_relay(c.url);
      path.local.addr = reinterpret_cast<sockaddr*>(&ep.relay_local_);
      path.local.addrlen = ep.relay_local_len_;
      path.remote = ep.relay_vaddr(c.url, addr.id);
      info.relay = true;
      info.relay_url = c.url;
    } else {
      bool v6 = c.direct.address().is_v6();
      path.local.addr = reinterpret_cast<sockaddr*>(v6 ? &ep.local6_ : &ep.local4_);
      path.local.addrlen = v6 ? ep.local6_len_ : ep.local4_len_;
      to_sockaddr(c.direct, remote_ss, remote_len);
      path.remote.addr = reinterpret_cast<sockaddr*>(&remote_ss);
      path.remote.addrlen = remote_len;
      info.remote = c.direct;
    }
    path.user_data = nullptr;
    try {
      conn->init_client(path, addr.id, alpn, info);
    } catch (...) {
      for (auto& cid : conn->cids) ep.cids_.erase(cid);
      throw;
    }
    conn->observer = &wake;
    ep.live_.insert(conn);
    attempts.push_back(conn);
    // A relay attempt's relay may still be connecting; give it longer before the next.
    next_start = now + (c.relay ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(300));
    conn->flush();
  }

  void use_relay(const RelayUrl& url) {
    relay_urls.push_back(url.text());
    ++ep.dialling_[url.text()];
    ep.relay_client(url);
    ep.update_status();
  }

  // Every attempt but `winner` (none: all) is closed, or dropped if it never heard from the peer.
  void drop_others(const std::shared_ptr<ConnImpl>& winner) {
    for (auto& a : attempts) {
      a->observer = nullptr;
      if (a == winner) continue;
      if (a->got_packet())
        a->close_app(0, "");
      else
        a->abandon({CloseInfo::Kind::local, 0, "dial abandoned"});
    }
  }

  EndpointImpl& ep;
  const EndpointAddr& addr;
  const std::string& alpn;
  std::vector<Candidate> candidates;
  Wake wake;
  std::vector<std::string> relay_urls;  // the relay links this dial uses
  std::vector<std::shared_ptr<ConnImpl>> attempts;
  std::optional<std::string> last_error;
  size_t next = 0;  // the next candidate to start
  std::chrono::steady_clock::time_point next_start;
};

asio::awaitable<std::shared_ptr<ConnImpl>> EndpointImpl::connect(EndpointAddr addr, std::string alpn,
                                                                 std::function<void()> on_unknown) {
  auto self = shared_from_this();
  if (closed_) throw Error("endpoint closed", "closed");
  if (alpn.empty() || alpn.size() > 255) throw Error("ALPN must be 1 to 255 bytes");
  if (addr.id == id_) throw Error("can't connect to this endpoint itself");
  const bool not_named = co_await dial_addresses(addr, std::move(on_unknown));
  Dial dial(*this, addr, alpn, not_named);
  try {
    co_return co_await dial.race();
  } catch (...) {
    dial.drop_others(nullptr);
    throw;
  }
}

}  // namespace zn::quic::detail
