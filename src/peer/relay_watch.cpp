/*
 * Four coroutines follow a network's relays and a connection's paths. One polls: while no relay is
 * online it probes for another way, records the one that answers and has the host restart the
 * network. The other three wait on watchers, remember what they last reported so that a repeated
 * snapshot logs nothing new, and end when the watcher yields nothing. The two given a weak pointer
 * hold no strong reference to the network while they sleep or wait for the next change, so they
 * don't keep it alive.
 */
#include "peer/relay_watch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/log.hpp"
#include "net/relay_check.hpp"
#include "rt/notify.hpp"
#include "util/paths.hpp"

namespace zn::peer {

using namespace std::chrono_literals;

// Makes at most one switch and then ends. The lock is taken anew after each sleep and dropped
// before the next one.
asio::awaitable<void> watch_relay(std::weak_ptr<TeamNetwork> weak) {
  Clock::duration delay = 5s;
  for (;;) {
    co_await rt::sleep_for(delay);
    auto net = weak.lock();
    if (!net || net->endpoint.is_closed()) co_return;
    auto env = net::proxy_from_env(net->relays);
    // Without a proxy in the environment there is no other way to try. Being online also resets
    // the delay, so the next loss is met at the short pace again.
    if (!env || net::is_online(net->endpoint)) {
      delay = 5s;
      continue;
    }
    const std::optional<net::ProxyUrl> cur = net->proxy;
    // Two levels: the outer one is empty while no way has been found, the inner one is empty when
    // the way found is direct.
    std::optional<std::optional<net::ProxyUrl>> way;
    std::string way_text;
    if (cur) {
      net::ProxyUrl fresh = co_await net::resolve_proxy_host(*cur);
      // Probing is worth it only when the fresh lookup differs from what the stack already uses.
      if ((!net->stack_proxy || fresh.url != net->stack_proxy->url) && co_await net::probe_relays(net->relays, fresh)) {
        // Keeps the proxy as configured, not the looked-up form, which serves only for the probe
        // and the log text.
        way = cur;
        way_text = net::describe_proxy(fresh) + ", looked up again";
      }
    }
    if (!way) {
      // The opposite of the current way: direct if a proxy is in use, the environment's proxy if
      // not.
      std::optional<net::ProxyUrl> other = cur ? std::nullopt : env;
      if (co_await net::probe_relays(net->relays, other)) {
        way = other;
        way_text = net::describe_proxy(other);
      }
    }
    if (!way) {
      // Failed rounds wait 10, 20, 40 and then 60 seconds.
      delay = std::min<Clock::duration>(delay * 2, 60s);
      continue;
    }
    // The lookup and probes take time, and the relay may have come back or the endpoint closed
    // meanwhile; a restart would then be needless.
    if (net::is_online(net->endpoint) || net->endpoint.is_closed()) continue;
    net::log(fmt::format("no relay {} ({}), but {}: switching", net::describe_proxy(cur),
                    net::relay_status_text(net->endpoint.relay_status()), way_text));
    net::keep_way_to_relays(util::state_dir(), *way, net->relays);
    auto host = net->store.lock();
    if (!host) co_return;
    co_await host->restart_network(net);
    co_return;
  }
}

// Logs changes only. A snapshot with neither a connected relay nor a failure leaves the state
// alone, so a short reconnect is not logged.
asio::awaitable<void> log_home_relay(quic::Endpoint endpoint) {
  enum class State { unknown, on_relay, unreachable } state = State::unknown;
  auto watcher = endpoint.watch_relays();
  for (;;) {
    auto list = co_await watcher.next();
    if (!list) co_return;
    const quic::RelayStatus* connected = nullptr;
    bool failed = false;
    for (const auto& s : *list) {
      if (s.state == quic::RelayState::connected && !connected) connected = &s;
      if (s.state == quic::RelayState::failed && s.error) failed = true;
    }
    if (connected) {
      if (state != State::on_relay) net::log(fmt::format("on relay {}", connected->url.text()));
      state = State::on_relay;
    } else if (state != State::unreachable && failed) {
      net::log(fmt::format("relay unreachable: {}", net::relay_status_text(*list)));
      state = State::unreachable;
    }
  }
}

asio::awaitable<void> watch_team_relays(std::weak_ptr<TeamNetwork> weak) {
  quic::Endpoint endpoint;
  // Only relays that were not in use before count as the team's; one in both lists is treated as
  // old.
  std::vector<quic::RelayUrl> team_relays, before;
  {
    auto net = weak.lock();
    if (!net) co_return;
    endpoint = net->endpoint;
    before = net->relays_before;
    for (const auto& url : net->relays)
      if (std::find(before.begin(), before.end(), url) == before.end()) team_relays.push_back(url);
  }
  auto in = [](const std::vector<quic::RelayUrl>& list, const quic::RelayUrl& url) {
    return std::find(list.begin(), list.end(), url) != list.end();
  };
  bool told = false;
  auto watcher = endpoint.watch_relays();
  for (;;) {
    auto list = co_await watcher.next();
    if (!list) co_return;
    const quic::RelayStatus* reached = nullptr;
    const quic::RelayStatus* old = nullptr;
    std::vector<quic::RelayStatus> team_status;
    for (const auto& s : *list) {
      if (in(team_relays, s.url)) {
        team_status.push_back(s);
        if (s.state == quic::RelayState::connected && !reached) reached = &s;
      } else if (s.state == quic::RelayState::connected && in(before, s.url) && !old) {
        old = &s;
      }
    }
    if (reached) {
      if (!before.empty())
        net::log(fmt::format("on the team's relay {}: the relay used before is let go at the next start",
                             reached->url.text()));
      // The network is locked only for this call; if it or its host is gone, the task just ends.
      if (auto net = weak.lock())
        if (auto host = net->store.lock()) host->note_relays_reached(team_relays);
      co_return;
    }
    // Out of reach: failed, or trying again after a failure (the link keeps its last error meanwhile).
    const bool failed = std::any_of(team_status.begin(), team_status.end(), [](const quic::RelayStatus& s) {
      return s.state != quic::RelayState::connected && s.error;
    });
    // Told once per task, and only while an old relay is really carrying on.
    if (old && failed && !told) {
      net::log(fmt::format("the team's relay {} is out of reach ({}): working through {}, the relay used before, "
                           "while retrying it",
                           team_relays.empty() ? std::string("-") : team_relays.front().text(),
                           net::relay_status_text(team_status), old->url.text()));
      told = true;
    }
  }
}

asio::awaitable<void> log_paths(quic::EndpointId peer, quic::Connection conn) {
  std::optional<bool> last_relay;
  auto watcher = conn.watch_paths();
  for (;;) {
    auto snap = co_await watcher.next();
    if (!snap) co_return;
    if (!snap->selected) continue;
    for (const auto& p : snap->paths) {
      if (p.id != *snap->selected) continue;
      // The first selected path is just remembered. After that only a change of kind is logged:
      // direct to relay is, one relay path to another is not.
      if (last_relay && *last_relay != p.relay) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(p.rtt).count();
        net::log(fmt::format("{}: path {} -> {} (rtt {} ms)", short_id(peer), *last_relay ? "relay" : "direct",
                        p.relay ? "relay" : "direct", ms));
      }
      last_relay = p.relay;
      break;
    }
  }
}

}  // namespace zn::peer
