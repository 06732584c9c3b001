#pragma once
// Reading the ledger and making it durable, for the team network and the rest of the daemon: the
// team id, membership, the machines to connect to, saving the ledger, the outbox of one peer and its
// acks, and `Remote`, the stored form of a peer's last presence.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/state/state.hpp"
#include "net/wire.hpp"
#include "quic/types.hpp"
#include "store/message.hpp"
#include "store/outbox.hpp"

namespace zn::teamops {

std::optional<std::string> team_id(daemon::Shared& s);
bool is_member(daemon::Shared& s, const quic::EndpointId& endpoint);
std::vector<quic::EndpointId> peer_endpoints(daemon::Shared& s);
// The machines this machine removed whose removal is their current record, stamped at or after `since_ms`.
std::vector<quic::EndpointId> removed_since(daemon::Shared& s, std::int64_t since_ms);
// With a ledger, writes it to kv "team"; without one, deletes that key. Refuses, writing nothing, a
// ledger over a limit.
void save_team_state(store::Guarded& guarded) REQUIRES(util::state_mutex);
// The text to save and send of a ledger; throws "ledger too large: ..." for one its teammates would refuse:
// over a limit, or too large for the frame that carries it.
std::string ledger_text(const team::TeamState& ledger);
// The text to save of a ledger this machine made, refusing with "not changed: ..." one that its
// teammates would refuse: over a limit, or too large for the frame that carries it. So a local edit
// never makes a ledger the team cannot take, and leaves memory and store as they were.
std::string shareable_ledger_text(const team::TeamState& ledger);
std::vector<store::Message> outbox_for_peer(daemon::Shared& s, const quic::EndpointId& peer);
// What the outbox keeps for `peer` without the texts (rows older than 7 days go first): the sender's
// memory holds this much of a backlog, and reads each message as it goes (outbox_message).
std::vector<store::OutboxEntry> outbox_entries_for_peer(daemon::Shared& s, const quic::EndpointId& peer);
// Message `id` queued for `peer`; none when it is no longer queued or does not read.
std::optional<store::Message> outbox_message(daemon::Shared& s, const quic::EndpointId& peer, const std::string& id);
// Deletes the outbox row of `id` meant for `peer`; counts one sent message when a row went and `count`
// is set. A failure is logged: the row goes out again.
void ack_outbox(daemon::Shared& s, const std::string& id, const quic::EndpointId& peer, bool count);

// A peer's last presence as stored under kv "presence:{hex}".
struct Remote {
  net::Presence presence;
  std::int64_t last_seen = 0;
  static Remote from_json(const json::Value& v);
};
std::string serialize_remote(const Remote& remote);
// Stores a peer's last presence (a Remote row); failures are ignored.
void store_presence(daemon::Shared& s, const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at);

// The active machines of a ledger: the bodies' endpoints of the active records of admitted machines.
std::set<quic::EndpointId> active_endpoints(const team::TeamState& state);

}  // namespace zn::teamops
