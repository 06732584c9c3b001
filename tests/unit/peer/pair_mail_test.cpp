// One machine's mail to another: the sender's and the receiver's sides on their own, and a model of two
// machines that mail each other through random outages of every length (shorter and longer than the
// silent limit and the transport's idle limit), restarts of either end, replaced connections, delayed
// and duplicated frames, bursts past the receiver's pace and a full disk, all drawn from one seeded
// generator. It checks that every message is stored exactly once, in send order, and within 5 s of the
// time the paths carry packets again (mail the receiver's pace held back aside).
//
// ZN_MAIL_SEED=n replays one run (its events printed; ZN_MAIL_EARLIER=1 under the earlier rules);
// ZN_MAIL_SEEDS=n sets how many runs the sweep makes, ZN_MAIL_RULE_SEEDS=n how many may pass with a rule out.
#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peer/pair_mail.hpp"

namespace zn::peer {
namespace {

using namespace std::chrono_literals;
using Clock = MailOut::Clock;
using Verdict = MailIn::Verdict;

const Clock::time_point t0{};

net::Msg msg(std::int64_t at, std::string id) {
  net::Msg m;
  m.id = std::move(id);
  m.sent_at = at;
  m.from = "ann/a";
  m.to = "bob/b";
  m.body = "hi";
  return m;
}

std::vector<std::string> ids(const std::vector<net::Msg>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.id);
  return out;
}

using Ids = std::vector<std::string>;

TEST(MailOut, MailQueuedWhileTheConnectionIsSilentGoesFirstOnceItAnswersAgain) {
  for (bool by_send : {true, false}) {
    SCOPED_TRACE(by_send ? "a send finds it answering" : "the tick finds it answering");
    MailOut out;
    EXPECT_TRUE(out.taken(1, {}, t0).send.empty());
    EXPECT_EQ(ids(out.queued(msg(1, "a"), t0, true).out.send), Ids{"a"});
    EXPECT_TRUE(out.answered("a", false, t0).send.empty());
    EXPECT_TRUE(out.tick(t0 + 6s, false).send.empty()) << "silent";
    auto b = out.queued(msg(2, "b"), t0 + 7s, false);
    EXPECT_FALSE(b.goes_now);
    EXPECT_FALSE(b.behind) << "it waits for the connection";
    EXPECT_FALSE(out.queued(msg(3, "c"), t0 + 8s, false).goes_now);
    if (by_send) {
      auto d = out.queued(msg(4, "d"), t0 + 10s, true);
      EXPECT_TRUE(d.goes_now);
      EXPECT_EQ(ids(d.out.send), (Ids{"b", "c", "d"})) << "behind the mail queued before it";
    } else {
      EXPECT_EQ(ids(out.tick(t0 + 10s, true).send), (Ids{"b", "c"})) << "at once";
      EXPECT_EQ(ids(out.queued(msg(4, "d"), t0 + 10s, true).out.send), Ids{"d"});
    }
  }
}

TEST(MailOut, ANewConnectionSendsTheQueueAgainFromItsHead) {
  MailOut out({.ack_wait = 5s});
  out.taken(1, {}, t0);
  out.queued(msg(1, "a"), t0, true);
  out.queued(msg(2, "b"), t0 + 1s, true);
  out.answered("b", false, t0 + 1s);
  auto again = out.taken(2, {msg(1, "a"), msg(0, "z")}, t0 + 6s);
  EXPECT_EQ(again.conn, 2u);
  EXPECT_EQ(ids(again.send), (Ids{"z", "a"})) << "the store's outbox, in order";
  out.closed(2);
  EXPECT_FALSE(out.queued(msg(3, "c"), t0 + 7s, true).goes_now) << "no connection taken";
  // The higher end falls back on a connection it took before: the queue goes on it from its head.
  auto back = out.moved(1, t0 + 8s);
  EXPECT_EQ(back.conn, 1u);
  EXPECT_EQ(ids(back.send), (Ids{"z", "a", "c"}));
}

TEST(MailOut, MailTurnedAwayDrainsFromOneAtATimeAfterAPauseThatDoublesAndStepsAsideAfterLong) {
  MailOut out({.ack_wait = 5s, .step_aside = 60s});
  out.taken(1, {}, t0);
  for (int i = 0; i < 4; ++i) out.queued(msg(i, fmt::format("m{}", i)), t0, true);
  EXPECT_TRUE(out.answered("m0", true, t0).send.empty()) << "a pause first";
  EXPECT_TRUE(out.answered("m1", true, t0).send.empty()) << "those sent after it come back too";
  auto d = out.queued(msg(9, "m9"), t0, true);
  EXPECT_FALSE(d.goes_now);
  EXPECT_TRUE(d.behind);
  EXPECT_EQ(ids(out.tick(t0 + 1s, true).send), Ids{"m0"}) << "one at a time";
  EXPECT_TRUE(out.answered("m0", true, t0 + 1s).send.empty());
  EXPECT_TRUE(out.tick(t0 + 2s, true).send.empty()) << "the pause doubled";
  EXPECT_EQ(ids(out.tick(t0 + 3s, true).send), Ids{"m0"});
  EXPECT_EQ(ids(out.answered("m0", false, t0 + 3s).send), (Ids{"m1", "m2"})) << "taken: twice as many";
  EXPECT_EQ(ids(out.answered("m1", false, t0 + 3s).send), (Ids{"m3", "m9"}));
  EXPECT_TRUE(out.answered("m3", true, t0 + 3s).send.empty()) << "turned away behind m2: no count";
  // m2 is turned away until it steps aside: the mail after it goes on.
  Clock::time_point at = t0 + 3s;
  MailOut::Out last;
  for (int turns = 0; turns < 20; ++turns) {
    last = out.answered("m2", true, at);
    if (!last.aside.empty()) break;
    for (last = {}; last.send.empty(); at += 1s) last = out.tick(at, true);
    ASSERT_EQ(ids(last.send), Ids{"m2"});
  }
  ASSERT_EQ(last.aside.size(), 1u);
  EXPECT_EQ(last.aside[0].first, "m2");
  EXPECT_EQ(ids(last.send), (Ids{"m3"}));
  EXPECT_EQ(ids(out.answered("m3", false, at).send), (Ids{"m9"}));
  EXPECT_TRUE(out.answered("m9", false, at).send.empty()) << "m2 waits for its turn";
  EXPECT_EQ(ids(out.tick(at + MailOut::kLongestPause, true).send), Ids{"m2"});
  EXPECT_TRUE(out.answered("m2", false, at + MailOut::kLongestPause).send.empty());
  EXPECT_EQ(out.size(), 0u);
  EXPECT_TRUE(out.queued(msg(10, "m10"), at + 20s, true).goes_now) << "the drain has ended";
}

TEST(MailIn, OneMachinesMailIsTakenInItsOrderAndACopyStoredHoldsNothingBack) {
  MailIn in({.step_aside = 60s, .lapse = 120s, .kept = 10, .rate = 2, .window = 60s});
  StepsAside aside;
  const MailKey a{1, "a"}, b{2, "b"}, c{3, "c"};
  EXPECT_EQ(in.arrived(a, true, true, false, t0, aside), Verdict::take);
  EXPECT_EQ(in.arrived(b, true, true, false, t0, aside), Verdict::take);
  in.settled(a, true, false, t0, aside);
  in.settled(b, true, false, t0, aside);
  EXPECT_EQ(in.arrived(c, true, true, false, t0, aside), Verdict::over_pace);
  EXPECT_EQ(in.arrived(b, true, true, true, t0, aside), Verdict::already) << "a copy is answered before the pace";
  EXPECT_EQ(in.arrived(MailKey{4, "d"}, true, true, false, t0 + 61s, aside), Verdict::wait_behind) << "c first";
  EXPECT_EQ(in.arrived(c, true, true, false, t0 + 61s, aside), Verdict::take);
  in.settled(c, true, true, t0 + 61s, aside);  // its store failed
  EXPECT_EQ(in.arrived(MailKey{4, "d"}, true, true, false, t0 + 62s, aside), Verdict::wait_behind);
  EXPECT_EQ(in.arrived(MailKey{0, "files"}, false, true, false, t0 + 62s, aside), Verdict::take) << "files sent before c";
  EXPECT_EQ(in.arrived(MailKey{9, "files"}, false, true, false, t0 + 62s, aside), Verdict::wait_behind);
  EXPECT_TRUE(aside.empty());
  // Turned away for itself for the whole step-aside time: it holds nothing back from then on.
  in.settled(c, true, true, t0 + 121s, aside);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].first, "c");
  EXPECT_EQ(in.arrived(MailKey{4, "d"}, true, true, false, t0 + 182s, aside), Verdict::take);
  EXPECT_FALSE(in.empty(t0 + 182s));
  EXPECT_TRUE(in.empty(t0 + 400s)) << "what is not offered again lapses";
}

// ---- The model ----

struct Rules {
  MailOut::Rules out;
  MailIn::Rules in;
};

// Today's rules before this design: every rule out.
Rules earlier_rules() {
  return {{.send_waits_behind = false, .resume_on_answer = false}, {.stored_first = false}};
}

struct Frame {
  Clock::time_point at;
  bool ack = false;
  MailKey msg;  // a message, or the one an ack answers
  bool retry = false;
};

struct Link {
  std::uint64_t id = 0;
  bool alive = true;
  Clock::time_point dies{Clock::time_point::max()};
  std::deque<Frame> way[2];  // way[d]: from machine d to the other, in order
};

struct Machine {
  std::map<std::string, net::Msg> outbox;  // the store's, for the other machine
  std::vector<MailKey> stored;             // from the other machine, in the order stored
  std::set<std::string> stored_ids;
  std::optional<MailOut> out;
  std::optional<MailIn> in;
  bool up = true;
  bool disk_full = false;
  std::int64_t last_sent = 0;
  int seq = 0;
  Clock::time_point next_tick{};
};

// A span during which something is wrong, and what.
struct Fault {
  Clock::time_point from, to;
  int disk_of = -1;  // a full disk, of that machine; else the paths or a restart
};

class World {
 public:
  World(std::uint64_t seed, Rules rules, bool trace) : rng_(seed), rules_(rules), trace_(trace) {}

  // The first fault found, if any.
  std::optional<std::string> run();

 private:
  static constexpr auto kStep = 100ms;
  static constexpr auto kSilent = 5s;
  static constexpr auto kIdle = 30s;
  static constexpr auto kTickEvery = 2s;
  static constexpr auto kWithin = 5s;

  bool chance(double p) { return double(rng_() >> 11) * 0x1.0p-53 < p; }
  Clock::duration between(Clock::duration a, Clock::duration b) {
    return Clock::duration(std::uniform_int_distribution<Clock::rep>(a.count(), b.count())(rng_));
  }
  std::int64_t ms(Clock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
  }
  // A line of the trace, when it is printed.
  template <typename... Args>
  void say(fmt::format_string<Args...> f, Args&&... args) {
    if (trace_) fmt::print("{:>8} {}\n", ms(now_), fmt::format(f, std::forward<Args>(args)...));
  }

  void fresh(int m) {
    machines_[m].out.emplace(MailOut::Limits{5s, 120s}, rules_.out);
    machines_[m].in.emplace(MailIn::Limits{}, rules_.in);
  }
  Link* current() {
    for (auto& l : links_)
      if (l.alive && l.id == taken_) return &l;
    return nullptr;
  }
  Link* link(std::uint64_t id) {
    for (auto& l : links_)
      if (l.alive && l.id == id) return &l;
    return nullptr;
  }
  bool answering() const { return path_up_ ? !silent_ : now_ - down_since_ < kSilent; }
  void kill(Link& l) {
    if (!l.alive) return;
    l.alive = false;
    for (auto& m : machines_)
      if (m.up && m.out) m.out->closed(l.id);
    if (taken_ == l.id) taken_ = 0;
  }
  void carry(int from, const MailOut::Out& out) {
    Link* l = link(out.conn);
    for (const auto& m : out.send) {
      if (!l) break;
      // Too much waits for a peer that reads slowly: the connection is dropped.
      if (chance(0.002)) {
        say("{} drops connection {}", from, l->id);
        kill(*l);
        redial_at_ = now_ + between(100ms, 2500ms);
        faults_.push_back({now_, redial_at_});
        break;
      }
      put(*l, from, Frame{{}, false, key_of(m), false});
      if (chance(0.02)) put(*l, from, Frame{{}, false, key_of(m), false});  // a copy
    }
  }
  void put(Link& l, int from, Frame f) {
    auto latency = between(5ms, 60ms);
    if (chance(0.02)) latency += between(100ms, 2s);  // delayed
    f.at = now_ + latency;
    auto& way = l.way[from];
    if (!way.empty()) f.at = std::max(f.at, way.back().at);
    way.push_back(std::move(f));
  }
  void take_new_link() {
    Link l;
    l.id = ++serial_;
    links_.push_back(std::move(l));
    taken_ = serial_;
    say("connection {} taken", serial_);
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      std::vector<net::Msg> outbox;
      for (const auto& [_, msg] : mm.outbox) outbox.push_back(msg);
      carry(m, mm.out->taken(serial_, std::move(outbox), now_));
    }
  }
  void send(int from);
  bool all_stored() const {
    return machines_[0].stored.size() == std::size_t(machines_[1].seq) &&
           machines_[1].stored.size() == std::size_t(machines_[0].seq);
  }
  void deliver(Link& l, int from, Frame f);
  std::optional<std::string> check_end();
  std::optional<std::string> check_order(int to, const MailKey& m);
  // When something wrong with the paths or at `to` at `t`, or within kWithin after, ends.
  std::optional<Clock::time_point> fault_until(Clock::time_point t, int to) const;

  std::mt19937_64 rng_;
  Rules rules_;
  bool trace_;
  Clock::time_point now_ = t0;
  Machine machines_[2];
  std::vector<Link> links_;
  std::uint64_t serial_ = 0;
  std::uint64_t taken_ = 0;
  bool path_up_ = true;
  bool silent_ = false;
  Clock::time_point down_since_{}, up_since_{};
  Clock::time_point redial_at_{};
  std::vector<Fault> faults_;
  std::map<std::string, Clock::time_point> sent_at_;
  std::map<std::string, Clock::time_point> stored_at_;
  // Per receiving machine: when it turned mail away for its pace.
  std::vector<Clock::time_point> paced_[2];
  std::optional<std::string> failure_;
};

void World::send(int from) {
  auto& m = machines_[from];
  const std::int64_t at = std::max(ms(now_), m.last_sent + 1);
  m.last_sent = at;
  net::Msg msg = zn::peer::msg(at, fmt::format("{}{:06}", from, ++m.seq));
  m.outbox.emplace(msg.id, msg);
  sent_at_[msg.id] = now_;
  carry(from, m.out->queued(std::move(msg), now_, current() && answering()).out);
}

std::optional<std::string> World::check_order(int to, const MailKey& m) {
  auto& r = machines_[to];
  if (r.stored_ids.count(m.id)) return fmt::format("message {} stored twice", m.id);
  if (!r.stored.empty() && m < r.stored.back())
    return fmt::format("message {} stored after {}, which was sent after it", m.id, r.stored.back().id);
  return std::nullopt;
}

void World::deliver(Link& l, int from, Frame f) {
  const int to = 1 - from;
  auto& r = machines_[to];
  if (!r.up) return;
  if (f.ack) {
    auto& s = r;  // the sender gets its answer
    if (!f.retry) s.outbox.erase(f.msg.id);
    carry(to, s.out->answered(f.msg.id, f.retry, now_));
    return;
  }
  StepsAside aside;
  const MailKey& key = f.msg;
  const Verdict v = r.in->arrived(key, true, true, r.stored_ids.count(f.msg.id) > 0, now_, aside);
  bool retry = v == Verdict::wait_behind || v == Verdict::over_pace;
  if (v == Verdict::over_pace) paced_[to].push_back(now_);
  if (v == Verdict::take) {
    if (r.disk_full) {
      retry = true;
    } else {
      if (auto wrong = check_order(to, f.msg); wrong && !failure_) failure_ = *wrong;
      r.stored.push_back(f.msg);
      r.stored_ids.insert(f.msg.id);
      stored_at_[f.msg.id] = now_;
    }
    r.in->settled(key, true, retry, now_, aside);
  }
  say("{} {} on {}: {}", to, f.msg.id, l.id,
      v == Verdict::take ? (retry ? "disk full" : "stored")
      : v == Verdict::already ? "already"
      : v == Verdict::over_pace ? "over pace" : "behind");
  put(l, to, Frame{{}, true, f.msg, retry});
}

std::optional<Clock::time_point> World::fault_until(Clock::time_point t, int to) const {
  std::optional<Clock::time_point> until;
  for (const auto& f : faults_) {
    // A full disk is met again only after the sender's longest pause; the sender's own is no fault here.
    if (f.disk_of >= 0 && f.disk_of != to) continue;
    const auto end = f.to + (f.disk_of >= 0 ? Clock::duration(MailOut::kLongestPause) : Clock::duration{});
    if (t < end && t + kWithin + 1s > f.from) until = std::max(until.value_or(end), end);
  }
  return until;
}

std::optional<std::string> World::check_end() {
  for (int to = 0; to < 2; ++to) {
    const auto& s = machines_[1 - to];
    for (int n = 1; n <= s.seq; ++n) {
      const std::string id = fmt::format("{}{:06}", 1 - to, n);
      auto st = stored_at_.find(id);
      if (st == stored_at_.end()) return fmt::format("message {} never stored", id);
      const bool paced = std::any_of(paced_[to].begin(), paced_[to].end(), [&](Clock::time_point p) {
        return p + 60s >= sent_at_.at(id) && p <= st->second;
      });
      // From its send, or a fault after it: when the paths carried packets again, the first time from which
      // nothing is wrong for kWithin. It is stored by then and kWithin, or a fault began meanwhile.
      Clock::time_point from = sent_at_.at(id);
      for (;;) {
        Clock::time_point ready = from;
        while (auto until = fault_until(ready, to)) ready = *until;
        // The receiver's pace holds back what is over 60 a minute: the messages before this one then go
        // 60 to a minute (the minute may be full already when the paths come back), and at each minute's
        // end the one turned away waits for the sender's longest pause and its next tick.
        Clock::duration allowed = kWithin;
        if (paced && st->second > ready + allowed) {
          int ahead = 0;
          for (int k = 1; k < n; ++k)
            if (stored_at_.at(fmt::format("{}{:06}", 1 - to, k)) > ready) ++ahead;
          allowed += (ahead / 60 + 1) * (60s + MailOut::kLongestPause + kTickEvery);
        }
        if (st->second <= ready + allowed) break;
        std::optional<Clock::time_point> next;
        for (const auto& f : faults_)
          if ((f.disk_of < 0 || f.disk_of == to) && f.from > ready && f.from <= ready + allowed)
            next = std::min(next.value_or(f.from), f.from);
        if (!next)
          return fmt::format("message {} stored {} ms after the paths carried packets again{}", id,
                             ms(st->second) - ms(ready), paced ? " (past the receiver's pace)" : "");
        from = *next;
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> World::run() {
  fresh(0);
  fresh(1);
  machines_[1].next_tick = t0 + 1s;
  take_new_link();
  const Clock::time_point faults_end = t0 + between(40s, 160s);
  const Clock::time_point sends_end = faults_end + 60s;
  // Then until everything sent is stored (the receiver's pace may hold a backlog for minutes).
  const Clock::time_point end = sends_end + 600s;
  // Each run has its own mix of faults and its own sending pace.
  const double outages = std::uniform_real_distribution<>(0.002, 0.02)(rng_);
  const double restarts = std::uniform_real_distribution<>(0, 0.002)(rng_);
  const double replaces = std::uniform_real_distribution<>(0, 0.004)(rng_);
  const double disks = std::uniform_real_distribution<>(0, 0.001)(rng_);
  const double bursts = std::uniform_real_distribution<>(0, 0.003)(rng_);
  const double pace = std::uniform_real_distribution<>(0.02, 0.7)(rng_);
  Clock::time_point path_back{}, disk_back[2]{}, machine_back[2]{};
  for (; now_ < end && !(now_ >= sends_end && all_stored()); now_ += kStep) {
    const bool faults = now_ < faults_end;
    // Faults come and go.
    if (path_up_ && faults && chance(outages * 0.05)) {
      // Every length: within the silent limit, between it and the idle limit, past both.
      const int kind = std::uniform_int_distribution<>(0, 2)(rng_);
      const auto len = kind == 0 ? between(200ms, 4500ms) : kind == 1 ? between(5500ms, 29s) : between(31s, 90s);
      path_up_ = false;
      down_since_ = now_;
      path_back = now_ + len;
      faults_.push_back({now_, path_back});
      say("paths cut for {} ms", ms(t0 + len));
    }
    if (!path_up_ && now_ >= path_back) {
      path_up_ = true;
      up_since_ = now_;
      redial_at_ = now_ + between(100ms, 2500ms);
      say("paths back");
    }
    if (!path_up_ && now_ - down_since_ >= kSilent) silent_ = true;
    if (path_up_ && silent_ && now_ - up_since_ >= 50ms) silent_ = false;
    if (!path_up_ && now_ - down_since_ >= kIdle)
      for (auto& l : links_) kill(l);
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      if (mm.up && faults && chance(restarts * 0.05)) {
        mm.up = false;
        machine_back[m] = now_ + between(300ms, 8s);
        faults_.push_back({now_, machine_back[m]});
        for (auto& l : links_) kill(l);
        say("{} restarts", m);
      }
      if (!mm.up && now_ >= machine_back[m]) {
        mm.up = true;
        fresh(m);
        redial_at_ = now_ + between(100ms, 2500ms);
      }
      if (!mm.disk_full && faults && chance(disks * 0.05)) {
        mm.disk_full = true;
        disk_back[m] = now_ + between(1s, 40s);
        faults_.push_back({now_, disk_back[m], m});
      }
      if (mm.disk_full && now_ >= disk_back[m]) mm.disk_full = false;
    }
    if (faults && current() && path_up_ && chance(replaces * 0.05)) {
      // A new connection replaces the one taken, which carries what it holds for a while before it closes.
      Link* old = current();
      old->dies = now_ + between(0ms, 6s);
      take_new_link();
    }
    for (auto& l : links_)
      if (l.alive && now_ >= l.dies) kill(l);
    if (!current() && path_up_ && machines_[0].up && machines_[1].up && now_ >= redial_at_) take_new_link();
    // Frames arrive in order on each connection, once the paths carry them.
    if (path_up_) {
      for (std::size_t i = 0; i < links_.size(); ++i) {
        for (int from = 0; from < 2; ++from) {
          while (links_[i].alive && !links_[i].way[from].empty() && links_[i].way[from].front().at <= now_) {
            Frame f = std::move(links_[i].way[from].front());
            links_[i].way[from].pop_front();
            deliver(links_[i], from, std::move(f));
          }
        }
      }
    }
    std::erase_if(links_, [](const Link& l) { return !l.alive; });
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      if (!mm.up) continue;
      if (now_ < sends_end && chance(pace * kStep / 1s)) send(m);
      if (now_ < faults_end && chance(bursts * 0.05))
        for (int n = std::uniform_int_distribution<>(10, 50)(rng_); n > 0; --n) send(m);
      if (now_ >= mm.next_tick) {
        mm.next_tick = now_ + kTickEvery;
        carry(m, mm.out->tick(now_, current() && answering()));
      }
    }
    if (failure_) return failure_;
  }
  return check_end();
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The first seed of `count` from `first` whose run fails, and how.
std::optional<std::pair<std::uint64_t, std::string>> first_failure(Rules rules, std::uint64_t first, std::uint64_t count) {
  for (std::uint64_t seed = first; seed < first + count; ++seed)
    if (auto wrong = World(seed, rules, false).run()) return std::pair{seed, *wrong};
  return std::nullopt;
}

TEST(PairMailModel, EveryMessageIsStoredOnceInOrderAndOnTimeWhateverThePathsDo) {
  if (const char* one = std::getenv("ZN_MAIL_SEED")) {
    const auto seed = std::strtoull(one, nullptr, 10);
    // ZN_MAIL_EARLIER=1: under the earlier rules.
    auto wrong = World(seed, std::getenv("ZN_MAIL_EARLIER") ? earlier_rules() : Rules{}, true).run();
    EXPECT_FALSE(wrong) << "seed " << seed << ": " << *wrong;
    return;
  }
  const std::uint64_t first = std::random_device{}();
  const std::uint64_t count = env_number("ZN_MAIL_SEEDS", 2000);
  fmt::print("seeds {} to {} (ZN_MAIL_SEED=n replays one)\n", first, first + count - 1);
  auto failed = first_failure({}, first, count);
  EXPECT_FALSE(failed) << "seed " << failed->first << ": " << failed->second;
}

// The earlier rules fail it. Seed 12: the paths cut for 22 s, which the connection outlived; a send
// went as soon as the peer answered again, the mail queued meanwhile only at the next pass, after it.
// Seed 583: a copy of a stored message came while the receiver's pace was full and was recorded as
// turned away; its sender, which had its answer, never offered it again, and the mail after it waited
// two minutes.
TEST(PairMailModel, TheEarlierRulesFailIt) {
  struct Case {
    std::uint64_t seed;
    std::string fault;
  };
  for (const auto& c : std::vector<Case>{{12, "message 0000006 stored after 0000011"},
                                         {583, "message 1000065 stored 125800 ms after"}}) {
    auto wrong = World(c.seed, earlier_rules(), false).run();
    ASSERT_TRUE(wrong) << "seed " << c.seed;
    EXPECT_NE(wrong->find(c.fault), std::string::npos) << "seed " << c.seed << ": " << *wrong;
  }
}

// A run whose backlog of 150 messages after a cut of 88 s goes at the receiver's pace for two minutes and
// more, its sender's pause past the end of each: not late (each minute's pause counts, not one).
TEST(PairMailModel, ABacklogPacedOverSeveralMinutesIsOnTime) {
  auto wrong = World(635485551, {}, false).run();
  EXPECT_FALSE(wrong) << *wrong;
}

// Each rule of the design, taken out on its own, fails it within a few hundred seeds.
TEST(PairMailModel, EachRuleTakenOutFailsIt) {
  struct Case {
    std::string rule;
    Rules rules;
  };
  std::vector<Case> cases;
  cases.push_back({"a send waits behind", {}});
  cases.back().rules.out.send_waits_behind = false;
  cases.push_back({"the queue goes once the connection answers again", {}});
  cases.back().rules.out.resume_on_answer = false;
  cases.push_back({"a stored copy is answered first", {}});
  cases.back().rules.in.stored_first = false;
  for (const auto& c : cases) {
    auto failed = first_failure(c.rules, 1, env_number("ZN_MAIL_RULE_SEEDS", 1000));
    EXPECT_TRUE(failed) << c.rule << ": no seed of 1000 fails without it";
    if (failed) fmt::print("without \"{}\": seed {}: {}\n", c.rule, failed->first, failed->second);
  }
}

}  // namespace
}  // namespace zn::peer
