#pragma once
// The running team network: its endpoint and router, and the registries every other part of the
// daemon consults: live connections (`conns`), what each teammate's machine last said about itself
// (`peers`), and the sent messages that wait for an acknowledgement (`pending`). Each registry has
// its own mutex, held only for in-memory work and never together with another one or with the
// daemon's state lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/hash.hpp"
#include "net/endpoint.hpp"
#include "net/proxy.hpp"
#include "net/wire.hpp"
#include "peer/ack.hpp"
#include "peer/host.hpp"
#include "peer/pair_choice.hpp"
#include "peer/pair_mail.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/router.hpp"
#include "rt/async_mutex.hpp"
#include "rt/bell.hpp"
#include "rt/channel.hpp"
#include "rt/notify.hpp"
#include "team/held.hpp"
#include "util/thread_safety.hpp"

namespace zn::peer {

using Clock = std::chrono::steady_clock;

// The part of a connection the registry uses: closing it, whether it ended, its paths. A stand-in
// in tests; `QuicLink` for real connections.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual void close(std::uint64_t code, std::string_view reason) = 0;
  virtual bool is_closed() const = 0;
  virtual quic::PathSnapshot paths() const { return {}; }
  // How long the peer has left unanswered what it must acknowledge (see quic::Connection).
  virtual std::chrono::nanoseconds unanswered_for() const { return {}; }
  // Frames taken for the peer that it has not acknowledged yet, written or not.
  virtual bool delivering() const { return false; }
  // Nothing is under way on it: all taken for the peer is delivered, every message sent on it is
  // answered, and no frame read from it is being handled (its answer yet to come).
  virtual bool settled() const { return !delivering(); }
  // The peer closed it as one whose ledger counts this machine out (kNotAMember).
  virtual bool turned_away() const { return false; }
};

// What a connection has under way besides its bytes: messages sent on it that the peer has not
// answered, and frames read from it whose handling has not ended.
struct UnderWay {
  std::atomic<std::uint64_t> messages_sent{0};
  std::atomic<std::uint64_t> answers_read{0};
  std::atomic<int> handling{0};
  bool idle() const { return answers_read.load() >= messages_sent.load() && handling.load() == 0; }
};

class QuicLink : public PeerLink {
 public:
  // `unsent`: the bytes of frames taken for the peer and not yet handed to the connection.
  explicit QuicLink(quic::Connection c, std::function<std::size_t()> unsent = {},
                    std::shared_ptr<const UnderWay> under_way = {})
      : conn_(std::move(c)), unsent_(std::move(unsent)), under_way_(std::move(under_way)) {}
  void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }
  bool is_closed() const override { return conn_.is_closed(); }
  quic::PathSnapshot paths() const override { return conn_.paths(); }
  std::chrono::nanoseconds unanswered_for() const override { return conn_.unanswered_for(); }
  bool delivering() const override { return (unsent_ && unsent_() > 0) || conn_.unacknowledged() > 0; }
  bool settled() const override { return !delivering() && (!under_way_ || under_way_->idle()); }
  bool turned_away() const override;
  const quic::Connection& connection() const { return conn_; }

 private:
  quic::Connection conn_;
  std::function<std::size_t()> unsent_;
  std::shared_ptr<const UnderWay> under_way_;
};

// The code a machine closes a connection with when its ledger does not count the peer in: the peer learns
// that it is out (a machine that left, that its leave was taken). `kNoLongerAMember` is the code of the
// error a frame from such a peer ends its connection with.
inline constexpr std::uint64_t kNotAMember = 403;
inline constexpr std::string_view kNoLongerAMember = "not_a_member";

// A connection whose peer has left a keep-alive or a message unanswered this long (a path cut without
// a word, a stopped process) counts as offline: sends queue at once instead of waiting for an answer
// that does not come, and the peer is dialled again. It counts as online again once the peer answers.
// A test lengthens it (TeamNetwork::silent_limit) where it does not mean to stop a machine.
inline constexpr auto kSilentLimit = std::chrono::seconds(5);

// A former member that dials in has one exchange per window; its other connections are closed at once.
inline constexpr auto kFormerWindow = std::chrono::seconds(60);
// How long a machine keeps reaching one it removed that has not shown it heard of it (ms).
inline constexpr std::int64_t kTellRemovedForMs = 86'400'000;

struct ConnEntry {
  std::shared_ptr<PeerLink> connection;
  rt::Sender<net::Wire> tx;
  Clock::time_point since;
  std::uint64_t serial = 0;
  quic::EndpointId dialer;
  // Its opening has queued the outbox: until then a send leaves its message to it (see peer/send.hpp).
  bool outbox_sent = true;
  // The peer answers on this connection: it has left nothing unanswered for `silent_limit` (the
  // network's, see kSilentLimit).
  bool answers(Clock::duration silent_limit) const { return connection->unanswered_for() < silent_limit; }
};

// The connections of a pair (this machine and one peer) that are open, and which of them is the one
// (`PairChoice`); `TeamNetwork::conns` holds the entry of the one taken.
struct PairLinks {
  PairChoice choice;
  std::map<std::uint64_t, ConnEntry> open;  // by serial
};

struct PeerEntry {
  net::Presence presence;
  std::int64_t last_seen = 0;
  // Heard during this run; in copies from snapshot_peers: connected right now.
  bool online = false;
};

// A one-shot answer slot: the ack handler fills it once, the waiting sender reads it.
struct AckSlot {
  util::Mutex mu;
  std::optional<Ack> value GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
  rt::Bell bell;
  // The connection the message went out on (set before the slot is registered): a new connection
  // does not send it again while that one may still bring its answer.
  std::weak_ptr<PeerLink> via;
  void fill(Ack a) {
    {
      util::MutexLock lock(mu);
      if (closed || value) return;
      value = std::move(a);
    }
    bell.ring();
  }
  void close() {
    {
      util::MutexLock lock(mu);
      closed = true;
    }
    bell.ring();
  }
};

struct TeamNetwork {
  quic::Endpoint endpoint;
  // The endpoint's relay map, which dials offer too: the team's relays, then `relays_before`.
  std::vector<quic::RelayUrl> relays;
  // The relays this machine last reached, when the team has moved to others since: kept until one of
  // the team's is reached, so a move to a relay this machine cannot reach does not cut it off.
  std::vector<quic::RelayUrl> relays_before;
  std::optional<net::ProxyUrl> proxy;
  std::optional<net::ProxyUrl> stack_proxy;
  net::UdpPort udp;
  std::weak_ptr<Host> store;
  quic::EndpointId own_id;
  asio::any_io_executor executor;

  // Clocks, replaced in tests: monotonic for windows, the system clock in ms for records.
  std::function<Clock::time_point()> clock = [] { return Clock::now(); };
  std::function<std::int64_t()> now_ms;

  std::atomic<std::uint64_t> next_serial{0};

  // Bytes that may wait to be written to one peer, and how long a peer may take nothing of what waits
  // before its connection is dropped (shortened in tests).
  std::size_t unsent_limit = std::size_t{8} << 20;
  Clock::duration read_stall = std::chrono::seconds(15);
  // How long a peer may leave a packet unanswered before its connection counts as offline (lengthened
  // in tests, where a starved machine answers late).
  Clock::duration silent_limit = kSilentLimit;
  // How long a ledger merged from a peer waits before it goes to the peers that have not said they
  // hold it (see spread_merged_ledger; shortened in tests).
  Clock::duration forward_delay = std::chrono::seconds(2);
  // Merged ledgers whose delayed forward has not run yet (a test waits for it to reach 0).
  std::atomic<int> forwards_waiting{0};
  // How long a dial may try before it gives up (lengthened in tests).
  Clock::duration connect_limit = std::chrono::seconds(20);
  // How often the dial loop looks again unwoken (lengthened in tests that mean a wake).
  Clock::duration dial_tick = std::chrono::seconds(2);
  // How long an exchange with a former member waits for its ledger (lengthened in tests).
  Clock::duration former_wait = std::chrono::seconds(2);
  // How long a stop waits for the frames already queued to teammates (lengthened in tests).
  Clock::duration drain_limit = std::chrono::seconds(5);
  // How long a send waits for the peer's ack before the message counts as queued (lengthened
  // in tests that mean the ack, shortened in those that mean its absence).
  Clock::duration ack_wait = std::chrono::seconds(5);
  // How long a peer may turn the drain's oldest message away before it steps aside for the mail after
  // it (see peer/pair_mail.hpp; a test's setting shortens it).
  Clock::duration step_aside = std::chrono::minutes(2);

  // How long a connection waits for its peer's first hello before it is closed (see PairChoice).
  Clock::duration hello_wait = std::chrono::seconds(5);

  // Each map below has a lock of its own, taken alone for a short section; none is held while the
  // daemon's state mutex is taken.
  util::Mutex conns_mu;
  // Per peer, the connection taken: mail and frames for the peer go over it.
  std::map<quic::EndpointId, ConnEntry> conns GUARDED_BY(conns_mu);
  std::map<quic::EndpointId, PairLinks> pairs GUARDED_BY(conns_mu);
  util::Mutex peers_mu;
  std::map<quic::EndpointId, PeerEntry> peers GUARDED_BY(peers_mu);
  // Waiters keyed by (the peer the message went to, message id): only that peer's ack answers it.
  util::Mutex pending_mu;
  std::map<std::pair<quic::EndpointId, std::string>, std::shared_ptr<AckSlot>> pending GUARDED_BY(pending_mu);
  // Held by a send from the commit of its mail for other machines until its frames are queued, and by a
  // connection's opening while it queues the outbox (taken before the state lock, never while it is
  // held): each machine's mail leaves in the order of its commits, which is the order of its (sent_at,
  // id), so the receiver takes it in the order it was sent.
  rt::AsyncMutex send_order;

  // Each peer's mail without files (see peer/pair_mail.hpp, peer/outbox.hpp): its piece, and what the
  // piece said to send that is yet to be sent, by the one caller `sending` it.
  struct PeerMail {
    // What the piece said to send, and the message a send had in hand when it did (read from the outbox
    // otherwise).
    struct ToSend {
      MailOut::Out out;
      std::optional<net::Msg> in_hand;
    };
    MailOut out;
    std::deque<ToSend> pending;
    bool sending = false;
  };
  util::Mutex mail_mu;
  std::map<quic::EndpointId, PeerMail> mail_out GUARDED_BY(mail_mu);

  util::Mutex dialing_mu;
  std::set<quic::EndpointId> dialing GUARDED_BY(dialing_mu);

  // A peer's entry while a merge of a ledger it sent runs, holding the newest ledger that arrived from
  // it meanwhile (a newer one replaces it): at most one merge per peer, and floods cost one more.
  util::Mutex merges_mu;
  std::map<quic::EndpointId, std::optional<std::pair<team::TeamState, crypto::Digest>>> merges GUARDED_BY(merges_mu);
  // When each peer's presence was last written to the store.
  std::map<quic::EndpointId, Clock::time_point> presence_written GUARDED_BY(peers_mu);

  // Ledgers by the digest of their `state` frame as this machine writes it: the one held here, the last
  // one each connected peer sent or was sent, and those being merged now. A ledger byte-identical to
  // the one held or to one being merged is neither read nor merged again, and a changed ledger is not
  // sent to a peer known to hold it: a join costs each member one merge, not one per teammate.
  util::Mutex ledgers_mu;
  std::optional<crypto::Digest> held_ledger GUARDED_BY(ledgers_mu);
  std::map<quic::EndpointId, crypto::Digest> peer_ledgers GUARDED_BY(ledgers_mu);
  std::multiset<crypto::Digest> merging_ledgers GUARDED_BY(ledgers_mu);
  // The ledger each peer announced before this machine held it. That peer has not heard that this
  // machine holds it too, and would send it here once its delay ends: it is told as soon as the merge here
  // lands. In a join, the members' announcements cross, and most arrive before the merge they announce.
  std::map<quic::EndpointId, crypto::Digest> announced_early GUARDED_BY(ledgers_mu);

  util::Mutex router_mu;
  std::optional<quic::Router> router GUARDED_BY(router_mu);
  util::Mutex listeners_mu;
  std::map<quic::EndpointId, quic::Router> invite_listeners GUARDED_BY(listeners_mu);

  rt::Bell dial_wake;
  rt::Bell push_wake;

  // The network's first seconds: the teammates that its first dial round has neither heard from (their
  // presence) nor found unreachable; none until that round starts. What reads the teammates' presence
  // or needs a connection waits for it (wait_settled).
  Clock::time_point started = Clock::now();
  util::Mutex round_mu;
  std::optional<std::set<quic::EndpointId>> first_round GUARDED_BY(round_mu);
  bool settled GUARDED_BY(round_mu) = false;
  // Rung when the first round ends and at each change of the relay links' state (watch_paths_return).
  rt::Notify settled_signal;
  // A way out came back (the relay link, a teammate reached anew): the dial loop drops its retry delays.
  std::atomic<bool> paths_returned{false};
  // Rung when the relay link comes back: a dial begun without it gives up, to be made again with it.
  rt::Notify paths_back;
  // Former members: when each last had an exchange with this machine that it began (at most one per
  // kFormerWindow, so a removed key costs little however often it dials), and the machines this one
  // removed that have shown, in a ledger they sent, that they heard of it (they are dialled no more).
  util::Mutex former_mu;
  std::map<quic::EndpointId, Clock::time_point> former_turns GUARDED_BY(former_mu);
  std::set<quic::EndpointId> former_told GUARDED_BY(former_mu);
  // Exchanges with former members done, either way (for whoever waits for one).
  std::atomic<std::uint64_t> former_exchanges{0};

  // Cycles of the dial loop so far (for whoever waits for one).
  std::atomic<std::uint64_t> dial_cycles{0};

  TeamNetwork();
};

// The lower-case hex of the first 5 bytes.
std::string short_id(const quic::EndpointId& id);

// A connection to the peer whose peer answers (see kSilentLimit).
// Starts the first dial round with the teammates it is to reach; with none it has ended.
void begin_first_round(TeamNetwork& net, std::set<quic::EndpointId> to_reach);
// The first dial round is done with `peer`: its presence came, or it was found unreachable (`why`,
// logged when the round still waited for it).
void first_round_done_with(TeamNetwork& net, const quic::EndpointId& peer, std::string_view why = {});
// The first dial round is done with each machine no longer among `teammates` (removed meanwhile).
void first_round_keep_only(TeamNetwork& net, const std::vector<quic::EndpointId>& teammates);
// The teammates the first dial round is still reaching: neither heard from nor given up on.
std::set<quic::EndpointId> first_round_waiting(TeamNetwork& net);

bool is_connected(TeamNetwork& net, const quic::EndpointId& peer);
// The connection by which `peer` is reached: the one taken when it answers, else another of the pair that
// answers (one being replaced, one the peer has taken and this machine not yet), else the one taken;
// none when the pair has none. A teammate reached by either connection reads online.
std::shared_ptr<PeerLink> reaching_link(TeamNetwork& net, const quic::EndpointId& peer);
// The peers connected now whose peers answer.
std::set<quic::EndpointId> answering_peers(TeamNetwork& net);
// Queues a copy of the frame on every connected peer's writer (an outsider gets the reduced ledger).
// A ledger, which is the one this machine holds, skips the peers known to hold it.
void broadcast(TeamNetwork& net, const net::Wire& frame);
// The digest of a frame's text when it is a `state` frame; nullopt for every other kind.
std::optional<crypto::Digest> ledger_digest(std::string_view frame_text);
crypto::Digest ledger_digest(const team::TeamState& state);
// Notes that `peer` holds the ledger of `digest`; true when this machine holds it or merges it now,
// so that it need not be read.
bool peer_holds_ledger(TeamNetwork& net, const quic::EndpointId& peer, const crypto::Digest& digest);
// Notes the ledger sent to `peer` when it connected, which this machine holds.
void note_ledger_sent(TeamNetwork& net, const quic::EndpointId& peer, const team::TeamState& state);
// Notes that `peer` said, in a hello, that it holds the ledger of `digest`.
void note_peer_ledger(TeamNetwork& net, const quic::EndpointId& peer, const crypto::Digest& digest);
// Passes on a ledger that a merge of what `from` sent changed. Every member that merged the same change
// would otherwise send the whole ledger to every other, so a join cost each member a copy per teammate.
// Instead each connected member not known to hold it hears, in a hello, which ledger this machine holds
// now, and gets the ledger itself only if it has not said it holds the same one `forward_delay` later:
// in a team whose members all reach the change's author that is nobody, while a member only this
// machine reaches still gets it. `from`, which lacks the merged result, and a machine outside the team
// (the reduced copy, so that a removed machine learns it) get it at once.
void spread_merged_ledger(const std::shared_ptr<TeamNetwork>& net, const team::TeamState& merged,
                          const quic::EndpointId& from);
net::Wire copy_wire_for_peer(const net::Wire& frame, const quic::EndpointId& recipient);
// What a machine the ledger does not count in gets of it (team::for_former_member): its own removal or
// leave and what checks it, nothing newer.
team::TeamState team_state_for_outsider(const team::TeamState& state, const quic::EndpointId& recipient);
std::map<quic::EndpointId, PeerEntry> snapshot_peers(TeamNetwork& net);
// The peers of `peers` that are members of `ledger` by its replay (team::Standing), each with its
// current member record, in key order: a record flagged active that stopped counting (its signer
// was removed first) makes no member.
struct MemberPeer {
  const team::Signed<team::Member>* member;
  const quic::EndpointId* id;
  const PeerEntry* peer;
};
// `ledger` holds a ledger; the result points into it.
std::vector<MemberPeer> member_peers(const team::HeldLedger& ledger, const std::map<quic::EndpointId, PeerEntry>& peers);
std::vector<MemberPeer> member_peers(team::HeldLedger&& ledger, const std::map<quic::EndpointId, PeerEntry>& peers) = delete;
void touch_peer_entry(TeamNetwork& net, const quic::EndpointId& peer, const std::string& name);
void spawn_peer_removal(const std::shared_ptr<TeamNetwork>& net, const quic::EndpointId& peer);
// Whether a connection `peer` began may have its exchange as a former member now (one per kFormerWindow);
// takes the turn when it may.
bool take_former_turn(TeamNetwork& net, const quic::EndpointId& peer);
asio::awaitable<void> remove_peer(std::shared_ptr<TeamNetwork> net, quic::EndpointId peer);

}  // namespace zn::peer
