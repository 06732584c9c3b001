#pragma once
// One machine's mail to another, apart from sockets and timers: the sender's side (`MailOut`, one per
// peer) and the receiver's (`MailIn`, one per sending machine). Each is told what happens (a send, an
// answer, a connection taken, lost, silent or answering again, the time) and says what to send; the
// daemon carries the events in and the frames out (peer/connection.cpp, peer/outbox.cpp,
// mail/accept.cpp).
//
// The principle. For each sending machine and receiving machine, the mail is one queue in send order
// ((sent_at, id), the order in which the sender commits it):
// - every message is stored exactly once, in that order: the sender keeps a message until the receiver
//   answers it for good (taken or refused); the receiver stores a copy only once, and answers a copy it
//   holds as delivered before any rule of order or pace, so a copy never holds anything back;
// - the sender sends the queue in order on the one connection taken, and only while it answers: when
//   a new connection is taken it sends the queue again from its head (what went on the one before may
//   be lost), and a message stored while the drain pauses lets what waits go at once; a new
//   send joins the tail and goes only behind what is before it (it waits when that has not gone, and
//   its answer says so); what it sent on the connection and has no answer for stays within a budget
//   of bytes, the queue and mail with files alike, well under what a connection lets wait, so that
//   its own mail never gets the connection dropped and a backlog of any size goes at the receiver's
//   pace; in memory it keeps what identifies each message, reading it from the store's outbox as it
//   goes; a connection that cannot carry a message in its place (a peer that reads slowly) is
//   dropped, so nothing after it goes on it;
// - the receiver takes one machine's mail in its order: a message sent after one it turned away (its
//   pace, a store that failed) is turned away too until that one is taken; a message turned away for
//   itself again and again for `step_aside` steps aside on both ends, and one its sender no longer
//   offers lapses, so that nothing waits behind a message the receiver can no longer get;
// - a receiver that turns mail away is offered what it has not taken from the oldest, one message at
//   first and twice as many at a time (up to 64) as each one before is taken, the one turned away again
//   after a pause that doubles (1 s to 16 s): it takes the rest at its pace, with no storm.
// Mail with files stays out of the queue (a machine may turn files away for its quotas until its person
// reads some; they hold nothing back: one turned away is offered again after `kPassEvery`, and while
// they are turned away one goes at a time, so they take little of the pace), though within the budget;
// a person's notices to their own machines stay outside both.

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/wire.hpp"

namespace zn::peer {

// A message's place in its machine's order.
struct MailKey {
  std::int64_t sent_at = 0;
  std::string id;
  auto operator<=>(const MailKey&) const = default;
  bool operator==(const MailKey&) const = default;
};

inline MailKey key_of(const net::Msg& m) { return {m.sent_at, m.id}; }

// What the sender keeps in memory of a message waiting for a peer: its place, about how many bytes its
// frame takes, and whether it carries files (out of the queue). The body stays in the store's outbox.
struct MailItem {
  MailKey key;
  std::size_t bytes = 0;
  bool files = false;
};

// About the bytes of `m`'s frame: what the budget counts of a message in hand.
std::size_t frame_bytes(const net::Msg& m);
inline MailItem item_of(const net::Msg& m) { return {key_of(m), frame_bytes(m), !m.files.empty()}; }

// Messages found to step aside, with how long they had been turned away: each end logs them once.
using StepsAside = std::vector<std::pair<std::string, std::chrono::steady_clock::duration>>;

struct MailOutLimits {
  // How long a message sent may wait for its answer before it counts as lost.
  std::chrono::steady_clock::duration ack_wait = std::chrono::seconds(5);
  // How long the drain's message may be turned away before the mail after it goes on.
  std::chrono::steady_clock::duration step_aside = std::chrono::minutes(2);
  // The bytes sent on the connection taken and not answered yet: a quarter of what a connection lets
  // wait for a peer that reads slowly (8 MiB), leaving room for the opening's ledger and presence and
  // for one message larger than the rest.
  std::size_t budget = std::size_t{2} << 20;
};

// The design's rules. The daemon's pieces hold them as constants; the model test builds the same
// pieces with switches, to take each out on its own (the earlier form in brackets).
struct MailOutDesign {
  // A send goes behind the mail queued before it [it went out on its own as soon as the peer answered].
  static constexpr bool send_waits_behind = true;
  // Each tick sends what waits once the connection answers [only a new connection's opening did, or a
  // pass every 30 s of the mail older than 20 s].
  static constexpr bool pump_on_tick = true;
  // What is sent and not answered stays within the budget [the whole queue went at once].
  static constexpr bool budget = true;
  // Mail with files counts in the budget [it all went at once at the opening and at each pass].
  static constexpr bool files_in_budget = true;
  // A message stored while the drain waits out its pause lets the drain go on at once: the peer takes
  // mail again, whatever held it back (a silence the connection outlived, an answer that came after its
  // wait ran out) [the drain waited for the pause, up to 16 s; a connection answering again after a
  // silence offered the drain's messages again at once, which missed a silence shorter than the one
  // that counts and sent copies of what was still on its way].
  static constexpr bool go_on_when_stored = true;
};
struct MailInDesign {
  // A copy already stored is answered before the rules of order and pace, and holds nothing back [it
  // met them first: a copy that came while the pace was full was recorded as turned away, and the
  // sender, which had its answer, never offered it again: its later mail waited 2 minutes].
  static constexpr bool stored_first = true;
};

struct MailInLimits {
  std::chrono::steady_clock::duration step_aside = std::chrono::minutes(2);
  // A turned-away message that has not come again for this long no longer holds anything back (its
  // sender offers the oldest it keeps at least every 16 s, or dropped it).
  std::chrono::steady_clock::duration lapse = std::chrono::seconds(120);
  std::size_t kept = 2'000;
  // The pace: at most `rate` messages from one machine per `window`.
  std::size_t rate = 60;
  std::chrono::steady_clock::duration window = std::chrono::seconds(60);
};

template <typename Rules>
class BasicMailOut {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = MailOutLimits;

  static constexpr auto kFirstPause = std::chrono::seconds(1);
  static constexpr auto kLongestPause = std::chrono::seconds(16);
  // The most messages the drain has under way at once.
  static constexpr std::size_t kWidestWindow = 64;
  // A message with files the peer turned away is offered again after this; the earlier pass (rule
  // `pump_on_tick` taken out) came as often, with the mail older than kPassAge.
  static constexpr auto kPassEvery = std::chrono::seconds(30);
  static constexpr auto kPassAge = std::chrono::seconds(20);
  // A message sent on a connection that still answers and whose answer has not come for this long no
  // longer counts against the budget, and goes again (an answer lost by the peer must not wedge it).
  static constexpr auto kLostAfter = std::chrono::seconds(120);

  // What to do: read these messages from the outbox and send them, in this order, on connection
  // `conn`; and the messages that stepped aside (for the log), with how long they were turned away.
  struct Out {
    std::uint64_t conn = 0;
    std::vector<MailKey> send;
    StepsAside aside;
  };

  explicit BasicMailOut(Limits limits = {}, Rules rules = {}) : limits_(limits), rules_(rules) {}

  // `conn` is taken: `outbox` is what the store keeps for the peer now, read before this call under
  // the send order (so nothing is queued between); the queue is sent from its head, and the mail with
  // files with it.
  Out taken(std::uint64_t conn, std::vector<MailItem> outbox, Clock::time_point now);
  // `conn` closed; when it is the one taken, nothing goes until another is taken.
  void closed(std::uint64_t conn);
  // `conn`, taken before and whose queue went on it then, is the one taken again: the queue goes on it
  // from its head.
  Out moved(std::uint64_t conn, Clock::time_point now);
  // A send committed `m` for the peer; `answering`: the connection taken answers now. `goes_now`: it is
  // sent now, after what was queued before it; else it waits for a connection that answers, for room
  // in the budget, or (`behind`) behind earlier mail the peer turned away.
  struct Queued {
    bool goes_now = false;
    bool behind = false;
    Out out;
  };
  Queued queued(MailItem m, Clock::time_point now, bool answering);
  // The peer's answer to message `id`.
  Out answered(const std::string& id, bool retry, Clock::time_point now);
  // The time, and whether the connection taken answers (its peer has left nothing unanswered for the
  // silent limit): called every tick and whenever a frame comes from the peer.
  Out tick(Clock::time_point now, bool answering);
  // The store no longer keeps `id` for the peer (expired, dropped): when it was to go, it did not.
  void dropped(const std::string& id);

  std::optional<std::uint64_t> connection() const { return conn_; }
  // Mail the peer turned away drains: what is queued now waits behind it.
  bool draining() const { return draining_; }
  std::size_t size() const { return queue_.size() + loose_.size(); }
  // The bytes sent on the connection taken and not answered yet.
  std::size_t in_flight() const { return wire_bytes_; }

 private:
  struct Entry {
    std::size_t bytes = 0;
    Clock::time_point queued_at{};
    std::optional<Clock::time_point> sent;          // on this round
    std::optional<Clock::time_point> turned_since;  // first turned away by the drain's offer
    std::optional<Clock::time_point> aside_until;   // stepped aside: offered again then
    Clock::time_point due{};                        // with files: offered from then
  };
  // One message's copies sent on the connection taken and not answered yet.
  struct OnWire {
    int copies = 0;
    std::size_t bytes = 0;
    Clock::time_point last{};
  };
  void restart(Clock::time_point now);
  void note_answering(bool answering);
  bool fits(std::size_t bytes) const;
  void pump(Clock::time_point now, Out& out);
  void pump_queue(Clock::time_point now, Out& out);
  void pump_files(Clock::time_point now, Out& out);
  void send(const MailKey& key, Entry& e, Clock::time_point now, Out& out);
  void off_wire(const MailKey& key);
  void clear_wire();
  Out out_for() const { return Out{conn_.value_or(0), {}, {}}; }

  Limits limits_;
  [[no_unique_address]] Rules rules_;
  std::map<MailKey, Entry> queue_;  // without files, in order
  std::map<MailKey, Entry> loose_;  // with files, out of the order
  std::map<std::string, MailKey> ids_;
  std::map<MailKey, OnWire> wire_;
  std::size_t wire_bytes_ = 0;
  std::optional<std::uint64_t> conn_;
  bool answering_ = false;
  // The drain, after the peer turned mail away: the messages offered and not answered yet, and how many
  // may be (one after a message is turned away, twice as many after each one taken).
  bool draining_ = false;
  std::set<MailKey> flight_;
  std::size_t window_ = 1;
  Clock::duration pause_ = kFirstPause;
  Clock::time_point next_{};
  Clock::time_point last_pass_{};
  // The peer turned the last file mail answered away: one goes at a time until one is taken.
  bool files_turned_ = false;
};

template <typename Rules>
class BasicMailIn {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = MailInLimits;

  enum class Verdict {
    take,         // store it, then say how that went (settled)
    already,      // a copy is stored: answer it delivered
    wait_behind,  // a message before it was turned away: "retry"
    over_pace,    // over the pace: "retry"
  };

  explicit BasicMailIn(Limits limits = {}, Rules rules = {}) : limits_(limits), rules_(rules) {}

  // A message arrived. `ordered`: mail for a session with no files, which keeps its place in the order
  // (what is turned away holds later mail back); `waits`: it waits behind such mail (mail for a session,
  // files or not; a pop-up for a person does not); `stored`: a copy is stored here. `aside` gets the
  // messages found to step aside.
  Verdict arrived(const MailKey& key, bool ordered, bool waits, bool stored, Clock::time_point now,
                  StepsAside& aside);
  // How taking it went: `turned_away` when it could not be stored now (it holds the mail after it back).
  void settled(const MailKey& key, bool ordered, bool turned_away, Clock::time_point now, StepsAside& aside);
  // Nothing is remembered (its entry may go).
  bool empty(Clock::time_point now);

 private:
  struct Held {
    Clock::time_point last;                  // last turned away
    std::optional<Clock::time_point> first;  // first turned away for itself
    bool aside = false;                      // said in the log
  };
  bool steps_aside(const MailKey& key, Held& h, Clock::time_point now, StepsAside& aside);
  void hold(const MailKey& key, bool itself, Clock::time_point now, StepsAside& aside);
  void lapse(Clock::time_point now);

  Limits limits_;
  [[no_unique_address]] Rules rules_;
  std::map<MailKey, Held> held_;
  std::deque<Clock::time_point> arrivals_;
};

// The daemon's pieces: every rule of the design (pair_mail_impl.hpp has their code, built once in
// pair_mail.cpp).
using MailOut = BasicMailOut<MailOutDesign>;
using MailIn = BasicMailIn<MailInDesign>;
extern template class BasicMailOut<MailOutDesign>;
extern template class BasicMailIn<MailInDesign>;

}  // namespace zn::peer
