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
//   be lost), and when the one taken answers again after a silence, what waited goes at once; a new
//   send joins the tail and goes only behind what is before it (it waits when that has not gone, and
//   its answer says so); a connection that cannot carry a message in its place (its writer holds too
//   much for a peer that reads slowly) is dropped, so nothing after it goes on it;
// - the receiver takes one machine's mail in its order: a message sent after one it turned away (its
//   pace, a store that failed) is turned away too until that one is taken; a message turned away for
//   itself again and again for `step_aside` steps aside on both ends, and one its sender no longer
//   offers lapses, so that nothing waits behind a message the receiver can no longer get;
// - a receiver that turns mail away is offered what it has not taken from the oldest, one message at
//   first and twice as many at a time (up to 64) as each one before is taken, the one turned away again
//   after a pause that doubles (1 s to 16 s): it takes the rest at its pace, with no storm.
// Mail with files stays out of the queue (a machine may turn files away for its quotas until its person
// reads some; they hold nothing back), as do a person's notices to their own machines.

#include <chrono>
#include <compare>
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

// Messages found to step aside, with how long they had been turned away: each end logs them once.
using StepsAside = std::vector<std::pair<std::string, std::chrono::steady_clock::duration>>;

struct MailOutLimits {
  // How long a message sent may wait for its answer before it counts as lost.
  std::chrono::steady_clock::duration ack_wait = std::chrono::seconds(5);
  // How long the drain's message may be turned away before the mail after it goes on.
  std::chrono::steady_clock::duration step_aside = std::chrono::minutes(2);
};
// The design's rules, each of which the model test takes out on its own (the earlier form in
// brackets): all are on in the daemon.
struct MailOutRules {
  // A send goes behind the mail queued before it [it went out on its own as soon as the peer answered].
  bool send_waits_behind = true;
  // The connection taken answering again after a silence sends the queue at once [only a new
  // connection's opening did, or a pass every 30 s of the mail older than 20 s].
  bool resume_on_answer = true;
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
struct MailInRules {
  // A copy already stored is answered before the rules of order and pace, and holds nothing back [it
  // met them first: a copy that came while the pace was full was recorded as turned away, and the
  // sender, which had its answer, never offered it again: its later mail waited 2 minutes].
  bool stored_first = true;
};

class MailOut {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = MailOutLimits;
  using Rules = MailOutRules;

  static constexpr auto kFirstPause = std::chrono::seconds(1);
  static constexpr auto kLongestPause = std::chrono::seconds(16);
  // The most messages the drain has under way at once.
  static constexpr std::size_t kWidestWindow = 64;
  // The earlier pass (rule `resume_on_answer` taken out): its period and the age of what it sent.
  static constexpr auto kPassEvery = std::chrono::seconds(30);
  static constexpr auto kPassAge = std::chrono::seconds(20);

  // What to do: send these messages, in this order, on connection `conn`; and the messages that stepped
  // aside (for the log), with how long they were turned away.
  struct Out {
    std::uint64_t conn = 0;
    std::vector<net::Msg> send;
    StepsAside aside;
  };

  explicit MailOut(Limits limits = {}, Rules rules = {}) : limits_(limits), rules_(rules) {}

  // `conn` is taken: `outbox` is what the store keeps for the peer now (mail without files), read
  // before this call; the queue is sent from its head.
  Out taken(std::uint64_t conn, std::vector<net::Msg> outbox, Clock::time_point now);
  // `conn` closed; when it is the one taken, nothing goes until another is taken.
  void closed(std::uint64_t conn);
  // `conn`, taken before and whose queue went on it then, is the one taken again: the queue goes on it
  // from its head.
  Out moved(std::uint64_t conn, Clock::time_point now);
  // A send committed `m` for the peer; `answering`: the connection taken answers now. `goes_now`: it is
  // sent now, after what was queued before it; else it waits for a connection that answers, or
  // (`behind`) behind earlier mail the peer turned away.
  struct Queued {
    bool goes_now = false;
    bool behind = false;
    Out out;
  };
  Queued queued(net::Msg m, Clock::time_point now, bool answering);
  // The peer's answer to message `id`.
  Out answered(const std::string& id, bool retry, Clock::time_point now);
  // The time, and whether the connection taken answers (its peer has left nothing unanswered for the
  // silent limit): called every tick and whenever a frame comes from the peer.
  Out tick(Clock::time_point now, bool answering);
  // The store no longer keeps `id` for the peer (expired, dropped).
  void dropped(const std::string& id);

  std::optional<std::uint64_t> connection() const { return conn_; }
  // Mail the peer turned away drains: what is queued now waits behind it.
  bool draining() const { return draining_; }
  std::size_t size() const { return queue_.size(); }

 private:
  struct Entry {
    net::Msg msg;
    Clock::time_point queued_at{};
    std::optional<Clock::time_point> sent;          // on this round
    std::optional<Clock::time_point> turned_since;  // first turned away by the drain's offer
    std::optional<Clock::time_point> aside_until;   // stepped aside: offered again then
  };
  void restart(Clock::time_point now);
  void note_answering(bool answering, Clock::time_point now);
  void pump(Clock::time_point now, Out& out);
  void send(Entry& e, Clock::time_point now, Out& out);
  Out out_for() const { return Out{conn_.value_or(0), {}, {}}; }

  Limits limits_;
  Rules rules_;
  std::map<MailKey, Entry> queue_;
  std::map<std::string, MailKey> ids_;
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
};

class MailIn {
 public:
  using Clock = std::chrono::steady_clock;

  using Limits = MailInLimits;
  using Rules = MailInRules;

  enum class Verdict {
    take,         // store it, then say how that went (settled)
    already,      // a copy is stored: answer it delivered
    wait_behind,  // a message before it was turned away: "retry"
    over_pace,    // over the pace: "retry"
  };

  explicit MailIn(Limits limits = {}, Rules rules = {}) : limits_(limits), rules_(rules) {}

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
  Rules rules_;
  std::map<MailKey, Held> held_;
  std::deque<Clock::time_point> arrivals_;
};

}  // namespace zn::peer
