/*
 * Stands between the running network and the guarded store: who belongs to the team, the ledger's
 * saved text, the mail queued for each peer and the peers' last presence. The functions given the
 * shared state take the state lock themselves, so a caller must not hold it already;
 * save_team_state takes the guarded part and leaves locking to its caller. Queued mail is listed
 * or fetched per peer, and its row stays until ack_outbox deletes it or it expires.
 */
#include "teamops/state.hpp"

#include <fmt/format.h>

#include "daemon/state/log.hpp"
#include "net/frame.hpp"
#include "rt/error.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "util/time.hpp"

namespace zn::teamops {

namespace {
// Seven days in milliseconds: 7 × 86,400,000.
constexpr std::int64_t kOutboxKeepMs = 604'800'000;
}

std::optional<std::string> team_id(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store || !s.store->guarded.team) return std::nullopt;
  return s.store->guarded.team->id;
}

// Asks the active set kept with the held ledger, so a question for each frame does not work
// membership out again.
bool is_member(daemon::Shared& s, const quic::EndpointId& endpoint) {
  daemon::StateLock lock(s);
  return s.store && s.store->guarded.team.active(endpoint.bytes);
}

// Works membership out from the ledger given, not the held one, so merge_state can use it on its
// own copy without the lock.
std::set<quic::EndpointId> active_endpoints(const team::TeamState& state) {
  std::set<quic::EndpointId> out;
  for (const auto& endpoint : team::active_member_endpoints(state)) out.insert(quic::EndpointId{endpoint});
  return out;
}

std::vector<quic::EndpointId> peer_endpoints(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store || !s.store->guarded.team) return {};
  const quic::EndpointId me{s.store->machine_key.public_key()};
  std::vector<quic::EndpointId> out;
  for (const auto& endpoint : s.store->guarded.team.active_set())
    if (const quic::EndpointId id{endpoint}; !(id == me)) out.push_back(id);
  return out;
}

std::vector<quic::EndpointId> removed_since(daemon::Shared& s, std::int64_t since_ms) {
  daemon::StateLock lock(s);
  if (!s.store || !s.store->guarded.team) return {};
  std::vector<quic::EndpointId> out;
  for (const auto& e : team::removed_by(*s.store->guarded.team, s.store->machine_key.public_key(), since_ms))
    out.push_back(quic::EndpointId{e});
  return out;
}

// The size check comes before the write: a ledger over the limit throws and leaves the stored row
// as it was.
void save_team_state(store::Guarded& g) {
  if (g.team) {
    team::check_ledger_size(*g.team);
    store::kv_put(g.db, "team", team::team_state_json(*g.team));
  } else
    store::kv_delete(g.db, "team");
}

// Returns the text it measured, so merge_state saves exactly what was checked. A text of exactly
// kMaxFrameBytes - 1024 bytes still passes; one byte more throws.
std::string ledger_text(const team::TeamState& ledger) {
  team::check_ledger_size(ledger);
  std::string text = team::team_state_json(ledger);
  // Room for the envelope of the frame that carries it: a state frame or a join reply.
  constexpr std::size_t kEnvelope = 1024;
  if (text.size() > net::kMaxFrameBytes - kEnvelope)
    throw Error(fmt::format("ledger too large: {} bytes (at most {})", text.size(), net::kMaxFrameBytes - kEnvelope));
  return text;
}

std::string shareable_ledger_text(const team::TeamState& ledger) {
  try {
    return ledger_text(ledger);
  } catch (const Error& e) {
    throw e.context("not changed: the team's machines would refuse the ledger this makes");
  }
}

namespace {

// Mail a machine has not taken in a week goes unsent, and the log says so.
void expire_outbox(store::Database& db) {
  // A clock set before 1970 counts as 0. With now at 1,000,000,000 the cutoff is 395,200,000.
  const std::int64_t expired = store::outbox_expire(db, std::max<std::int64_t>(util::now_ms(), 0) - kOutboxKeepMs);
  if (expired > 0)
    daemon::log(fmt::format("dropped {} queued message{} unsent: not taken within {} days", expired,
                            expired == 1 ? "" : "s", kOutboxKeepMs / 86'400'000));
}

}  // namespace

// Rows are copied out under the lock and parsed after it is released, so a long queue does not
// hold up other users of the state. A store failure gives an empty list, which the caller cannot
// tell from no mail.
std::vector<store::Message> outbox_for_peer(daemon::Shared& s, const quic::EndpointId& peer) {
  std::vector<std::string> rows;
  {
    daemon::StateLock lock(s);
    try {
      store::Database& db = s.store->guarded.db;
      // Expiry runs before the read, so mail past its week is not handed out once more.
      expire_outbox(db);
      rows = store::outbox_for(db, peer.hex());
    } catch (const std::exception&) {
      return {};
    }
  }
  std::vector<store::Message> out;
  for (const auto& text : rows) {
    try {
      out.push_back(store::message_from_json(text));
    } catch (const std::exception&) {
      // a row that does not read stays in the table and is skipped
    }
  }
  return out;
}

// Gives the entries as the store returns them, without parsing here. A failure is logged, and the
// caller still sees just an empty list.
std::vector<store::OutboxEntry> outbox_entries_for_peer(daemon::Shared& s, const quic::EndpointId& peer) {
  daemon::StateLock lock(s);
  try {
    store::Database& db = s.store->guarded.db;
    expire_outbox(db);
    return store::outbox_entries(db, peer.hex());
  } catch (const std::exception&) {
    daemon::log(fmt::format("outbox for {} not read: {}", peer.hex(), current_error_text()));
    return {};
  }
}

// None stands for three cases: no such row for this peer, a failed read, or a text that does not
// parse. Only the failed read is logged. Nothing is expired here.
std::optional<store::Message> outbox_message(daemon::Shared& s, const quic::EndpointId& peer, const std::string& id) {
  std::optional<std::string> text;
  {
    daemon::StateLock lock(s);
    try {
      text = store::outbox_get(s.store->guarded.db, id, peer.hex());
    } catch (const std::exception&) {
      daemon::log(fmt::format("outbox row {} for {} not read: {}", id, peer.hex(), current_error_text()));
      return std::nullopt;
    }
  }
  if (!text) return std::nullopt;
  try {
    return store::message_from_json(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void ack_outbox(daemon::Shared& s, const std::string& id, const quic::EndpointId& peer, bool count) {
  daemon::StateLock lock(s);
  try {
    auto& db = s.store->guarded.db;
    // Counted only when this call removed the row: a second ack for the same id deletes 0 rows and
    // adds nothing to the day's count.
    if (store::outbox_delete(db, id, peer.hex()) == 1 && count) store::bump_count(db, util::now_ms(), false);
  } catch (const std::exception&) {
    daemon::log(fmt::format("outbox row {} for {} not deleted (it goes out again): {}", id, peer.hex(),
                            current_error_text()));
  }
}

Remote Remote::from_json(const json::Value& v) {
  auto o = v.record("struct Remote", 2);
  Remote r;
  r.presence = o.req<net::Presence>("presence");
  r.last_seen = o.req<std::int64_t>("last_seen");
  o.finish();
  return r;
}

// The field names must stay those Remote::from_json asks for, since start_team_network reads these
// rows back after a restart. A last_seen of 5 ends the text with "last_seen":5}.
std::string serialize_remote(const Remote& remote) {
  std::string out = "{\"presence\":";
  net::serialize_presence(remote.presence, out);
  out += ",\"last_seen\":" + std::to_string(remote.last_seen) + "}";
  return out;
}

// The text is made before the lock is taken, and a presence that cannot be serialized leaves the
// stored row alone. Each peer has one row, overwritten each time; the "presence:" prefix is what
// start_team_network looks up and forget_team deletes by.
void store_presence(daemon::Shared& s, const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) {
  std::string text;
  try {
    text = serialize_remote(Remote{presence, at});
  } catch (const std::exception&) {
    return;
  }
  daemon::StateLock lock(s);
  try {
    store::kv_put(s.store->guarded.db, "presence:" + peer.hex(), text);
  } catch (const std::exception&) {
    // Only the copy shown while the peer is offline is older; presence comes again within a minute.
  }
}

}  // namespace zn::teamops
