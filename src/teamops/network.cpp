#include "teamops/network.hpp"

#include <algorithm>
#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "ipc/protocol.hpp"
#include "daemon/state/log.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/machines.hpp"
#include "teamops/state.hpp"
#include "team/edit.hpp"
#include "team/invite.hpp"
#include "team/sign.hpp"
#include "json/reader.hpp"
#include "net/endpoint.hpp"
#include "peer/connection.hpp"
#include "peer/invite_listener.hpp"
#include "peer/handle.hpp"
#include "peer/loops.hpp"
#include "peer/relay_watch.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"
#include "store/kv.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace zn::teamops {

asio::awaitable<void> stop_team_network(daemon::SharedPtr s) {
  std::shared_ptr<peer::TeamNetwork> running;
  {
    util::WriteLock lock(s->network_mu);
    running = std::exchange(s->network, nullptr);
  }
  if (running) co_await peer::shutdown_router(*running);
}

asio::awaitable<void> start_team_network(daemon::SharedPtr s) {
  // A network runs only for a team.
  auto ledger = team_snapshot(*s);
  if (!ledger) throw Error("not in a team", std::string(ipc::kNoTeam));
  // At most one network runs: the one running now stops first.
  co_await stop_team_network(s);
  // The endpoint, bound to the configured port (or any), keyed by the machine key.
  const auto& config = s->store->config;
  std::optional<std::uint16_t> port;
  if (config.port && *config.port != 0) port = *config.port;
  const bool mdns = net::mdns_enabled(config.lan);
  const quic::SecretKey key = quic::SecretKey::from_seed(s->store->machine_key.seed());
  // The relays last reached stay beside the team's until one of the team's is reached: a move to a relay
  // this machine cannot reach leaves it working through the ones it had, while its link retries.
  std::vector<quic::RelayUrl> reached;
  try {
    daemon::StateLock lock(*s);
    reached = relays_reached(s->store->guarded, ledger->id);
  } catch (...) {
    daemon::log("the relays reached before are not read (the team's alone serve): " + current_error_text());
  }
  // The router is asked to map that port, so that teammates behind NATs of their own can reach it.
  net::BoundEndpoint bound =
      co_await net::make_endpoint(key, ledger->meta.body.relay, port, mdns, reached, net::port_mapping_enabled());
  // The peers' last stored presences, so that the directory knows them before they connect again;
  // a store failure closes the endpoint just bound.
  std::map<quic::EndpointId, Remote> stored;
  std::exception_ptr failure;
  try {
    daemon::StateLock lock(*s);
    for (const auto& id : active_endpoints(*ledger)) {
      auto text = store::kv_get(s->store->guarded.db, "presence:" + id.hex());
      if (!text) continue;
      try {
        stored.emplace(id, json::read<Remote>(*text));
      } catch (const json::ParseError&) {
        // an unreadable stored presence is skipped
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await bound.endpoint.close();
    std::rethrow_exception(failure);
  }
  // The team's own relay when the ledger names one, else the default relays.
  std::vector<quic::RelayUrl> relays;
  if (ledger->meta.body.relay) {
    if (auto url = quic::RelayUrl::parse(*ledger->meta.body.relay)) relays.push_back(*url);
  } else {
    relays = net::default_relays(util::state_dir());
  }
  std::vector<quic::RelayUrl> before;
  for (const auto& url : reached)
    if (std::find(relays.begin(), relays.end(), url) == relays.end()) before.push_back(url);
  relays.insert(relays.end(), before.begin(), before.end());
  // The network's tasks await `||` (a bell or a timer, a dial or its limit): they run on a strand of
  // their own, whether the caller is a pool worker (the daemon's start) or a connection's loop.
  auto ex = rt::new_strand(co_await asio::this_coro::executor);
  auto network = std::make_shared<peer::TeamNetwork>();
  network->endpoint = bound.endpoint;
  network->relays = std::move(relays);
  network->relays_before = std::move(before);
  network->proxy = bound.proxy;
  network->stack_proxy = bound.stack_proxy;
  network->udp = bound.udp;
  network->store = s->host_handle();
  network->own_id = quic::EndpointId{s->store->machine_key.public_key()};
  network->executor = ex;
  if (s->network_clock) network->clock = s->network_clock;
  // A test's setting lengthens the limits it does not mean (net::lengthened); a dial's limit stays, as it
  // ends the first round's dial to a teammate that is not running.
  for (auto* limit : {&network->read_stall, &network->ack_wait, &network->silent_limit, &network->drain_limit,
                      &network->former_wait})
    *limit = net::lengthened(std::chrono::duration_cast<std::chrono::milliseconds>(*limit));
  if (const auto after = net::test_step_aside()) network->step_aside = *after;
  if (s->network_options) s->network_options(*network);
  quic::RouterBuilder builder(bound.endpoint);
  builder.accept(std::string(peer::kTeamAlpn), std::make_shared<peer::PeerProto>(network));
  peer::register_join_protocol(builder, std::make_shared<peer::JoinProto>(network, std::nullopt));
  auto router = builder.spawn(ex);
  {
    util::MutexLock lock(network->router_mu);
    network->router = std::move(router);
  }
  // The stored presences go into the peer map.
  {
    // The router already accepts: a peer's task may read the map from here on.
    util::MutexLock lock(network->peers_mu);
    for (auto& [id, remote] : stored)
      network->peers[id] = peer::PeerEntry{peer::clean_presence(std::move(remote.presence)), remote.last_seen, false};
  }
  // The network's background tasks.
  rt::spawn_detached(ex, "log_home_relay", peer::log_home_relay(network->endpoint));
  rt::spawn_detached(ex, "watch_relay", peer::watch_relay(network));
  rt::spawn_detached(ex, "watch_team_relays", peer::watch_team_relays(network));
  rt::spawn_detached(ex, "keep_connections", peer::keep_connections(network));
  rt::spawn_detached(ex, "push_to_peers", peer::push_to_peers(network));
  daemon::log(fmt::format("team {} · machine {}", team::blank_control_chars(ledger->meta.body.name),
                          network->own_id.short_id()));
  // The network runs from here on: what follows only logs its failures, so that a network that runs is
  // always published (and so stopped by the next start or the daemon's exit), never reported as not
  // started. The four-word codes made before this start; a value that is no number stays untouched.
  std::vector<std::pair<std::string, std::int64_t>> codes;
  try {
    daemon::StateLock lock(*s);
    for (auto& [key, value] : store::kv_scan_prefix(s->store->guarded.db, kCodePrefix))
      if (auto expires = parse_code_expiry(value)) codes.emplace_back(key.substr(kCodePrefix.size()), *expires);
  } catch (...) {
    daemon::log("the invite codes made before are not listened for again: " + current_error_text());
  }
  // Published once nothing of its start can fail, for the daemon's ops to find: a stop from here on
  // (a merge that finds this machine removed) finds it.
  {
    util::WriteLock lock(s->network_mu);
    s->network = network;
  }
  // A code whose invite still waits gets its listener back; a used, expired or vanished one loses
  // its entry. The check and the delete share one hold of the lock, so a join in between is seen.
  for (const auto& [code, expires] : codes) {
    try {
      const std::string hash = team::invite_hash(team::code_secret(code));
      bool valid = false;
      std::optional<std::string> relay;
      {
        daemon::StateLock lock(*s);
        auto& g = s->store->guarded;
        if (g.team) {
          relay = g.team->meta.body.relay;
          auto it = g.team->invites.find(hash);
          valid = it != g.team->invites.end() && !it->second.body.used_by &&
                  it->second.body.expires > std::max<std::int64_t>(util::now_ms(), 0);
        }
        if (!valid) store::kv_delete(g.db, std::string(kCodePrefix) + code);
      }
      if (valid)
        co_await peer::start_invite_listener(network, quic::SecretKey::from_seed(team::code_endpoint_key(code).seed()),
                                            relay, net::mdns_enabled(config.lan), expires);
    } catch (...) {
      daemon::log("an invite code made before is not listened for again: " + current_error_text());
    }
  }
}

std::optional<std::int64_t> parse_code_expiry(std::string_view text) {
  std::size_t first_digit = 0;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  else if (!text.empty() && text.front() == '-') first_digit = 1;
  if (text.size() <= first_digit || text[first_digit] < '0' || text[first_digit] > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<quic::RelayUrl> relays_reached(store::Guarded& g, std::string_view team) {
  std::vector<quic::RelayUrl> out;
  auto text = store::kv_get(g.db, kRelaysReachedKey);
  if (!text) return out;
  std::string_view rest = *text;
  auto line = [&rest] {
    const auto end = rest.find('\n');
    std::string_view piece = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return piece;
  };
  if (line() != team) return out;
  while (!rest.empty() && out.size() < kMaxRelaysBefore)
    if (auto url = quic::RelayUrl::parse(line())) out.push_back(*url);
  return out;
}

void note_relays_reached(store::Guarded& g, std::string_view team, const std::vector<quic::RelayUrl>& relays) {
  std::string text(team);
  for (const auto& url : relays) text += "\n" + url.text();
  if (store::kv_get(g.db, kRelaysReachedKey) != text) store::kv_put(g.db, kRelaysReachedKey, text);
}

void note_relays_reached(daemon::Shared& s, const std::vector<quic::RelayUrl>& relays) {
  daemon::StateLock lock(s);
  auto& g = s.store->guarded;
  if (!g.team) return;
  try {
    note_relays_reached(g, g.team->id, relays);
  } catch (...) {
    daemon::log("the relays reached are not noted (a move to a relay out of reach would cut this machine off): " +
                current_error_text());
  }
}

asio::awaitable<void> start_team_network_locked(daemon::SharedPtr s) {
  auto guard = co_await s->network_start_lock.lock();
  co_await start_team_network(s);
}

asio::awaitable<void> restart_team_network(daemon::SharedPtr s, std::shared_ptr<peer::TeamNetwork> expected) {
  auto guard = co_await s->network_start_lock.lock();
  if (daemon::read_network(*s) != expected) co_return;
  try {
    co_await start_team_network(s);
  } catch (...) {
    daemon::log("network not started: " + Error::from_current_exception().short_form());
  }
}

}  // namespace zn::teamops
