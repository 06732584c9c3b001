/*
 * Keeps the shared records of a running team network: which peers answer, which ledger each one
 * holds, whom the first dial round still waits for, and when a former member last had its turn.
 * The functions change a registry under its own mutex and send, close or wake only after letting
 * it go. A merged ledger goes through spread_merged_ledger, which sends or announces it at once,
 * then through forward_later, which sends it whole to members that have still not shown they hold
 * it. Both decide by comparing digests of the serialized ledger, so what peers send or announce
 * must be noted as it arrives.
 */
#include "peer/network.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>

#include <fmt/format.h>

#include "crypto/encoding.hpp"
#include "net/log.hpp"
#include "rt/notify.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "util/time.hpp"
#include "rt/spawn.hpp"

namespace zn::peer {

using namespace std::chrono_literals;

TeamNetwork::TeamNetwork() : now_ms([] { return util::now_ms(); }) {}

std::string short_id(const quic::EndpointId& id) { return id.short_id(); }

namespace {

// Ends the first round when nothing is left of it; true when it ended now (its waiters are then woken,
// with the lock let go).
bool settle_if_done(TeamNetwork& net) REQUIRES(net.round_mu) {
  // An absent first_round means the round has not begun, which is different from an empty one,
  // which is over. Since `settled` is never reset here, just one caller gets true and wakes the
  // waiters.
  if (net.settled || !net.first_round || !net.first_round->empty()) return false;
  net.settled = true;
  return true;
}

}  // namespace

void begin_first_round(TeamNetwork& net, std::set<quic::EndpointId> to_reach) {
  bool ended = false;
  {
    util::MutexLock lock(net.round_mu);
    // A second call changes nothing, so a round in progress keeps its own set of teammates.
    if (net.first_round) return;
    net.first_round = std::move(to_reach);
    // With nobody to reach the round ends right here; otherwise its waiters would have no later
    // event to wake them.
    ended = settle_if_done(net);
  }
  if (ended) net.settled_signal.notify_all();
}

void first_round_done_with(TeamNetwork& net, const quic::EndpointId& peer, std::string_view why) {
  bool waited = false;
  bool ended = false;
  {
    util::MutexLock lock(net.round_mu);
    if (net.settled || !net.first_round) return;
    // Only the first report about a peer finds it in the set, so a peer that is reported twice is
    // logged once at most.
    waited = net.first_round->erase(peer) > 0;
    ended = settle_if_done(net);
  }
  // Before the waiters wake: what they answer follows the line.
  if (waited && !why.empty()) net::log(fmt::format("first dial round: {} counts as offline ({})", short_id(peer), why));
  if (ended) net.settled_signal.notify_all();
}

void first_round_keep_only(TeamNetwork& net, const std::vector<quic::EndpointId>& teammates) {
  bool ended = false;
  {
    util::MutexLock lock(net.round_mu);
    if (net.settled || !net.first_round) return;
    // A machine removed from the team during the round may never be reported as reached or given
    // up on. If A and B are awaited and only A is still a teammate, B is dropped and the round
    // then waits for A alone.
    std::erase_if(*net.first_round, [&](const quic::EndpointId& peer) {
      return std::find(teammates.begin(), teammates.end(), peer) == teammates.end();
    });
    ended = settle_if_done(net);
  }
  if (ended) net.settled_signal.notify_all();
}

std::set<quic::EndpointId> first_round_waiting(TeamNetwork& net) {
  util::MutexLock lock(net.round_mu);
  if (net.settled || !net.first_round) return {};
  return *net.first_round;
}

// Looks only at the connection taken for the peer. A peer that answers solely on another
// connection of its pair is not connected by this test, though reaching_link finds it and
// snapshot_peers shows it online.
bool is_connected(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.conns_mu);
  auto it = net.conns.find(peer);
  return it != net.conns.end() && it->second.answers(net.silent_limit);
}

std::shared_ptr<PeerLink> reaching_link(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.conns_mu);
  std::shared_ptr<PeerLink> taken;
  if (auto it = net.conns.find(peer); it != net.conns.end()) {
    if (it->second.answers(net.silent_limit)) return it->second.connection;
    // The taken connection is silent, but it is kept as the fallback, so a caller may get a link
    // that does not answer and must not read a non-null result as online.
    taken = it->second.connection;
  }
  if (auto it = net.pairs.find(peer); it != net.pairs.end())
    for (const auto& [serial, entry] : it->second.open)
      if (entry.answers(net.silent_limit)) return entry.connection;
  return taken;
}

std::set<quic::EndpointId> answering_peers(TeamNetwork& net) {
  std::set<quic::EndpointId> out;
  util::MutexLock lock(net.conns_mu);
  for (const auto& [peer, entry] : net.conns)
    if (entry.answers(net.silent_limit)) out.insert(peer);
  return out;
}

bool take_former_turn(TeamNetwork& net, const quic::EndpointId& peer) {
  const Clock::time_point now = net.clock();
  util::MutexLock lock(net.former_mu);
  // Expired turns go first, so the insertion below succeeds exactly when the peer has no turn left
  // in the window. With a turn taken at 0 s, a try at 59 s fails and leaves the old time in place,
  // so refused tries do not extend the wait; at 60 s the entry is erased and a new turn begins.
  std::erase_if(net.former_turns, [&](const auto& e) { return now - e.second >= kFormerWindow; });
  return net.former_turns.try_emplace(peer, now).second;
}

bool QuicLink::turned_away() const {
  const auto why = conn_.close_reason();
  // The code counts only when the peer's application sent it; this machine closing the link with
  // the same code does not make it turned away.
  return why && why->kind == quic::CloseInfo::Kind::peer_application && why->code == kNotAMember;
}

team::TeamState team_state_for_outsider(const team::TeamState& state, const quic::EndpointId& recipient) {
  return team::for_former_member(state, recipient.bytes);
}

net::Wire copy_wire_for_peer(const net::Wire& frame, const quic::EndpointId& recipient) {
  if (const auto* s = std::get_if<net::wire::State>(&frame.kind)) {
    if (!team::is_active_member(s->state, recipient.bytes))
      return net::Wire{net::wire::State{team_state_for_outsider(s->state, recipient)}};
  }
  return frame;
}

namespace {

// Must match how serialize_wire begins a state frame, because the overload that takes a TeamState
// dereferences the optional without checking it.
constexpr std::string_view kStatePrefix = R"({"t":"state",)";

}  // namespace

std::optional<crypto::Digest> ledger_digest(std::string_view frame_text) {
  if (!frame_text.starts_with(kStatePrefix)) return std::nullopt;
  // The hash covers the whole frame text, prefix included, so two ledgers count as the same only
  // when their serialized bytes are identical.
  return crypto::sha256(crypto::Bytes(reinterpret_cast<const uint8_t*>(frame_text.data()), frame_text.size()));
}

crypto::Digest ledger_digest(const team::TeamState& state) { return *ledger_digest(net::serialize_wire(net::Wire{net::wire::State{state}})); }

bool peer_holds_ledger(TeamNetwork& net, const quic::EndpointId& peer, const crypto::Digest& digest) {
  util::MutexLock lock(net.ledgers_mu);
  // The peer's ledger is recorded even when the answer is false, so a later broadcast of that same
  // ledger skips the peer.
  net.peer_ledgers[peer] = digest;
  // A peer that sends a ledger takes this machine to hold it from then on: it is owed no announcement.
  net.announced_early.erase(peer);
  return net.held_ledger == digest || net.merging_ledgers.count(digest) > 0;
}

void note_ledger_sent(TeamNetwork& net, const quic::EndpointId& peer, const team::TeamState& state) {
  const crypto::Digest digest = ledger_digest(state);
  const bool member = team::is_active_member(state, peer.bytes);
  util::MutexLock lock(net.ledgers_mu);
  net.held_ledger = digest;
  // An outsider is not noted, since what it is given is the reduced copy, whose digest is not this
  // one.
  if (member) net.peer_ledgers[peer] = digest;
}

void note_peer_ledger(TeamNetwork& net, const quic::EndpointId& peer, const crypto::Digest& digest) {
  util::MutexLock lock(net.ledgers_mu);
  net.peer_ledgers[peer] = digest;
  if (net.held_ledger == digest)
    net.announced_early.erase(peer);
  else
    net.announced_early[peer] = digest;
}

namespace {

using Writers = std::vector<std::pair<quic::EndpointId, rt::Sender<net::Wire>>>;

// Copies the senders out, so callers can filter and send without holding conns_mu. A peer may
// disconnect in between, so the list shows one moment only.
Writers connected_writers(TeamNetwork& net) {
  Writers writers;
  util::MutexLock lock(net.conns_mu);
  writers.reserve(net.conns.size());
  for (const auto& [peer, entry] : net.conns) writers.emplace_back(peer, entry.tx);
  return writers;
}

// Of `writers`, those not known to hold the ledger of `digest`. The members among them are taken to hold
// it from now on; an outsider gets a reduced copy, which is another ledger.
Writers take_lacking(TeamNetwork& net, Writers writers, const crypto::Digest& digest, const team::AdmittedSet& members)
    REQUIRES(net.ledgers_mu) {
  Writers out;
  for (auto& w : writers) {
    auto& known = net.peer_ledgers[w.first];
    if (known == digest) continue;
    // Marking the member here, under the lock and before the frame is queued, keeps a concurrent
    // caller from choosing it again for the same ledger. An outsider stays unmarked and is chosen
    // each time.
    if (members.contains(w.first.bytes)) known = digest;
    out.push_back(std::move(w));
  }
  return out;
}

// The deferred half of spread_merged_ledger: the ledger, unless a newer one is held by now, to the
// members connected now that have not shown they hold it.
void forward_held_ledger(TeamNetwork& net, const team::TeamState& state, const crypto::Digest& digest) {
  const team::AdmittedSet members = team::active_member_endpoints(state);
  Writers writers = connected_writers(net);
  // Outsiders already got their reduced copy when the ledger was spread, and the full state must
  // not go to them.
  std::erase_if(writers, [&](const auto& w) { return !members.contains(w.first.bytes); });
  {
    util::MutexLock lock(net.ledgers_mu);
    // This ledger has been superseded during the delay; sending it now would hand out an outdated
    // state and mark the peers as holding it.
    if (net.held_ledger != digest) return;
    writers = take_lacking(net, std::move(writers), digest, members);
  }
  for (auto& [peer, tx] : writers) tx.send(net::Wire{net::wire::State{state}});
}

// Takes the state by value and the network weakly: the ledger outlives the caller's reference, and
// a pending delay does not keep a stopped network alive.
asio::awaitable<void> forward_later(std::weak_ptr<TeamNetwork> weak, Clock::duration delay, team::TeamState state,
                                    crypto::Digest digest) {
  co_await rt::sleep_for(delay);
  auto net = weak.lock();
  if (!net) co_return;
  forward_held_ledger(*net, state, digest);
  // Lowered only after the frames are queued, so whoever sees 0 knows that the forwards have run.
  --net->forwards_waiting;
}

}  // namespace

void spread_merged_ledger(const std::shared_ptr<TeamNetwork>& net, const team::TeamState& merged,
                          const quic::EndpointId& from) {
  const crypto::Digest digest = ledger_digest(merged);
  const net::Wire notice{net::wire::Hello{merged.id, net::kProtocolVersion, crypto::hex(digest)}};
  const team::AdmittedSet members = team::active_member_endpoints(merged);
  Writers writers = connected_writers(*net);
  std::vector<std::pair<rt::Sender<net::Wire>, net::Wire>> now;
  {
    util::MutexLock lock(net->ledgers_mu);
    // Set before any peer is told, so a peer that replies with the same digest is recognised as
    // holding what this machine holds.
    net->held_ledger = digest;
    for (auto& [peer, tx] : writers) {
      if (!members.contains(peer.bytes)) {
        now.emplace_back(std::move(tx), net::Wire{net::wire::State{team_state_for_outsider(merged, peer)}});
        continue;
      }
      auto& known = net->peer_ledgers[peer];
      const auto early = net->announced_early.find(peer);
      // A peer that announced digest D early has D in both peer_ledgers and announced_early. Its
      // known ledger alone would skip it, yet it has not heard that this machine now holds D, so
      // it is owed a notice.
      const bool owed = early != net->announced_early.end() && early->second == digest && peer != from;
      // The early announcement is used up whether or not it matches: if the peer announced D1 and
      // the merge gave D2, the entry goes and the peer is treated like any other that lacks D2.
      if (early != net->announced_early.end()) net->announced_early.erase(early);
      if (known == digest && !owed) continue;
      if (peer == from) {
        known = digest;
        now.emplace_back(std::move(tx), net::Wire{net::wire::State{merged}});
      } else {
        // `known` is left as it was on purpose: a notice does not deliver the ledger, and marking
        // the peer here would make the delayed forward skip a member that still lacks it.
        now.emplace_back(std::move(tx), notice);
      }
    }
  }
  for (auto& [tx, frame] : now) tx.send(std::move(frame));
  // Counted before the task starts, so the count cannot read 0 while this forward is still to run.
  ++net->forwards_waiting;
  rt::spawn_detached(net->executor, "forward_later", forward_later(net, net->forward_delay, merged, digest));
}

void broadcast(TeamNetwork& net, const net::Wire& frame) {
  // Sent after the registry's lock is released: a send may resume the writer on this thread.
  Writers writers = connected_writers(net);
  const auto* state = std::get_if<net::wire::State>(&frame.kind);
  if (!state) {
    for (auto& [peer, tx] : writers) tx.send(frame);
    return;
  }
  const crypto::Digest digest = ledger_digest(state->state);
  const team::AdmittedSet members = team::active_member_endpoints(state->state);
  {
    util::MutexLock lock(net.ledgers_mu);
    // The caller must pass the ledger this machine holds, because it becomes the reference for
    // later skips and makes a pending forward of a different one give up.
    net.held_ledger = digest;
    writers = take_lacking(net, std::move(writers), digest, members);
  }
  for (auto& [peer, tx] : writers) {
    if (members.contains(peer.bytes)) {
      tx.send(frame);
      continue;
    }
    tx.send(net::Wire{net::wire::State{team_state_for_outsider(state->state, peer)}});
  }
}

// Walks the peers in map order, which gives the key order of the result. The entries point into
// both arguments, so `peers` must outlive the result and stay unchanged just as the ledger must.
std::vector<MemberPeer> member_peers(const team::HeldLedger& ledger, const std::map<quic::EndpointId, PeerEntry>& peers) {
  std::vector<MemberPeer> out;
  for (const auto& [id, entry] : peers) {
    if (!ledger.active(id.bytes)) continue;
    if (const auto* member = team::find_member(*ledger, id.bytes)) out.push_back(MemberPeer{member, &id, &entry});
  }
  return out;
}

std::map<quic::EndpointId, PeerEntry> snapshot_peers(TeamNetwork& net) {
  std::set<quic::EndpointId> connected;
  // A connection whose peer went silent: when it was last heard.
  std::map<quic::EndpointId, std::int64_t> silent;
  const std::int64_t now = std::max<std::int64_t>(net.now_ms(), 0);
  {
    util::MutexLock lock(net.conns_mu);
    for (const auto& [peer, entry] : net.conns) {
      const auto unanswered = entry.connection->unanswered_for();
      if (unanswered < net.silent_limit)
        connected.insert(peer);
      else
        silent[peer] = now - std::chrono::duration_cast<std::chrono::milliseconds>(unanswered).count();
    }
    // A teammate reached by another connection of the pair (one replaced, one the peer has taken and
    // this machine not yet) is online all the same.
    for (const auto& [peer, pair] : net.pairs)
      for (const auto& [serial, entry] : pair.open)
        if (entry.answers(net.silent_limit)) {
          connected.insert(peer);
          silent.erase(peer);
        }
  }
  std::map<quic::EndpointId, PeerEntry> out;
  {
    util::MutexLock lock(net.peers_mu);
    // Copied after conns_mu is released, since the two locks are never held together. A connected
    // peer without an entry here does not appear in the result.
    out = net.peers;
  }
  for (auto& [peer, entry] : out) {
    entry.online = connected.count(peer) > 0;
    // The later time wins, so a stored last_seen newer than the estimate is not moved back.
    if (auto it = silent.find(peer); it != silent.end()) entry.last_seen = std::max(entry.last_seen, it->second);
  }
  return out;
}

// Makes a session name known for a peer, creating the peer's entry when there is none. An existing
// entry keeps its last_seen and online values, and a name already among its sessions or known
// names is not added twice.
void touch_peer_entry(TeamNetwork& net, const quic::EndpointId& peer, const std::string& name) {
  util::MutexLock lock(net.peers_mu);
  auto it = net.peers.find(peer);
  if (it == net.peers.end()) {
    PeerEntry e;
    e.last_seen = std::max<std::int64_t>(net.now_ms(), 0);
    e.online = true;
    it = net.peers.emplace(peer, std::move(e)).first;
  }
  net::Presence& p = it->second.presence;
  for (const auto& s : p.sessions)
    if (s.name == name) return;
  for (const auto& k : p.known)
    if (k == name) return;
  p.known.push_back(name);
}

asio::awaitable<void> remove_peer(std::shared_ptr<TeamNetwork> net, quic::EndpointId peer) {
  // Frames already queued for the peer can still go out during this wait; closing at once could
  // cut them off.
  co_await rt::sleep_for(2s);
  // Invited back meanwhile: the connection it is on now is a member's (the state lock is taken here,
  // before any of the network's).
  if (auto host = net->store.lock(); host && host->is_member(peer)) co_return;
  // The links are gathered under the lock and closed after it. Holding shared pointers keeps them
  // alive once their registry entries are erased.
  std::vector<std::shared_ptr<PeerLink>> gone;
  {
    util::MutexLock lock(net->conns_mu);
    if (auto it = net->conns.find(peer); it != net->conns.end()) {
      gone.push_back(it->second.connection);
      net->conns.erase(it);
    }
    if (auto it = net->pairs.find(peer); it != net->pairs.end()) {
      for (const auto& [serial, entry] : it->second.open) gone.push_back(entry.connection);
      net->pairs.erase(it);
    }
  }
  // The code tells the peer's side that it is out of the team: its link then reports turned_away.
  for (auto& link : gone) link->close(kNotAMember, "removed from the team");
}

void spawn_peer_removal(const std::shared_ptr<TeamNetwork>& net, const quic::EndpointId& peer) {
  rt::spawn_detached(net->executor, "remove_peer", remove_peer(net, peer));
}

}  // namespace zn::peer
