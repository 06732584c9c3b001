#pragma once
// What the running team network needs of the daemon it runs in. The network holds the host weakly
// (it never keeps a stopped daemon alive) and reaches the ledger, the store and the mail side only
// through these calls, so the connection code needs no daemon library and tests drive it with a fake.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/wire.hpp"
#include "peer/ack.hpp"
#include "peer/pair_mail.hpp"
#include "quic/connection.hpp"
#include "quic/types.hpp"
#include "team/records.hpp"

namespace zn::peer {

struct TeamNetwork;

// What a received ledger did here (the locked part of a merge).
struct MergeOutcome {
  enum class Kind { no_team, failed, unchanged, changed };
  Kind kind = Kind::no_team;
  std::string error;                      // failed: the merge's error with its causes
  std::optional<team::TeamState> merged;  // changed: a copy of the ledger now in force
  bool still_in = true;                   // changed: this machine is still an active member
  bool leaving = false;                   // changed, not still in: this machine's `leave` finishes the job
  bool relay_changed = false;             // changed: the meta relay differs
  std::vector<quic::EndpointId> gone;     // changed: machines active before and not after
};

class Host {
 public:
  virtual ~Host() = default;

  virtual quic::EndpointId own_id() const = 0;
  // The team id, or none outside a team.
  virtual std::optional<std::string> team_id() = 0;
  virtual std::optional<team::TeamState> team_snapshot() = 0;
  // An active, admitted member of this machine's team.
  virtual bool is_member(const quic::EndpointId& peer) = 0;
  // The other active, admitted machines of the team.
  virtual std::vector<quic::EndpointId> peer_endpoints() = 0;
  // The machines whose current record is this machine's removal of them, stamped at or after `since_ms`:
  // kept reaching until they have heard of it (two that removed each other while apart must meet).
  virtual std::vector<quic::EndpointId> removed_since(std::int64_t since_ms) {
    (void)since_ms;
    return {};
  }
  // What is queued for the peer, oldest first, without the messages themselves (rows older than 7 days
  // go first): a backlog costs memory only as it goes.
  virtual std::vector<MailItem> outbox_items(const quic::EndpointId& peer) = 0;
  // Message `id` queued for the peer, read as it goes; none once it is no longer queued.
  virtual std::optional<net::Msg> outbox_message(const quic::EndpointId& peer, const std::string& id) = 0;
  virtual asio::awaitable<net::Presence> build_presence() = 0;

  // Merges a received ledger under the state lock, saving it when it changed and this machine is
  // still in; a failed save leaves the ledger in memory as it was and reports `failed`.
  virtual MergeOutcome merge_state(team::TeamState received) = 0;
  // This machine was removed: no ledger, no "team" row, auto_join_off = "removed", no stored presence.
  // Whether the removal is saved: when it is not, the host keeps it in memory and restarts only once it
  // has saved it, since a restart before would bring the team back.
  virtual bool forget_team() = 0;
  // Stores a peer's last presence (a Remote row); failures are ignored.
  virtual void store_presence(const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) = 0;
  // Deletes the outbox row of `id` meant for `peer`; counts one sent message when a row went and
  // `count` is set. Failures are ignored.
  virtual void ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) = 0;
  // The mail side's answer to a peer's message. Throws an error with the code `kRefusedCode` when it
  // refuses the message outright; any other error it throws means the message was not taken now.
  virtual Ack accept_from_peer(const quic::EndpointId& peer, net::Msg msg) = 0;
  // The join server for one connection on the join protocol.
  virtual asio::awaitable<void> serve_join(quic::Connection conn, std::shared_ptr<TeamNetwork> network,
                                           quic::EndpointId peer, std::optional<quic::EndpointId> listener) = 0;
  // The team network running now (daemon::read_network), which may be a newer one than the caller's.
  virtual std::shared_ptr<TeamNetwork> running_network() = 0;
  // Under the network start lock: starts a new team network in place of `expected` when that is
  // still the running one (the relay watch found another way to the relays).
  virtual asio::awaitable<void> restart_network(std::shared_ptr<TeamNetwork> expected) = 0;
  // Restarts the daemon (a new relay, removal from the team).
  virtual void exit_soon() = 0;
  // The endpoint reached one of the team's relays: should the team move to a relay this machine cannot
  // reach, these are the relays it keeps working through meanwhile.
  virtual void note_relays_reached(const std::vector<quic::RelayUrl>& relays) = 0;
};

}  // namespace zn::peer
