// The daemon as the team network's host: what the network asks of the ledger, the store and the mail
// side, each under the state lock for a short section.
#include <asio/co_spawn.hpp>
#include <fmt/format.h>

#include "daemon/daemon.hpp"
#include "sessions/directory.hpp"
#include "daemon/state/log.hpp"
#include "mail/mail.hpp"
#include "mail/peers.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/join.hpp"
#include "teamops/network.hpp"
#include "teamops/state.hpp"
#include "peer/network.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "util/time.hpp"
#include "rt/spawn.hpp"

namespace zn::daemon {

quic::EndpointId Shared::own_id() const { return quic::EndpointId{store->machine_key.public_key()}; }

std::optional<std::string> Shared::team_id() { return teamops::team_id(*this); }

std::optional<team::TeamState> Shared::team_snapshot() { return teamops::team_snapshot(*this); }

bool Shared::is_member(const quic::EndpointId& peer) { return teamops::is_member(*this, peer); }

std::vector<quic::EndpointId> Shared::peer_endpoints() { return teamops::peer_endpoints(*this); }

std::vector<net::Msg> Shared::outbox_for_peer(const quic::EndpointId& peer) {
  std::vector<net::Msg> out;
  for (auto& m : teamops::outbox_for_peer(*this, peer)) out.push_back(mail::to_peer_msg(std::move(m)));
  return out;
}

asio::awaitable<net::Presence> Shared::build_presence() {
  co_return co_await sessions::build_presence(shared_from_this());
}

peer::MergeOutcome Shared::merge_state(team::TeamState received) {
  // The merge runs on a copy outside the state lock, which is held only to take the copy and to put
  // the result in its place; should the ledger change meanwhile, the merge runs again on the new one.
  // The result takes the ledger's place only once it is saved: a failed save leaves memory as it was,
  // so nothing is broadcast that this machine did not keep.
  peer::MergeOutcome out;
  const quic::EndpointId me = own_id();
  for (;;) {
    std::optional<team::TeamState> base;
    {
      StateLock lock(*this);
      base = store->guarded.team;
    }
    if (!base) return out;
    team::TeamState merged = *base;
    try {
      if (!team::merge_state(merged, received)) {
        out.kind = peer::MergeOutcome::Kind::unchanged;
        return out;
      }
    } catch (...) {
      out.kind = peer::MergeOutcome::Kind::failed;
      out.error = Error::from_current_exception().short_form();
      return out;
    }
    const auto before = teamops::active_endpoints(*base);
    const auto after = teamops::active_endpoints(merged);
    // The machine that made the team link's invite has gone: a member that notices replaces the link
    // (two that do so at once agree on the newer one).
    if (after.count(me) && base->link && !team::link_works(merged)) team::rotate_link(merged, store->machine_key);
    StateLock lock(*this);
    auto& current = store->guarded.team;
    if (current != base) continue;
    out.still_in = after.count(me) > 0;
    out.leaving = !out.still_in && leaving;
    out.relay_changed = merged.meta.body.relay != base->meta.body.relay;
    for (const auto& id : before)
      if (!after.count(id)) out.gone.push_back(id);
    if (out.still_in) {
      std::optional<team::TeamState> previous = std::exchange(current, merged);
      try {
        teamops::save_team_state(store->guarded);
      } catch (...) {
        current = std::move(previous);
        out.kind = peer::MergeOutcome::Kind::failed;
        out.error = Error::from_current_exception().context("the merged ledger could not be saved").short_form();
        out.gone.clear();
        return out;
      }
    } else {
      current = merged;
    }
    out.kind = peer::MergeOutcome::Kind::changed;
    out.merged = std::move(merged);
    return out;
  }
}

namespace {

constexpr auto kRemovalRetry = std::chrono::seconds(2);

// Saves a removal whose save failed until it lands, then restarts as a removal does. A ledger in
// memory again (a join meanwhile) has taken the removal's place: nothing is left to save then. The
// failures are not logged again: forget_team said it once, and this runs every 2 s.
asio::awaitable<void> keep_removal(SharedPtr s) {
  for (;;) {
    co_await rt::sleep_for(kRemovalRetry);
    {
      StateLock lock(*s);
      if (!s->removal_unsaved) co_return;
      if (s->store->guarded.team) {
        s->removal_unsaved = false;
        co_return;
      }
      try {
        s->save_removal();
      } catch (...) {
        continue;  // the first failure was logged; the next try comes in kRemovalRetry
      }
      s->removal_unsaved = false;
    }
    log("this machine's removal from the team is saved now; restarting");
    s->exit_soon();
    co_return;
  }
}

}  // namespace

bool Shared::forget_team() {
  {
    StateLock lock(*this);
    auto& g = store->guarded;
    // Out of the team from now on for this process, saved or not.
    g.team.reset();
    try {
      save_removal();
      removal_unsaved = false;
    } catch (...) {
      removal_unsaved = true;
      log("this machine's removal from the team is not saved (it is saved again every 2 s, and the daemon "
          "restarts once it is): " + current_error_text());
    }
    try {
      store::kv_delete_prefix(g.db, "presence:");
    } catch (const std::exception&) {
      log("the former teammates' presence is not deleted: " + current_error_text());
    }
    try {
      g.db.connection.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception&) {
      // It only empties the write-ahead log, which the stop's checkpoint does as well.
    }
    if (!removal_unsaved) return true;
  }
  rt::spawn_detached(rt::Runtime::current().executor(), "keep_removal", keep_removal(shared_from_this()));
  return false;
}

void Shared::store_presence(const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) {
  std::string text;
  try {
    text = teamops::serialize_remote(teamops::Remote{presence, at});
  } catch (const std::exception&) {
    return;
  }
  StateLock lock(*this);
  try {
    store::kv_put(store->guarded.db, "presence:" + peer.hex(), text);
  } catch (const std::exception&) {
    // Only the copy shown while the peer is offline is older; presence comes again within a minute.
  }
}

void Shared::ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) {
  StateLock lock(*this);
  try {
    auto& db = store->guarded.db;
    if (store::outbox_delete(db, id, peer.hex()) == 1 && count) store::bump_count(db, util::now_ms(), false);
  } catch (const std::exception&) {
    log(fmt::format("outbox row {} for {} not deleted (it goes out again): {}", id, peer.hex(), current_error_text()));
  }
}

peer::Ack Shared::accept_from_peer(const quic::EndpointId& peer, net::Msg msg) {
  return mail::accept_from_peer(shared_from_this(), peer, mail::from_peer_msg(std::move(msg)));
}

asio::awaitable<void> Shared::serve_join(quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                         quic::EndpointId peer, std::optional<quic::EndpointId> listener) {
  co_await teamops::serve_join(shared_from_this(), std::move(conn), std::move(network), peer, listener);
}

std::shared_ptr<peer::TeamNetwork> Shared::running_network() { return read_network(*this); }

asio::awaitable<void> Shared::restart_network(std::shared_ptr<peer::TeamNetwork> expected) {
  auto self = shared_from_this();
  auto guard = co_await network_start_lock.lock();
  if (read_network(*self) != expected) co_return;
  try {
    co_await teamops::start_team_network(self);
  } catch (...) {
    log("network not started: " + Error::from_current_exception().short_form());
  }
}

void Shared::note_relays_reached(const std::vector<quic::RelayUrl>& relays) {
  StateLock lock(*this);
  auto& g = store->guarded;
  if (!g.team) return;
  try {
    teamops::note_relays_reached(g, g.team->id, relays);
  } catch (...) {
    log("the relays reached are not noted (a move to a relay out of reach would cut this machine off): " +
        current_error_text());
  }
}

}  // namespace zn::daemon

namespace zn::daemon {

quic::EndpointId NetHost::own_id() const { return s_.own_id(); }
std::optional<std::string> NetHost::team_id() { return s_.team_id(); }
std::optional<team::TeamState> NetHost::team_snapshot() { return s_.team_snapshot(); }
bool NetHost::is_member(const quic::EndpointId& peer) { return s_.is_member(peer); }
std::vector<quic::EndpointId> NetHost::peer_endpoints() { return s_.peer_endpoints(); }
std::vector<net::Msg> NetHost::outbox_for_peer(const quic::EndpointId& peer) { return s_.outbox_for_peer(peer); }
asio::awaitable<net::Presence> NetHost::build_presence() { return s_.build_presence(); }
peer::MergeOutcome NetHost::merge_state(team::TeamState received) { return s_.merge_state(std::move(received)); }
bool NetHost::forget_team() { return s_.forget_team(); }
void NetHost::store_presence(const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) {
  s_.store_presence(peer, presence, at);
}
void NetHost::ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) { s_.ack_outbox(id, peer, count); }
peer::Ack NetHost::accept_from_peer(const quic::EndpointId& peer, net::Msg msg) {
  return s_.accept_from_peer(peer, std::move(msg));
}
asio::awaitable<void> NetHost::serve_join(quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                          quic::EndpointId peer, std::optional<quic::EndpointId> listener) {
  return s_.serve_join(std::move(conn), std::move(network), std::move(peer), std::move(listener));
}
std::shared_ptr<peer::TeamNetwork> NetHost::running_network() { return s_.running_network(); }
asio::awaitable<void> NetHost::restart_network(std::shared_ptr<peer::TeamNetwork> expected) {
  return s_.restart_network(std::move(expected));
}
void NetHost::exit_soon() { s_.exit_soon(); }
void NetHost::note_relays_reached(const std::vector<quic::RelayUrl>& relays) { s_.note_relays_reached(relays); }

}  // namespace zn::daemon
