// Which connection of a pair is the one: the choice on its own, and a model of two machines that runs
// random orders of dials, accepts, closes, timeouts, outages and restarts from one seeded generator and
// checks that once the faults stop both ends hold the same one connection, which answers; that an end
// moves its mail to another connection only for a cause, and once the faults stop no more often than
// the crossing of the pair's dials asks; and how pairs of one end of each version fare.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "peer/pair_choice.hpp"

namespace zn::peer {
namespace {

using namespace std::chrono_literals;
using Clock = PairChoice::Clock;
using Do = PairChoice::Do;
using Actions = PairChoice::Actions;

const Clock::time_point t0{};

TEST(PairChoice, TheLowerEndTakesTheConnectionWhoseHelloCameLastAndClosesTheOthers) {
  PairChoice low(true, {});
  EXPECT_TRUE(low.opened(1, false, t0).empty()) << "on one it accepted, its hello says it takes it";
  EXPECT_EQ(low.opened(2, true, t0), (Actions{{Do::send_hello, 2}})) << "its dial's first frame";
  EXPECT_TRUE(low.opened(3, false, t0).empty());
  EXPECT_EQ(low.current(), std::nullopt) << "nothing is taken before the higher end says it holds it";
  EXPECT_EQ(low.hello_received(1), (Actions{{Do::send_hello, 1}, {Do::take, 1}, {Do::send_opening, 1}}));
  EXPECT_EQ(low.hello_received(2), (Actions{{Do::take, 2}, {Do::send_opening, 2}, {Do::close_replaced, 1}}));
  EXPECT_TRUE(low.hello_received(2).empty()) << "a later hello announces a ledger";
  EXPECT_TRUE(low.hello_received(1).empty()) << "a connection it closes is not taken again";
  EXPECT_TRUE(low.closed(1).empty());
  EXPECT_EQ(low.current(), 2u);
  EXPECT_TRUE(low.closed(2).empty()) << "3, which the higher end has not said it holds, is not taken";
  EXPECT_EQ(low.current(), std::nullopt);
  EXPECT_EQ(low.hello_received(3), (Actions{{Do::send_hello, 3}, {Do::take, 3}, {Do::send_opening, 3}}));
}

TEST(PairChoice, TheHigherEndFollowsTheLowerEndsHellosAndFallsBackWhenTheyCameOutOfOrder) {
  PairChoice high(false, {});
  EXPECT_EQ(high.opened(1, true, t0), (Actions{{Do::send_hello, 1}}));
  EXPECT_EQ(high.opened(2, false, t0), (Actions{{Do::send_hello, 2}}));
  EXPECT_EQ(high.current(), std::nullopt) << "nothing is taken before the lower end says it holds it";
  EXPECT_EQ(high.hello_received(2), (Actions{{Do::take, 2}, {Do::send_opening, 2}}));
  EXPECT_EQ(high.hello_received(1), (Actions{{Do::take, 1}, {Do::send_opening, 1}})) << "it closes nothing";
  // The lower end took 2 last (its hellos crossed): it closes 1, and 2 is the one again.
  EXPECT_EQ(high.closed(1), (Actions{{Do::take, 2}}));
  EXPECT_EQ(high.current(), 2u);
}

TEST(PairChoice, AConnectionWhoseHelloDoesNotComeIsClosedAndOnlyItsOwnDialHoldsDialsBack) {
  for (bool lower : {true, false}) {
    for (bool dialed : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (lower ? "lower" : "higher") << (dialed ? ", dialled" : ", accepted"));
      PairChoice end(lower, {.hello_wait = 5s});
      end.opened(1, dialed, t0 + 1s);
      EXPECT_EQ(end.waiting(t0 + 5999ms), dialed);
      EXPECT_EQ(end.next_poll(), t0 + 6s);
      EXPECT_TRUE(end.poll(t0 + 5999ms).empty());
      EXPECT_EQ(end.poll(t0 + 6s), (Actions{{Do::close_unheld, 1}}));
      EXPECT_FALSE(end.waiting(t0 + 6s));
      EXPECT_TRUE(end.poll(t0 + 7s).empty());
      EXPECT_EQ(end.next_poll(), std::nullopt);
      EXPECT_TRUE(end.hello_received(1).empty()) << "a hello on a connection it closes";
      EXPECT_EQ(end.current(), std::nullopt);
    }
  }
}

// ---- The model ----

// One end's rule as the model drives it.
class Rule {
 public:
  virtual ~Rule() = default;
  virtual Actions opened(std::uint64_t conn, bool dialed, Clock::time_point now) = 0;
  virtual Actions hello_received(std::uint64_t conn) = 0;
  virtual Actions closed(std::uint64_t conn) = 0;
  virtual Actions poll(Clock::time_point now) = 0;
  virtual std::optional<std::uint64_t> current() const = 0;
  virtual bool waiting(Clock::time_point now) const = 0;
};

class ChoiceRule : public Rule {
 public:
  explicit ChoiceRule(bool lower) : choice_(lower, {}) {}
  Actions opened(std::uint64_t conn, bool dialed, Clock::time_point now) override {
    return choice_.opened(conn, dialed, now);
  }
  Actions hello_received(std::uint64_t conn) override { return choice_.hello_received(conn); }
  Actions closed(std::uint64_t conn) override { return choice_.closed(conn); }
  Actions poll(Clock::time_point now) override { return choice_.poll(now); }
  std::optional<std::uint64_t> current() const override { return choice_.current(); }
  bool waiting(Clock::time_point now) const override { return choice_.waiting(now); }

 private:
  PairChoice choice_;
};

// The rule of the older version, as its peers still run it: every connection is registered as it
// opens, replacing the one held, unless it is the higher end's and the one held is the lower end's and
// younger than 5 s, when it gives way; the hello goes only on a registered one.
class OlderRule : public Rule {
 public:
  explicit OlderRule(bool lower) : lower_(lower) {}
  Actions opened(std::uint64_t conn, bool dialed, Clock::time_point now) override {
    const bool dialed_by_low = dialed == lower_;
    if (current_) {
      const Entry& old = open_.at(*current_);
      if (now - old.since < 5s && !dialed_by_low && old.by_low) return {{Do::close_unheld, conn}};
    }
    Actions out{{Do::send_hello, conn}, {Do::take, conn}, {Do::send_opening, conn}};
    if (current_) out.push_back({Do::close_replaced, *current_});
    open_[conn] = Entry{now, dialed_by_low};
    current_ = conn;
    return out;
  }
  Actions hello_received(std::uint64_t) override { return {}; }
  Actions closed(std::uint64_t conn) override {
    open_.erase(conn);
    if (current_ == conn) current_.reset();
    return {};
  }
  Actions poll(Clock::time_point) override { return {}; }
  std::optional<std::uint64_t> current() const override { return current_; }
  bool waiting(Clock::time_point) const override { return false; }

 private:
  struct Entry {
    Clock::time_point since;
    bool by_low;
  };
  bool lower_;
  std::map<std::uint64_t, Entry> open_;
  std::optional<std::uint64_t> current_;
};

enum class Kind { choice, older };

// Two machines, 0 the lower id and 1 the higher, and the paths between them. Times in ms.
class World {
 public:
  static constexpr std::int64_t kSilent = 5'000;     // unanswered this long: the peer counts as gone
  static constexpr std::int64_t kIdle = 30'000;      // unheard this long: the transport closes it
  static constexpr std::int64_t kHandshake = 10'000; // a dial gives up
  static constexpr std::int64_t kTick = 2'000;       // the dial loop
  static constexpr std::int64_t kKeepAlive = 15'000; // an idle connection's keep-alive
  static constexpr std::int64_t kMail = 1'000;       // each end sends mail on the connection it holds
  static constexpr std::int64_t kResend = 1'000;     // a frame not acknowledged goes again
  // From the moment the faults stop: by then both must hold the same one, and from then on.
  static constexpr std::int64_t kSettle = 20'000;
  // How often each end may change its connection on its peer's word once the faults stop (see changed).
  static constexpr int kChanges = 2;

  World(std::uint64_t seed, Kind low, Kind high)
      : rng_(seed), kinds_{low, high}, bound_changes_(low == Kind::choice && high == Kind::choice) {
    // Sometimes the paths carry one machine's dials no further than their handshake, faults or not (as
    // seen after outages): the other machine's dials must bring the pair together.
    if (draw(0, 2) == 0) half_open_ = static_cast<int>(draw(0, 1));
    for (int e = 0; e < 2; ++e) start(e);
  }

  // Runs faults for a while, then none; empty when the invariant held, else what failed.
  std::string run() {
    const std::int64_t faults_end = draw(10'000, 90'000);
    for (std::int64_t t = draw(0, 3'000); t < faults_end; t += draw(500, 12'000)) {
      const int kind = static_cast<int>(draw(0, 9));
      at(t, [this, kind] { fault(kind); });
    }
    at(faults_end, [this] {
      calm_ = true;
      calm_at_ = now_;
      note(-1, "the faults stop");
      heal();
      for (int e = 0; e < 2; ++e)
        if (!ends_[e].up) come_up(e);
    });
    const std::int64_t end = faults_end + 120'000;
    for (std::int64_t t = faults_end + kSettle; t < end; t += 1'000)
      at(t, [this, t, faults_end] {
        if (failure_.empty()) failure_ = check(t - faults_end);
      });
    while (!queue_.empty() && queue_.top().t <= end && failure_.empty()) {
      auto ev = queue_.top();
      queue_.pop();
      now_ = ev.t;
      ev.fn();
    }
    if (failure_.empty()) {
      for (int e = 0; e < 2; ++e)
        if (ends_[e].open.size() != 1)
          return fmt("machine " + std::to_string(e) + " still has " + std::to_string(ends_[e].open.size()) +
                     " connections open at the end");
    }
    return failure_;
  }

 private:
  // What an end's rule was told when it acted.
  enum class Cause { opened, first_hello, later_hello, closed, timer };
  struct Event {
    std::int64_t t;
    std::uint64_t seq;
    std::function<void()> fn;
    bool operator<(const Event& o) const { return t != o.t ? t > o.t : seq > o.seq; }
  };
  struct Side {
    std::int64_t heard = 0;
    std::optional<std::int64_t> unanswered_since;
    std::int64_t last_sent = 0;  // the oldest packet sent that the peer has not acknowledged
    bool hello_sent = false;
  };
  struct End {
    bool up = true;
    std::uint64_t epoch = 0;
    std::unique_ptr<Rule> rule;
    std::map<std::uint64_t, Side> open;  // connections open at this end
    std::set<std::uint64_t> handshaken;  // accepted by the transport, its stream not yet opened
    std::optional<std::uint64_t> dialing;
    std::int64_t next_dial = 0;
    std::int64_t delay = 2'000;
  };

  std::int64_t draw(std::int64_t lo, std::int64_t hi) { return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng_); }
  Clock::time_point clock() const { return t0 + std::chrono::milliseconds(now_); }
  void at(std::int64_t t, std::function<void()> fn) { queue_.push(Event{t, seq_++, std::move(fn)}); }
  std::string fmt(std::string what) const { return "at " + std::to_string(now_) + " ms: " + what; }
  // With ZN_PAIR_TRACE set, what each end did, for a seed replayed.
  void note(int e, const std::string& what) const {
    if (trace_) std::printf("%8lld %s%s\n", static_cast<long long>(now_), e < 0 ? "" : e == 0 ? "lower: " : "higher: ", what.c_str());
  }

  void start(int e) {
    End& end = ends_[e];
    end.up = true;
    ++end.epoch;
    end.rule = kinds_[e] == Kind::choice ? std::unique_ptr<Rule>(std::make_unique<ChoiceRule>(e == 0))
                                         : std::make_unique<OlderRule>(e == 0);
    end.open.clear();
    end.handshaken.clear();
    end.dialing.reset();
    end.next_dial = now_;
    end.delay = 2'000;
    loop(e, end.epoch, draw(0, 500));
    announce(e, end.epoch);
  }

  // Now and then a ledger changes and its hello announces it on the connection held (only the first hello
  // on a connection says the peer holds it).
  void announce(int e, std::uint64_t epoch) {
    at(now_ + draw(1'000, 20'000), [this, e, epoch] {
      if (ends_[e].epoch != epoch) return;
      if (const auto cur = ends_[e].rule->current(); cur && ends_[e].open.count(*cur))
        say_hello(e, *cur, Cause::later_hello);
      announce(e, epoch);
    });
  }
  void come_up(int e) { start(e); }

  void fault(int kind) {
    if (calm_) return;
    switch (kind) {
      case 0: case 1: case 2:  // every path cut, both ways
        cut_[0] = cut_[1] = true;
        at(now_ + draw(1'000, 40'000), [this] { heal(); });
        break;
      case 3: case 4: {  // one way only
        const int dir = static_cast<int>(draw(0, 1));
        cut_[dir] = true;
        at(now_ + draw(1'000, 40'000), [this] { heal(); });
        break;
      }
      case 5: case 6: {  // a machine killed and started again
        const int e = static_cast<int>(draw(0, 1));
        if (!ends_[e].up) break;
        ends_[e].up = false;
        ends_[e].open.clear();
        ends_[e].handshaken.clear();
        ends_[e].dialing.reset();
        ++ends_[e].epoch;
        at(now_ + draw(300, 8'000), [this, e] {
          if (!ends_[e].up) come_up(e);
        });
        break;
      }
      default: {  // a dial out of turn (a silence seen early, a relay that came back)
        const int e = static_cast<int>(draw(0, 1));
        if (ends_[e].up && !ends_[e].dialing) dial(e);
        break;
      }
    }
  }

  // The paths come back: the relay's return lets both ends dial at once.
  void heal() {
    if (!cut_[0] && !cut_[1]) return;
    cut_[0] = cut_[1] = false;
    for (int e = 0; e < 2; ++e) {
      ends_[e].next_dial = now_;
      ends_[e].delay = 2'000;
      ends_[e].dialing.reset();  // a dial begun without the relay gives way
      const auto epoch = ends_[e].epoch;
      at(now_ + draw(0, 300), [this, e, epoch] { tick(e, epoch); });
    }
  }

  // A packet from `from` on `conn`: lost on a cut path, else it arrives in order after a delay.
  void send(int from, std::uint64_t conn, std::function<void(int to)> arrive) {
    if (cut_[from] || (broken_.count(conn) && from == half_open_)) return;
    const int to = 1 - from;
    auto& last = fifo_[{conn, from}];
    last = std::max(last, now_ + draw(5, 400));
    at(last, [this, to, from, arrive = std::move(arrive)] {
      if (!ends_[to].up || cut_[from]) return;
      arrive(to);
    });
  }

  bool answering(int e, std::uint64_t conn) const {
    auto it = ends_[e].open.find(conn);
    return it != ends_[e].open.end() &&
           (!it->second.unanswered_since || now_ - *it->second.unanswered_since < kSilent);
  }

  void loop(int e, std::uint64_t epoch, std::int64_t after) {
    at(now_ + after, [this, e, epoch] {
      if (ends_[e].epoch != epoch) return;
      tick(e, epoch);
      loop(e, epoch, kTick);
    });
  }

  void tick(int e, std::uint64_t epoch) {
    End& end = ends_[e];
    if (!end.up || end.epoch != epoch) return;
    apply(e, end.rule->poll(clock()), Cause::timer);
    const auto cur = end.rule->current();
    if (cur && answering(e, *cur)) {
      end.delay = 2'000;
      end.next_dial = now_;
      return;
    }
    if (end.dialing || end.rule->waiting(clock()) || now_ < end.next_dial) return;
    end.next_dial = now_ + end.delay;
    end.delay = std::min<std::int64_t>(end.delay * 2, 60'000);
    dial(e);
  }

  void dial(int e) {
    const std::uint64_t conn = ++conns_;
    note(e, "dials " + std::to_string(conn));
    dialed_at_[conn] = now_;
    const auto epoch = ends_[e].epoch;
    ends_[e].dialing = conn;
    at(now_ + kHandshake, [this, e, epoch, conn] {
      if (ends_[e].epoch == epoch && ends_[e].dialing == conn) ends_[e].dialing.reset();
    });
    send(e, conn, [this, e, epoch, conn](int acceptor) {
      const auto accepting = ends_[acceptor].epoch;
      send(acceptor, conn, [this, e, epoch, conn, acceptor, accepting](int) {
        if (ends_[e].epoch != epoch || ends_[e].dialing != conn) return;
        ends_[e].dialing.reset();
        // The handshake's last packet goes before anything the dialer sends on the connection; the
        // acceptor's side opens with the stream, on the dialer's first frame (see heard).
        send(e, conn, [this, conn, acceptor, accepting](int) {
          if (ends_[acceptor].epoch == accepting) ends_[acceptor].handshaken.insert(conn);
        });
        if (e == half_open_) broken_.insert(conn);
        open(e, conn);
      });
    });
  }

  void open(int e, std::uint64_t conn) {
    note(e, "opens " + std::to_string(conn));
    ends_[e].open[conn] = Side{now_, std::nullopt, now_};
    apply(e, ends_[e].rule->opened(conn, dialer_.try_emplace(conn, e).first->second == e, clock()), Cause::opened);
    ping(e, ends_[e].epoch, conn);
  }

  // The transport's own upkeep: a keep-alive when idle, an idle close, and mail on the connection held.
  void ping(int e, std::uint64_t epoch, std::uint64_t conn) {
    at(now_ + kMail, [this, e, epoch, conn] {
      End& end = ends_[e];
      if (end.epoch != epoch || !end.open.count(conn)) return;
      Side& side = end.open[conn];
      if (now_ - side.heard >= kIdle) {  // the transport gives up without a word
        close(e, conn, false);
        return;
      }
      if (end.rule->current() == conn || now_ - side.last_sent >= kKeepAlive) elicit(e, conn);
      ping(e, epoch, conn);
    });
  }

  // A packet the peer acknowledges (mail, a keep-alive).
  void elicit(int from, std::uint64_t conn) {
    sent(from, conn);
    send(from, conn, [this, conn](int to) {
      if (heard(to, conn, false)) acknowledge(to, conn);
    });
  }
  void sent(int from, std::uint64_t conn) {
    Side& side = ends_[from].open[conn];
    side.last_sent = now_;
    if (!side.unanswered_since) side.unanswered_since = now_;
  }
  void acknowledge(int to, std::uint64_t conn) {
    send(to, conn, [this, conn](int back) {
      if (auto it = ends_[back].open.find(conn); it != ends_[back].open.end()) {
        it->second.heard = now_;
        it->second.unanswered_since.reset();
      }
    });
  }

  // A hello on the connection's stream, whose frames arrive once each and in order: the transport sends
  // one again until it arrives, while the connection lasts at its sender.
  void say_hello(int from, std::uint64_t conn, Cause cause) {
    sent(from, conn);
    transmit(from, ends_[from].epoch, conn, streams_[{conn, from}].sent++, cause);
  }
  void transmit(int from, std::uint64_t epoch, std::uint64_t conn, std::uint64_t n, Cause cause) {
    send(from, conn, [this, from, conn, n, cause](int to) {
      if (!heard(to, conn, true)) return;
      acknowledge(to, conn);
      Stream& stream = streams_[{conn, from}];
      if (n < stream.next || !stream.early.insert({n, cause}).second) return;  // a copy
      for (auto it = stream.early.begin(); it != stream.early.end() && it->first == stream.next;
           it = stream.early.erase(it), ++stream.next)
        if (ends_[to].open.count(conn)) apply(to, ends_[to].rule->hello_received(conn), it->second);
    });
    at(now_ + kResend, [this, from, epoch, conn, n, cause] {
      const Stream& stream = streams_[{conn, from}];
      if (ends_[from].epoch == epoch && ends_[from].open.count(conn) && n >= stream.next && !stream.early.count(n))
        transmit(from, epoch, conn, n, cause);
    });
  }

  // A packet on `conn` reached `e`: a connection it no longer has answers with a close. The first frame
  // on one it accepted opens its stream, and the connection with it.
  bool heard(int e, std::uint64_t conn, bool frame) {
    auto it = ends_[e].open.find(conn);
    if (it == ends_[e].open.end() && ends_[e].handshaken.count(conn)) {
      if (!frame) return true;
      ends_[e].handshaken.erase(conn);
      open(e, conn);
      it = ends_[e].open.find(conn);
    }
    if (it == ends_[e].open.end()) {
      // A reset, or the close repeated; either may not come (a reset of a restarted process does not
      // check out, and a closed connection answers less and less).
      if (draw(0, 1)) send(e, conn, [this, conn](int to) { close(to, conn, false); });
      return false;
    }
    it->second.heard = now_;
    return true;
  }

  void close(int e, std::uint64_t conn, bool tell) {
    End& end = ends_[e];
    end.handshaken.erase(conn);
    if (!end.open.erase(conn)) return;
    note(e, "closes " + std::to_string(conn) + (tell ? "" : ", told"));
    if (tell) send(e, conn, [this, conn](int to) { close(to, conn, false); });
    apply(e, end.rule->closed(conn), Cause::closed);
  }

  void apply(int e, const Actions& actions, Cause cause) {
    for (const auto& a : actions) {
      switch (a.what) {
        case Do::send_hello:
          say_hello(e, a.conn, Cause::first_hello);
          break;
        case Do::take:
          changed(e, a.conn, cause);
          break;
        case Do::send_opening:
          break;
        case Do::close_replaced: {  // once what is under way on it is answered
          const auto epoch = ends_[e].epoch;
          at(now_ + draw(0, 2'000), [this, e, epoch, conn = a.conn] {
            if (ends_[e].epoch == epoch) close(e, conn, true);
          });
          break;
        }
        case Do::close_unheld:
          close(e, a.conn, true);
          break;
      }
    }
  }

  // A take moves an end's mail to another connection, for one of two causes only: its peer says it holds
  // that one (its first hello there; the older rule: the connection registered as it opened), or the one
  // held closed. Once the faults stop, each end dials at most once but for a dial its paths did not carry,
  // so the pair's dials cross at worst once: each end moves on its peer's word at most twice.
  void changed(int e, std::uint64_t conn, Cause cause) {
    note(e, "takes " + std::to_string(conn));
    if (!failure_.empty()) return;
    const std::string who = "machine " + std::to_string(e);
    if (cause == Cause::later_hello || cause == Cause::timer) {
      failure_ = fmt(who + " moved its mail to connection " + std::to_string(conn) +
                     (cause == Cause::timer ? " on a timer" : " on a hello that only announced a ledger"));
      return;
    }
    if (calm_ && cause != Cause::closed && bound_changes_ && dialed_at_.at(conn) >= calm_at_ && ++changes_[e] > kChanges)
      failure_ = fmt(who + " changed its connection " + std::to_string(changes_[e]) +
                     " times to one dialled since the faults stopped");
  }

  std::string check(std::int64_t since_calm) {
    const auto c0 = ends_[0].rule->current(), c1 = ends_[1].rule->current();
    const std::string when = std::to_string(since_calm) + " ms after the faults stopped";
    if (!c0 || !c1) return fmt((c0 ? "machine 1" : "machine 0") + std::string(" holds no connection ") + when);
    if (*c0 != *c1)
      return fmt("the machines hold different connections (" + std::to_string(*c0) + ", " + std::to_string(*c1) +
                 ") " + when);
    if (!answering(0, *c0) || !answering(1, *c1)) return fmt("the connection held does not answer " + when);
    return {};
  }

  std::mt19937_64 rng_;
  Kind kinds_[2];
  End ends_[2];
  bool cut_[2] = {false, false};  // the packets from machine i are lost
  bool calm_ = false;
  std::int64_t calm_at_ = 0;
  std::int64_t now_ = 0;
  std::uint64_t seq_ = 0, conns_ = 0;
  std::priority_queue<Event> queue_;
  std::map<std::pair<std::uint64_t, int>, std::int64_t> fifo_;
  struct Stream {
    std::uint64_t sent = 0, next = 0;  // its frames numbered by the sender; the one the receiver reads next
    std::map<std::uint64_t, Cause> early;  // arrived ahead of one lost
  };
  std::map<std::pair<std::uint64_t, int>, Stream> streams_;
  std::map<std::uint64_t, int> dialer_;
  std::map<std::uint64_t, std::int64_t> dialed_at_;
  std::optional<int> half_open_;
  std::set<std::uint64_t> broken_;
  std::string failure_;
  int changes_[2] = {0, 0};  // since the faults stopped, on the peer's word
  bool bound_changes_;
  bool trace_ = std::getenv("ZN_PAIR_TRACE") != nullptr;
};

// The seeds a run draws: ZN_PAIR_SEED sets the first (a failure's seed again, with ZN_PAIR_SEEDS=1),
// else `first` or the machine's random source does; ZN_PAIR_SEEDS sets how many (a longer run by hand).
struct Seeds {
  std::uint64_t first, count;
};
Seeds seeds(std::uint64_t count, std::optional<std::uint64_t> first = std::nullopt) {
  const char* from = std::getenv("ZN_PAIR_SEED");
  const char* runs = std::getenv("ZN_PAIR_SEEDS");
  return {from ? std::strtoull(from, nullptr, 10) : first ? *first : std::random_device{}(),
          runs ? std::strtoull(runs, nullptr, 10) : count};
}

// Runs the pair on `count` seeds; a failure names its seed and how to replay it.
void run_seeds(Kind low, Kind high, std::uint64_t count) {
  const Seeds s = seeds(count);
  int failures = 0;
  for (std::uint64_t i = 0; i < s.count && failures < 3; ++i) {
    const std::uint64_t seed = s.first + i;
    if (const std::string failure = World(seed, low, high).run(); !failure.empty()) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " (ZN_PAIR_SEED=" << seed << " ZN_PAIR_SEEDS=1 replays it): " << failure;
    }
  }
}

TEST(PairModel, AfterAnyFaultsBothEndsSettleOnTheSameOneConnection) { run_seeds(Kind::choice, Kind::choice, 1'000); }

// Seeds on which the older rule left the pair apart after the faults stopped (one end's dials carried
// no further than their handshake, and the other's given way to the first one's young dials).
TEST(PairModel, TheRunsThatKeptTheOlderRuleApartSettle) {
  for (std::uint64_t seed : {1, 43, 55}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    EXPECT_NE(World(seed, Kind::older, Kind::older).run(), "");
    EXPECT_EQ(World(seed, Kind::choice, Kind::choice).run(), "");
  }
}

// One end of each version. An upgraded lower end chooses as before and the older higher end's hellos read
// the same way: the pair settles.
TEST(PairModel, AnUpgradedLowerEndSettlesWithAnOlderHigherEnd) { run_seeds(Kind::choice, Kind::older, 300); }

// An older lower end still replaces the connection it holds with each of its own dials and turns away the
// higher end's while its own is younger than 5 s, whatever the higher end runs: where its dials go no
// further than their handshake the pair stays apart as two older ends do, until both are upgraded. A
// figure, not a check: how many runs of each are still apart (seeds 1 to 300 unless set).
TEST(PairModel, AnOlderLowerEndStaysApartAsTwoOlderEndsDo) {
  const Seeds s = seeds(300, 1);
  int older = 0, mixed = 0;
  for (std::uint64_t i = 0; i < s.count; ++i) {
    older += !World(s.first + i, Kind::older, Kind::older).run().empty();
    mixed += !World(s.first + i, Kind::older, Kind::choice).run().empty();
  }
  RecordProperty("older_pairs_apart", older);
  RecordProperty("older_lower_upgraded_higher_apart", mixed);
  std::printf("apart 20 s after the faults stopped, of %llu runs: two older ends %d, an older lower end with an "
              "upgraded higher end %d\n",
              static_cast<unsigned long long>(s.count), older, mixed);
}

}  // namespace
}  // namespace zn::peer
