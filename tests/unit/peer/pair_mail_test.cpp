// One machine's mail to another: the sender's and the receiver's sides on their own, and a model of two
// machines that mail each other through random outages of every length (shorter and longer than the
// silent limit and the transport's idle limit), restarts of either end, replaced connections, delayed
// and duplicated frames, bursts past the receiver's pace, a full disk, messages of every size up to
// the limits, mail with files that a receiver's quota turns away, and connections that carry so many
// bytes a second and are dropped when more than 8 MiB waits to be written to them, all drawn from one
// seeded generator. It checks that every message is stored exactly once, mail without files in send
// order and within 5 s of the time the paths carry packets again (mail the receiver's pace held back
// aside), that no connection is dropped for what its own sender queued, and that what a sender has
// under way for its peer stays bounded.
//
// ZN_MAIL_SEED=n replays one run (its events printed; ZN_MAIL_EARLIER=1 under the earlier rules);
// ZN_MAIL_SEEDS=n sets how many runs the sweep makes, ZN_MAIL_RULE_SEEDS=n how many may pass with a rule out.
#include <cstdlib>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "peer/pair_mail_impl.hpp"

namespace zn::peer {
namespace {

using namespace std::chrono_literals;
using Clock = MailOut::Clock;
using Verdict = MailIn::Verdict;

const Clock::time_point t0{};

MailItem msg(std::int64_t at, std::string id, std::size_t bytes = 100, bool files = false) {
  return {{at, std::move(id)}, bytes, files};
}

std::vector<std::string> ids(const std::vector<MailKey>& v) {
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

// What is sent and not answered stays within the budget, the queue first and files with what room it
// leaves; one message larger than the budget goes on its own.
TEST(MailOut, WhatIsUnderWayStaysWithinTheBudgetTheQueueFirst) {
  MailOut out({.ack_wait = 5s, .step_aside = 120s, .budget = 1000});
  EXPECT_TRUE(out.taken(1, {}, t0).send.empty());
  auto big = out.queued(msg(1, "big", 5000), t0, true);
  EXPECT_TRUE(big.goes_now) << "alone, whatever its size";
  auto a = out.queued(msg(2, "a", 400), t0, true);
  EXPECT_FALSE(a.goes_now);
  EXPECT_FALSE(a.behind) << "it waits for room, not behind mail turned away";
  EXPECT_FALSE(out.queued(msg(3, "files", 300, true), t0, true).goes_now);
  EXPECT_FALSE(out.queued(msg(4, "b", 400), t0, true).goes_now);
  EXPECT_EQ(ids(out.answered("big", false, t0).send), (Ids{"a", "b"})) << "the queue first";
  EXPECT_EQ(out.in_flight(), 800u);
  EXPECT_EQ(ids(out.answered("a", false, t0).send), Ids{"files"});
  EXPECT_EQ(out.in_flight(), 700u);
  // Turned away for a quota: offered again only after a while, and the queue goes meanwhile.
  EXPECT_TRUE(out.answered("files", true, t0).send.empty());
  EXPECT_FALSE(out.draining());
  EXPECT_TRUE(out.queued(msg(5, "c", 400), t0 + 1s, true).goes_now);
  EXPECT_TRUE(out.tick(t0 + 2s, true).send.empty());
  EXPECT_EQ(ids(out.answered("b", false, t0 + 3s).send), Ids{}) << "files wait for their time";
  EXPECT_EQ(ids(out.tick(t0 + MailOut::kPassEvery, true).send), Ids{"files"});
  // A new connection forgets what was under way on the one before.
  EXPECT_EQ(ids(out.taken(2, {msg(3, "files", 300, true), msg(5, "c", 400)}, t0 + 31s).send),
            (Ids{"c", "files"}));
  EXPECT_EQ(out.in_flight(), 700u);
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

// The design's rules as switches, each of which the model takes out on its own.
struct OutSwitches {
  bool send_waits_behind = true;
  bool pump_on_tick = true;
  bool budget = true;
  bool files_in_budget = true;
  bool go_on_when_stored = true;
};
struct InSwitches {
  bool stored_first = true;
};
using ModelOut = BasicMailOut<OutSwitches>;
using ModelIn = BasicMailIn<InSwitches>;

struct Rules {
  OutSwitches out;
  InSwitches in;
};

// The rules before this design: every rule out.
Rules earlier_rules() { return {{false, false, false, false, false}, {false}}; }
// The rules of order without the budget: all that waits went at once.
Rules unbounded_rules() {
  Rules r;
  r.out.budget = false;
  r.out.files_in_budget = false;
  return r;
}

// What a connection lets wait to be written to a peer before it is dropped, and the model's largest
// message (one with files near their limits).
constexpr std::size_t kBound = std::size_t{8} << 20;
constexpr std::size_t kLargest = std::size_t{1200} << 10;
constexpr std::size_t kAckBytes = 120;

struct Frame {
  Clock::time_point at;
  bool ack = false;
  MailItem msg;  // a message, or the one an ack answers
  bool retry = false;
  std::size_t bytes = 0;  // what its sender let wait for it (a network's copy counts nothing)
};

struct Link {
  std::uint64_t id = 0;
  bool alive = true;
  Clock::time_point dies{Clock::time_point::max()};
  std::deque<Frame> way[2];  // way[d]: from machine d to the other, in order
  std::size_t unread[2] = {0, 0};
};

struct Machine {
  std::map<std::string, MailItem> outbox;  // the store's, for the other machine
  std::vector<MailKey> stored;             // mail without files from the other machine, in the order stored
  std::set<std::string> stored_ids;
  std::optional<ModelOut> out;
  std::optional<ModelIn> in;
  bool up = true;
  bool disk_full = false;
  bool quota_full = false;  // files are turned away
  std::int64_t last_sent = 0;
  int seq = 0;
  Clock::time_point next_tick{};
};

// A span during which something is wrong, and what.
struct Fault {
  Clock::time_point from, to;
  int disk_of = -1;  // a full disk, of that machine; else the paths or a restart
};

// A fixed run: machine 1 is stopped at the start while machine 0 queues a backlog for it, then starts;
// its quota may turn files away for a while, and small mail may go both ways meanwhile (one message
// every 2 s each way). Connections are lost now and then, as in any run.
struct Script {
  int backlog = 0;
  std::size_t bytes = 0;
  bool files = false;
  Clock::duration stopped = 10s;
  Clock::duration quota{};
  Clock::duration chatter{};
  // The receiver's disk is full from its start for this long; the paths are cut at `cut_at` (from the
  // start of the run) for `cut_for`.
  Clock::duration disk{};
  Clock::duration cut_at{}, cut_for{};
};

class World {
 public:
  World(std::uint64_t seed, Rules rules, bool trace, std::optional<Script> script = std::nullopt)
      : rng_(seed), rules_(rules), trace_(trace), script_(script) {}

  // The first fault found, if any.
  std::optional<std::string> run();

 private:
  static constexpr auto kStep = 100ms;
  static constexpr auto kSilent = 5s;
  static constexpr auto kIdle = 30s;
  static constexpr auto kTickEvery = 2s;
  static constexpr auto kWithin = 5s;
  // The transport's retransmission, backed off during a cut, sends what waited this long after it at most.
  static constexpr auto kResend = 3s;

  bool chance(double p) { return double(rng_() >> 11) * 0x1.0p-53 < p; }
  Clock::duration between(Clock::duration a, Clock::duration b) {
    return Clock::duration(std::uniform_int_distribution<Clock::rep>(a.count(), b.count())(rng_));
  }
  std::size_t size_between(std::size_t a, std::size_t b) {
    return std::uniform_int_distribution<std::size_t>(a, b)(rng_);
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
    machines_[m].out.emplace(MailOutLimits{5s, 120s}, rules_.out);
    machines_[m].in.emplace(MailInLimits{}, rules_.in);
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
  void carry(int from, const ModelOut::Out& out) {
    Link* l = link(out.conn);
    auto& s = machines_[from];
    for (const auto& key : out.send) {
      if (!l) break;
      // Read from the store as it goes: answered meanwhile, it is not there.
      auto it = s.outbox.find(key.id);
      if (it == s.outbox.end()) {
        s.out->dropped(key.id);
        continue;
      }
      // Dropped for some other reason (the transport, the peer): the next connection starts afresh.
      if (chance(0.002)) {
        say("{} loses connection {}", from, l->id);
        kill(*l);
        redial_at_ = now_ + between(100ms, 2500ms);
        faults_.push_back({now_, redial_at_});
        break;
      }
      if (!put(*l, from, Frame{{}, false, it->second, false, it->second.bytes})) break;
      if (chance(0.02)) put(*l, from, Frame{{}, false, it->second, false, 0});  // a copy
    }
    // What the sender has under way for its peer is bounded, whatever the backlog.
    if (s.out->in_flight() > MailOutLimits{}.budget + kLargest && !failure_)
      failure_ = fmt::format("{} has {} bytes under way for its peer", from, s.out->in_flight());
  }
  // Whether the connection still holds after the frame is queued on it.
  bool put(Link& l, int from, Frame f) {
    auto latency = between(5ms, 60ms);
    if (chance(0.02)) latency += between(100ms, 2s);  // delayed
    f.at = now_ + latency;
    auto& way = l.way[from];
    // The connection carries so many bytes a second.
    const auto carry_time = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(double(std::max(f.bytes, kAckBytes)) / bytes_per_second_));
    if (!way.empty()) f.at = std::max(f.at, way.back().at + carry_time);
    l.unread[from] += f.bytes;
    way.push_back(std::move(f));
    if (l.unread[from] <= kBound) return true;
    // More waits to be written to the peer than the connection lets wait: its writer drops it.
    if (!failure_)
      failure_ = fmt::format("connection {} dropped: {} let {} bytes wait for its peer", l.id, from, l.unread[from]);
    kill(l);
    return false;
  }
  void take_new_link() {
    Link l;
    l.id = ++serial_;
    links_.push_back(std::move(l));
    taken_ = serial_;
    say("connection {} taken", serial_);
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      std::vector<MailItem> outbox;
      for (const auto& [_, item] : mm.outbox) outbox.push_back(item);
      std::sort(outbox.begin(), outbox.end(), [](const MailItem& a, const MailItem& b) { return a.key < b.key; });
      carry(m, mm.out->taken(serial_, std::move(outbox), now_));
    }
  }
  void send(int from, bool files, std::size_t bytes);
  void send_drawn(int from) {
    if (chance(files_share_)) {
      send(from, true, size_between(10'000, kLargest));
    } else {
      send(from, false, chance(0.2) ? size_between(2'000, 62'000) : size_between(100, 2'000));
    }
  }
  bool all_stored() const {
    return machines_[0].stored_ids.size() == std::size_t(machines_[1].seq) &&
           machines_[1].stored_ids.size() == std::size_t(machines_[0].seq);
  }
  void deliver(Link& l, int from, Frame f);
  std::optional<std::string> check_end();
  std::optional<std::string> check_order(int to, const MailKey& m);
  // When something wrong with the paths or at `to` at `t`, or within kWithin after, ends.
  std::optional<Clock::time_point> fault_until(Clock::time_point t, int to) const;
  void step_links();
  void paths_back() {
    path_up_ = true;
    up_since_ = now_;
    // What waited through the cut goes at the transport's next retransmission, whose timer backed off
    // during it: up to a few seconds after the paths carry packets again (the peer may answer sooner).
    for (auto& l : links_)
      for (auto& way : l.way) {
        const auto resent = now_ + between(0ms, kResend);
        for (auto& f : way) f.at = std::max(f.at, resent);
      }
    say("paths back");
  }
  std::optional<std::string> run_script();

  std::mt19937_64 rng_;
  Rules rules_;
  bool trace_;
  std::optional<Script> script_;
  Clock::time_point now_ = t0;
  Machine machines_[2];
  std::vector<Link> links_;
  std::uint64_t serial_ = 0;
  std::uint64_t taken_ = 0;
  bool path_up_ = true;
  bool silent_ = false;
  Clock::time_point down_since_{}, up_since_{};
  Clock::time_point redial_at_{};
  double bytes_per_second_ = 4e6;
  double files_share_ = 0;
  std::vector<Fault> faults_;
  std::map<std::string, Clock::time_point> sent_at_;
  std::map<std::string, Clock::time_point> stored_at_;
  std::set<std::string> with_files_;
  // Per receiving machine: when it turned mail away for its pace.
  std::vector<Clock::time_point> paced_[2];
  std::optional<std::string> failure_;
};

void World::send(int from, bool files, std::size_t bytes) {
  auto& m = machines_[from];
  const std::int64_t at = std::max(ms(now_), m.last_sent + 1);
  m.last_sent = at;
  const MailItem item = msg(at, fmt::format("{}{:06}", from, ++m.seq), bytes, files);
  m.outbox.emplace(item.key.id, item);
  sent_at_[item.key.id] = now_;
  if (files) with_files_.insert(item.key.id);
  if (!m.up) return;
  carry(from, m.out->queued(item, now_, current() && answering()).out);
}

std::optional<std::string> World::check_order(int to, const MailKey& m) {
  auto& r = machines_[to];
  if (r.stored_ids.count(m.id)) return fmt::format("message {} stored twice", m.id);
  if (with_files_.count(m.id)) return std::nullopt;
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
    if (!f.retry) s.outbox.erase(f.msg.key.id);
    carry(to, s.out->answered(f.msg.key.id, f.retry, now_));
    return;
  }
  StepsAside aside;
  const MailKey& key = f.msg.key;
  const bool ordered = !f.msg.files;
  const auto v = r.in->arrived(key, ordered, true, r.stored_ids.count(key.id) > 0, now_, aside);
  bool retry = v == ModelIn::Verdict::wait_behind || v == ModelIn::Verdict::over_pace;
  if (v == ModelIn::Verdict::over_pace) paced_[to].push_back(now_);
  if (v == ModelIn::Verdict::take) {
    if (r.disk_full || (f.msg.files && r.quota_full)) {
      retry = true;
    } else {
      if (auto wrong = check_order(to, key); wrong && !failure_) failure_ = *wrong;
      if (ordered) r.stored.push_back(key);
      r.stored_ids.insert(key.id);
      stored_at_[key.id] = now_;
    }
    r.in->settled(key, ordered, retry, now_, aside);
  }
  say("{} {} on {}: {}", to, key.id, l.id,
      v == ModelIn::Verdict::take ? (retry ? "turned away" : "stored")
      : v == ModelIn::Verdict::already ? "already"
      : v == ModelIn::Verdict::over_pace ? "over pace" : "behind");
  put(l, to, Frame{{}, true, f.msg, retry, kAckBytes});
}

std::optional<Clock::time_point> World::fault_until(Clock::time_point t, int to) const {
  std::optional<Clock::time_point> until;
  for (const auto& f : faults_) {
    // A full disk is met again only after the sender's longest pause, and the drain then widens from one
    // message a tick at a time; the sender's own is no fault here.
    if (f.disk_of >= 0 && f.disk_of != to) continue;
    const auto end =
        f.to + (f.disk_of >= 0 ? Clock::duration(MailOut::kLongestPause + 2 * kTickEvery) : Clock::duration{});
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
      // Files may be turned away for a quota until its person reads some: they come when they can.
      if (with_files_.count(id)) continue;
      const bool paced = std::any_of(paced_[to].begin(), paced_[to].end(), [&](Clock::time_point p) {
        return p + 60s >= sent_at_.at(id) && p <= st->second;
      });
      // From its send, or a fault after it: when the paths carried packets again, the first time from which
      // nothing is wrong for kWithin. It is stored by then and kWithin, or a fault began meanwhile.
      Clock::time_point from = sent_at_.at(id);
      for (;;) {
        Clock::time_point ready = from;
        while (auto until = fault_until(ready, to)) ready = *until;
        // The receiver's pace holds back what is over 60 a minute, whatever it counts (copies and mail with
        // files too): while it turns mail away this one may wait. Its last turn-away before this one was
        // stored ends a minute at most 60 s later, and the one turned away then waits for the sender's
        // longest pause and its next tick. (Counting the messages stored ahead undercounts the minutes.)
        Clock::duration allowed = kWithin;
        if (paced && st->second > ready + allowed) {
          Clock::time_point last = ready;
          for (const auto p : paced_[to])
            if (p <= st->second) last = std::max(last, p);
          allowed += (last - ready) + 60s + MailOut::kLongestPause + kTickEvery;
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

void World::step_links() {
  for (auto& l : links_)
    if (l.alive && now_ >= l.dies) kill(l);
  // Frames arrive in order on each connection, once the paths carry them.
  if (path_up_) {
    for (std::size_t i = 0; i < links_.size(); ++i) {
      for (int from = 0; from < 2; ++from) {
        while (links_[i].alive && !links_[i].way[from].empty() && links_[i].way[from].front().at <= now_) {
          Frame f = std::move(links_[i].way[from].front());
          links_[i].way[from].pop_front();
          links_[i].unread[from] -= f.bytes;
          deliver(links_[i], from, std::move(f));
        }
      }
    }
  }
  std::erase_if(links_, [](const Link& l) { return !l.alive; });
}

std::optional<std::string> World::run_script() {
  const Script& sc = *script_;
  fresh(0);
  fresh(1);
  machines_[1].next_tick = t0 + 1s;
  machines_[1].up = false;
  machines_[1].quota_full = sc.quota > Clock::duration{};
  bytes_per_second_ = 4e6;
  const Clock::time_point started = t0 + sc.stopped;
  faults_.push_back({t0, started});
  if (sc.disk > Clock::duration{}) faults_.push_back({started, started + sc.disk, 1});
  for (int i = 0; i < sc.backlog; ++i) send(0, sc.files, sc.bytes);
  const Clock::time_point end = started + 900s;
  for (; now_ < end; now_ += kStep) {
    if (!machines_[1].up && now_ >= started) {
      machines_[1].up = true;
      take_new_link();
    }
    if (machines_[1].quota_full && now_ >= started + sc.quota) machines_[1].quota_full = false;
    machines_[1].disk_full = now_ >= started && now_ < started + sc.disk;
    if (sc.cut_for > Clock::duration{} && now_ == t0 + sc.cut_at) {
      path_up_ = false;
      down_since_ = now_;
      faults_.push_back({now_, now_ + sc.cut_for + kResend});
      say("paths cut");
    }
    if (!path_up_ && now_ >= t0 + sc.cut_at + sc.cut_for) paths_back();
    if (!path_up_ && now_ - down_since_ >= kSilent) silent_ = true;
    if (path_up_ && silent_ && now_ - up_since_ >= 50ms) silent_ = false;
    if (!current() && path_up_ && machines_[1].up && now_ >= redial_at_) take_new_link();
    step_links();
    if (now_ >= started && now_ < started + sc.chatter && (ms(now_) % 2000) == 0) {
      send(0, false, 300);
      send(1, false, 300);
    }
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      if (!mm.up || now_ < mm.next_tick) continue;
      mm.next_tick = now_ + kTickEvery;
      carry(m, mm.out->tick(now_, current() && answering()));
    }
    if (failure_) return failure_;
    if (now_ > started + sc.chatter && all_stored()) break;
  }
  return check_end();
}

std::optional<std::string> World::run() {
  if (script_) return run_script();
  fresh(0);
  fresh(1);
  machines_[1].next_tick = t0 + 1s;
  take_new_link();
  const Clock::time_point faults_end = t0 + between(40s, 160s);
  const Clock::time_point sends_end = faults_end + 60s;
  // Then until everything sent is stored (the receiver's pace may hold a backlog for minutes).
  const Clock::time_point end = sends_end + 900s;
  // Each run has its own mix of faults, its own sending pace, its connections' speed and its share of
  // mail with files.
  const double outages = std::uniform_real_distribution<>(0.002, 0.02)(rng_);
  const double restarts = std::uniform_real_distribution<>(0, 0.002)(rng_);
  const double replaces = std::uniform_real_distribution<>(0, 0.004)(rng_);
  const double disks = std::uniform_real_distribution<>(0, 0.001)(rng_);
  const double quotas = std::uniform_real_distribution<>(0, 0.001)(rng_);
  const double bursts = std::uniform_real_distribution<>(0, 0.003)(rng_);
  const double pace = std::uniform_real_distribution<>(0.02, 0.7)(rng_);
  bytes_per_second_ = std::uniform_real_distribution<>(2e6, 20e6)(rng_);
  files_share_ = chance(0.5) ? std::uniform_real_distribution<>(0, 0.15)(rng_) : 0;
  Clock::time_point path_back{}, disk_back[2]{}, quota_back[2]{}, machine_back[2]{};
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
      // What waited through it is resent up to kResend after the paths return.
      faults_.push_back({now_, path_back + kResend});
      say("paths cut for {} ms", ms(t0 + len));
    }
    if (!path_up_ && now_ >= path_back) {
      paths_back();
      redial_at_ = now_ + between(100ms, 2500ms);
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
      // A quota turns files away for up to a few minutes: it holds nothing else back, so it is no fault.
      if (!mm.quota_full && faults && chance(quotas * 0.05)) {
        mm.quota_full = true;
        quota_back[m] = now_ + between(10s, 200s);
      }
      if (mm.quota_full && now_ >= quota_back[m]) mm.quota_full = false;
    }
    if (faults && current() && path_up_ && chance(replaces * 0.05)) {
      // A new connection replaces the one taken, which carries what it holds for a while before it closes.
      Link* old = current();
      old->dies = now_ + between(0ms, 6s);
      take_new_link();
    }
    if (!current() && path_up_ && machines_[0].up && machines_[1].up && now_ >= redial_at_) take_new_link();
    step_links();
    for (int m = 0; m < 2; ++m) {
      auto& mm = machines_[m];
      if (!mm.up) continue;
      if (now_ < sends_end && chance(pace * kStep / 1s)) send_drawn(m);
      if (now_ < faults_end && chance(bursts * 0.05))
        for (int n = std::uniform_int_distribution<>(10, 50)(rng_); n > 0; --n) send_drawn(m);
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

// The earlier rules fail it. Seed 2: a send went as soon as the peer answered again, the mail queued
// before it only at the next pass, after it. Seed 367: a copy of a stored message came while the
// receiver's pace was full and was recorded as turned away; its sender, which had its answer, never
// offered it again, and the mail after it waited two minutes (this rule alone out fails it too).
TEST(PairMailModel, TheEarlierRulesFailIt) {
  struct Case {
    std::uint64_t seed;
    std::string fault;
  };
  for (const auto& c : std::vector<Case>{{2, "message 0000003 stored after 0000005"},
                                         {367, "message 1000087 stored 132300 ms after"}}) {
    auto wrong = World(c.seed, earlier_rules(), false).run();
    ASSERT_TRUE(wrong) << "seed " << c.seed;
    EXPECT_NE(wrong->find(c.fault), std::string::npos) << "seed " << c.seed << ": " << *wrong;
  }
}

// Backlogs for a machine that was stopped: all that waited went at once when it started, past what a
// connection lets wait, so its own sender dropped the connection, and the next one the same way. Under
// the budget each drains at the receiver's pace, and small mail both ways goes meanwhile.
TEST(PairMailModel, BacklogsOfAnySizeDrainWithoutDroppingTheConnection) {
  struct Case {
    std::string what;
    Script script;
  };
  const std::vector<Case> cases = {
      {"200 x 60 KB", {.backlog = 200, .bytes = 60'000}},
      {"300 x 60 KB", {.backlog = 300, .bytes = 60'000}},
      {"60 with two 256 KiB files, turned away by a quota, small mail meanwhile",
       {.backlog = 60, .bytes = 700'000, .files = true, .quota = 240s, .chatter = 120s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = World(1, unbounded_rules(), false, c.script).run();
    ASSERT_TRUE(before) << "the rules without the budget pass it";
    EXPECT_NE(before->find("dropped"), std::string::npos) << *before;
    auto wrong = World(1, {}, std::getenv("ZN_MAIL_TRACE") != nullptr, c.script).run();
    EXPECT_FALSE(wrong) << *wrong;
  }
}

// Backlogs the receiver's pace held back for minutes, not late: 150 messages after a cut of 88 s, the
// sender's pause past the end of each minute (each minute's pause counts, not one); and a minute full when
// the paths came back, then filled by copies and mail with files as well as by the 54 messages ahead.
TEST(PairMailModel, ABacklogPacedOverSeveralMinutesIsOnTime) {
  for (const std::uint64_t seed : {635485551u, 1119500211u}) {
    auto wrong = World(seed, {}, false).run();
    EXPECT_FALSE(wrong) << *wrong;
  }
}

// A full disk turned the drain's message away until its pause was the longest; offered again just as
// the paths were cut for 4 s, it went unanswered past its wait, and its answer, stored, came after the
// drain had set its next pause: the mail behind it waited those 16 s more, though the peer took mail.
// Rare in the sweep (one seed in some 40,000), so the rule is held by this run.
TEST(PairMailModel, MailStoredWhileTheDrainPausesLetsItGoOn) {
  constexpr std::uint64_t kSeed = 1427705253;
  auto wrong = World(kSeed, {}, std::getenv("ZN_MAIL_TRACE") != nullptr).run();
  EXPECT_FALSE(wrong) << *wrong;
  Rules without;
  without.out.go_on_when_stored = false;
  auto before = World(kSeed, without, false).run();
  ASSERT_TRUE(before) << "the drain waiting out its pause passes it";
  EXPECT_NE(before->find("message 1000004 stored 11958 ms after"), std::string::npos) << *before;
}

// Each rule of the design, taken out on its own, fails it within a few hundred seeds. (Mail queued
// after a connection's opening read the outbox needs no rule: sends are queued under the send order,
// which the opening holds from its read until the piece has it.)
TEST(PairMailModel, EachRuleTakenOutFailsIt) {
  struct Case {
    std::string rule;
    Rules rules;
  };
  std::vector<Case> cases;
  cases.push_back({"a send waits behind", {}});
  cases.back().rules.out.send_waits_behind = false;
  cases.push_back({"a message stored lets the drain go on", {}});
  cases.back().rules.out.go_on_when_stored = false;
  cases.push_back({"each tick sends what waits", {}});
  cases.back().rules.out.pump_on_tick = false;
  cases.push_back({"what is under way stays within the budget", {}});
  cases.back().rules.out.budget = false;
  cases.push_back({"mail with files counts in the budget", {}});
  cases.back().rules.out.files_in_budget = false;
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
