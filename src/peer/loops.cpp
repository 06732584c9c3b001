#include "peer/loops.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "net/log.hpp"
#include "peer/connection.hpp"
#include "peer/outbox.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/spawn.hpp"

namespace zn::peer {

namespace {

using namespace asio::experimental::awaitable_operators;

// Waits `d`, or less when the bell rings.
asio::awaitable<void> tick(rt::Bell& bell, Clock::duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  co_await (bell.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
}

// How the dial itself ended: a connection, or why none.
struct Dialled {
  std::optional<quic::Connection> conn;
  std::exception_ptr failure;
};

// The dial itself, with its failure as a result: `||` waits past a side that fails for the others, and
// a dial refused at once must not sit out its limit.
asio::awaitable<Dialled> attempt(quic::Endpoint endpoint, quic::EndpointAddr addr, std::function<void()> unknown) {
  try {
    co_return Dialled{co_await endpoint.connect(std::move(addr), std::string(kTeamAlpn), std::move(unknown)), nullptr};
  } catch (...) {
    co_return Dialled{std::nullopt, std::current_exception()};
  }
}

}  // namespace

void RetryTable::forget(const std::set<quic::EndpointId>& connected) {
  for (auto it = entries_.begin(); it != entries_.end();)
    it = connected.count(it->first) ? entries_.erase(it) : std::next(it);
}

bool RetryTable::take_attempt(const quic::EndpointId& peer, Clock::time_point now) {
  auto it = entries_.find(peer);
  if (it != entries_.end() && now < it->second.next) return false;
  Clock::duration delay = it == entries_.end() ? Clock::duration(kFirstRetry) : it->second.delay;
  Clock::duration next_delay = std::min<Clock::duration>(delay * 2, cap_);
  entries_[peer] = Entry{now + delay, next_delay};
  return true;
}

asio::awaitable<void> keep_connections(std::shared_ptr<TeamNetwork> net) {
  RetryTable retries;
  RetryTable former_retries(kFormerRetryCap);
  std::set<quic::EndpointId> before;
  bool first = true;
  rt::spawn_detached(net->executor, "watch_paths_return", watch_paths_return(net));
  for (;;) {
    {
      auto host = net->store.lock();
      if (!host || net->endpoint.is_closed()) co_return;
      // A connection whose peer went silent is dialled again like a missing one: a new connection over
      // another path (the relay, when a direct path was cut) replaces it.
      const std::set<quic::EndpointId> connected = answering_peers(*net);
      // A way out that came back (the relay link, or a teammate reached anew) may reach the others too:
      // after an outage longer than the retry delays they are dialled now, not at their next turn.
      const bool reached_anew = std::any_of(connected.begin(), connected.end(),
                                            [&](const quic::EndpointId& p) { return !before.count(p); });
      if (net->paths_returned.exchange(false) || reached_anew) retries.clear();
      before = connected;
      retries.forget(connected);
      const std::vector<quic::EndpointId> teammates = host->peer_endpoints();
      if (first) {
        std::set<quic::EndpointId> to_reach;
        for (const auto& peer : teammates)
          if (!connected.count(peer)) to_reach.insert(peer);
        begin_first_round(*net, std::move(to_reach));
        first = false;
      } else {
        // A machine removed meanwhile is dialled no more: the round waits no longer for it.
        first_round_keep_only(*net, teammates);
      }
      // A connection whose peer's hello did not come in time is not held by the peer.
      pair_poll(*net);
      for (const auto& peer : teammates) {
        if (connected.count(peer) || pair_waiting(*net, peer)) continue;
        {
          util::MutexLock lock(net->dialing_mu);
          if (net->dialing.count(peer)) continue;
        }
        if (!retries.take_attempt(peer, net->clock())) continue;
        {
          util::MutexLock lock(net->dialing_mu);
          net->dialing.insert(peer);
        }
        rt::spawn_detached(net->executor, "dial_peer", dial_peer(net, peer));
      }
      // Machines this one removed: two that removed each other while apart, with nobody between them,
      // meet only this way, and their removals then settle alike on both.
      const std::int64_t now = net->now_ms ? net->now_ms() : 0;
      for (const auto& peer : host->removed_since(now > kTellRemovedForMs ? now - kTellRemovedForMs : 0)) {
        {
          util::MutexLock lock(net->former_mu);
          if (net->former_told.count(peer)) continue;
        }
        {
          util::MutexLock lock(net->dialing_mu);
          if (net->dialing.count(peer)) continue;
        }
        if (!former_retries.take_attempt(peer, net->clock())) continue;
        {
          util::MutexLock lock(net->dialing_mu);
          net->dialing.insert(peer);
        }
        rt::spawn_detached(net->executor, "dial_removed", dial_peer(net, peer));
      }
    }
    ++net->dial_cycles;
    co_await tick(net->dial_wake, net->dial_tick);
  }
}

asio::awaitable<void> dial_peer(std::shared_ptr<TeamNetwork> net, quic::EndpointId peer) {
  auto not_dialing = [&] {
    util::MutexLock lock(net->dialing_mu);
    net->dialing.erase(peer);
  };
  // The relays this endpoint is on first: with the team moved to a relay out of reach, the dial goes
  // through the one it still works through at once, not after the dead one's turn.
  std::vector<quic::RelayUrl> relays = net->relays;
  const auto status = net->endpoint.relay_status();
  std::stable_partition(relays.begin(), relays.end(), [&](const quic::RelayUrl& url) {
    return std::any_of(status.begin(), status.end(), [&](const quic::RelayStatus& s) {
      return s.url == url && s.state == quic::RelayState::connected;
    });
  });
  quic::EndpointAddr addr{peer, std::move(relays), {}};
  std::variant<Dialled, std::monostate, std::monostate> outcome;
  try {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer limit(ex, net->connect_limit);
    // A dial begun while the relay link was down waits for its limit in vain once the link is back (its
    // lookup and relay attempt were made without it): it gives way to a new one at once.
    auto back = net->paths_back.listen(ex);
    // A peer the relay does not know is not up (or not yet): the first round waits no longer for it,
    // while this dial still reaches it if it comes within the limit.
    auto unknown = [net, peer] { first_round_done_with(*net, peer, "not on the relay"); };
    outcome = co_await (attempt(net->endpoint, std::move(addr), std::move(unknown)) ||
                        limit.async_wait(asio::use_awaitable) || back.wait());
  } catch (...) {
    outcome = Dialled{std::nullopt, std::current_exception()};
  }
  // A connection made stays a dial under way until run_connection registers it with the pair. One that
  // ended without a connection wakes the loop, which may dial again at once: a wake that came while this
  // dial held the peer (the relay's return, which also ended it) found the peer still being dialled.
  if (outcome.index() != 0 || !std::get<0>(outcome).conn) {
    not_dialing();
    net->dial_wake.ring();
  }
  if (outcome.index() == 2) co_return;
  if (outcome.index() == 1) {
    first_round_done_with(*net, peer, "no answer within the dial's limit");
    co_return;
  }
  auto& dialled = std::get<0>(outcome);
  if (!dialled.conn) {
    net::log(fmt::format("dialing {}: {}", short_id(peer), error_text(dialled.failure)));
    first_round_done_with(*net, peer, "its dial failed");
    co_return;
  }
  try {
    auto host = net->store.lock();
    if (host && !host->is_member(peer)) {
      host.reset();
      not_dialing();
      co_await exchange_with_former_member(*dialled.conn, net, true);
      dialled.conn->close(0, "bye");
      co_return;
    }
    host.reset();
    co_await run_connection(std::move(*dialled.conn), net, true);
  } catch (...) {
    net::log(fmt::format("{}: {}", short_id(peer), current_error_text()));
  }
  // Reached, and gone again before it said who is there: the first round waits no longer for it.
  first_round_done_with(*net, peer);
}

asio::awaitable<void> push_to_peers(std::shared_ptr<TeamNetwork> net) {
  std::optional<net::Presence> last;
  Clock::time_point presence_time = net->clock();
  for (;;) {
    co_await tick(net->push_wake, kTick);
    auto host = net->store.lock();
    if (!host || net->endpoint.is_closed()) co_return;
    net::Presence p = co_await host->build_presence();
    const auto now = net->clock();
    if (!last || !(p == *last) || now - presence_time > kPresenceRefresh) {
      broadcast(*net, net::Wire{net::wire::PresenceFrame{p}});
      last = std::move(p);
      presence_time = now;
    }
    tick_mail(*net);
  }
}

bool relay_out_of_reach(TeamNetwork& net) {
  if (!net.endpoint.valid() || net.endpoint.is_online()) return false;
  bool any = false;
  for (const auto& s : net.endpoint.relay_status()) {
    if (std::find(net.relays.begin(), net.relays.end(), s.url) == net.relays.end()) continue;  // a dial's own
    // A link that is trying again after a failure keeps the failure's words.
    if (s.state != quic::RelayState::failed && !s.error) return false;
    any = true;
  }
  return any;
}

asio::awaitable<void> wait_relay(TeamNetwork& net, Clock::duration within) {
  const auto deadline = Clock::now() + within;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = net.settled_signal.listen(ex);
    if (!net.endpoint.valid() || net.endpoint.is_online() || relay_out_of_reach(net) || Clock::now() >= deadline)
      co_return;
    co_await listener.wait_until(deadline);
  }
}

asio::awaitable<void> wait_settled(TeamNetwork& net, Clock::duration limit) {
  const auto deadline =
      net.started + zn::net::lengthened(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto listener = net.settled_signal.listen(ex);
    bool settled = false;
    {
      util::MutexLock lock(net.round_mu);
      settled = net.settled;
    }
    const bool online = !net.endpoint.valid() || net.endpoint.is_online();
    if ((settled && online) || relay_out_of_reach(net) || Clock::now() >= deadline) co_return;
    co_await listener.wait_until(deadline);
  }
}

asio::awaitable<void> watch_paths_return(std::weak_ptr<TeamNetwork> weak) {
  std::optional<quic::Endpoint::StatusWatcher> watcher;
  if (auto net = weak.lock(); net && net->endpoint.valid()) watcher.emplace(net->endpoint.watch_relays());
  if (!watcher) co_return;
  std::optional<bool> up;
  for (;;) {
    auto list = co_await watcher->next();
    if (!list) co_return;
    auto net = weak.lock();
    if (!net) co_return;
    net->settled_signal.notify_all();
    bool now_up = false;
    for (const auto& st : *list) now_up = now_up || st.state == quic::RelayState::connected;
    const bool returned = up && !*up && now_up;
    up = now_up;
    if (!returned) continue;
    net->paths_returned = true;
    net->paths_back.notify_all();
    net->dial_wake.ring();
  }
}

namespace {

// Frames already queued to teammates (a leave's ledger, the acks of mail just taken) reach them before the
// connections close, since a close drops what a peer has not acknowledged. A peer that takes nothing is
// waited for no longer than the network's drain limit.
asio::awaitable<void> drain_connections(TeamNetwork& net) {
  std::vector<std::pair<std::shared_ptr<PeerLink>, rt::Sender<net::Wire>>> links;
  {
    util::MutexLock lock(net.conns_mu);
    for (const auto& [_, entry] : net.conns) links.emplace_back(entry.connection, entry.tx);
  }
  auto delivering = [&] {
    for (const auto& [link, tx] : links)
      if (!link->is_closed() && (tx.queued() > 0 || link->delivering())) return true;
    return false;
  };
  const auto give_up = std::chrono::steady_clock::now() + net.drain_limit;
  while (delivering() && std::chrono::steady_clock::now() < give_up)
    co_await rt::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

asio::awaitable<void> shutdown_router(TeamNetwork& net) {
  co_await drain_connections(net);
  std::optional<quic::Router> router;
  {
    util::MutexLock lock(net.router_mu);
    router = std::exchange(net.router, std::nullopt);
  }
  if (router) {
    try {
      co_await router->shutdown();
    } catch (...) {
      // At a stop: a router that fails to shut down cleanly is dropped all the same.
    }
  }
  std::map<quic::EndpointId, quic::Router> listeners;
  {
    util::MutexLock lock(net.listeners_mu);
    listeners.swap(net.invite_listeners);
  }
  for (auto& [id, r] : listeners) {
    try {
      co_await r.shutdown();
    } catch (...) {
      // Likewise for each invite listener.
    }
  }
  // The loops see the endpoint closed now rather than at their next tick, and let go of the network.
  net.dial_wake.ring_posted();
  net.push_wake.ring_posted();
}

}  // namespace zn::peer
