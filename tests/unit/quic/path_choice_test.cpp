// The choice of a peer's path apart from sockets, on a clock the test moves: probes and their
// answers, the fallback of a silent direct path, the punches tried again, and what a peer's candidate
// lists can make this machine send.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>

#include "quic/path_choice.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using punch::Clock;
using punch::PathChoice;
using Datagrams = std::vector<PathChoice::Datagram>;

udp::endpoint at(const char* addr, uint16_t port = 4000) { return udp::endpoint(make_address(addr), port); }

// Two ends of one pair: `a` at kA, `b` at kB, as each other's probes see them.
struct Pair {
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  punch::Key key = *punch::path_key(ka, kb.public_key());
  Clock::time_point now = Clock::time_point{} + 1h;
  PathChoice a{key, ka.public_key(), kb.public_key(), {}, now};
  PathChoice b{key, kb.public_key(), ka.public_key(), {}, now};
  static inline const udp::endpoint kA = at("198.51.100.1"), kB = at("203.0.113.2");

  // `a`'s probes out of `out` that go to kB, answered by `b` (its answers in `back`).
  void b_answers(Datagrams& out, Datagrams& back) {
    for (const auto& g : out)
      if (g.to == kB) b.on_probe(kA, g.bytes, now, back);
    out.clear();
  }
};

// The first probe `a` sends toward kB once it has b's candidates, and b's genuine answer to it.
struct Answered {
  Pair p;
  PathChoice::Datagram reply;
  Answered() {
    p.a.candidates({Pair::kB}, p.now);
    Datagrams out, back;
    p.a.poll(p.now, out);
    p.b_answers(out, back);
    // b answers, and probes a where a's probe came from.
    auto it = std::find_if(back.begin(), back.end(), [](const PathChoice::Datagram& g) {
      return g.bytes[1] == static_cast<uint8_t>(punch::ProbeKind::reply);
    });
    EXPECT_NE(it, back.end());
    if (it != back.end()) reply = *it;
    EXPECT_EQ(reply.to, Pair::kA);
  }
};

TEST(QuicPathChoice, AReplyCountsOnlyUnderThePairsKeyAndFromWhereItsProbeWent) {
  struct Case {
    const char* what;
    bool break_mac;
    udp::endpoint from;
    bool taken;
  };
  const Case cases[] = {
      {"the genuine answer", false, Pair::kB, true},
      {"its MAC broken", true, Pair::kB, false},
      // Anyone who saw the answer pass could send it again from elsewhere, to steer the path there.
      {"from another address than its probe went to", false, at("192.0.2.66"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Answered t;
    auto bytes = t.reply.bytes;
    if (c.break_mac) bytes.back() ^= 1;
    Datagrams out;
    t.p.now += 5ms;
    bool checked = t.p.a.on_probe(c.from, bytes, t.p.now, out);
    EXPECT_EQ(checked, !c.break_mac);
    EXPECT_EQ(t.p.a.direct().has_value(), c.taken);
    if (c.taken) EXPECT_EQ(*t.p.a.direct(), Pair::kB);
    EXPECT_EQ(t.p.a.heard_from(c.from), c.taken) << "a reply that does not prove its source made it trusted";
  }
}

// Moves the clock in steps of `step` for `span`, `a` polled at each and its probes answered by
// `b` while `answering` says so, a's connection sending all the while unless `idle`; returns when
// a's direct path last changed to nothing, if it did.
std::optional<Clock::time_point> run(Pair& p, Clock::duration span, bool answering, Clock::duration step = 10ms,
                                     bool idle = false) {
  std::optional<Clock::time_point> lost;
  auto end = p.now + span;
  while (p.now < end) {
    Datagrams out, back, ignored;
    bool had = p.a.direct().has_value();
    if (!idle) p.a.traffic(p.now);
    p.a.poll(p.now, out);
    if (answering) {
      p.b_answers(out, back);
      for (const auto& g : back) p.a.on_probe(Pair::kB, g.bytes, p.now, ignored);
    }
    if (had && !p.a.direct()) lost = p.now;
    p.now += step;
  }
  return lost;
}

TEST(QuicPathChoice, ADirectPathFromTheStartIsCheckedAndGivesWayToTheRelayWithinTheFallback) {
  Pair p;
  // b knows a too (its own connection's candidates), so it answers a's checks.
  p.b.candidates({Pair::kA}, p.now);
  p.a.born_direct(Pair::kB, p.now);
  ASSERT_EQ(p.a.direct(), Pair::kB);
  EXPECT_FALSE(run(p, 20s, true)) << "an answering direct path was given up";
  EXPECT_EQ(p.a.direct(), Pair::kB);
  EXPECT_FALSE(p.a.fell_back());

  auto cut = p.now;
  auto lost = run(p, 5s, false);
  ASSERT_TRUE(lost) << "a silent direct path was kept";
  EXPECT_GT(*lost - cut, punch::PathLimits{}.fallback - punch::PathLimits{}.check);
  EXPECT_LE(*lost - cut, 2s);
  EXPECT_TRUE(p.a.fell_back()) << "nothing says the relay is to carry the connection";

  // The path answers again: the next punch finds it (the one soon after the loss met the cut), and
  // the standby is left.
  run(p, 45s, true);
  EXPECT_EQ(p.a.direct(), Pair::kB);
  EXPECT_FALSE(p.a.fell_back());
}

// An idle direct path costs nothing: it is not probed while its connection sends nothing, however
// long. Traffic on it (a message, a keep-alive) wakes the choice, which probes at once: a path that
// answers is kept; one that died while idle is given up for the relay within `first_answer`, its
// check seen through even when the traffic was a single packet.
TEST(QuicPathChoice, AnIdleDirectPathIsNotProbedAndTrafficOnItProvesItAtOnce) {
  const punch::PathLimits limits;
  for (bool answering : {true, false}) {
    SCOPED_TRACE(answering ? "the path answers" : "the path died while idle");
    Pair p;
    p.b.candidates({Pair::kA}, p.now);
    p.a.born_direct(Pair::kB, p.now);
    run(p, 2s, true);  // in use, then
    ASSERT_EQ(p.a.direct(), Pair::kB);
    EXPECT_FALSE(p.a.traffic(p.now)) << "a path in use asks for a poll at every packet";
    EXPECT_FALSE(p.a.unproven()) << "a path in use and answering is copied to the relay";
    const auto checked = p.a.probes_sent();
    EXPECT_GE(checked, 6u) << "a path in use was not checked";
    run(p, 1s, true, 10ms, true);  // traffic ends, the check under way answered
    const auto settled = p.a.probes_sent();
    EXPECT_LE(settled, checked + 1) << "checked on with no traffic";
    run(p, 1h, answering, 1s, true);
    EXPECT_TRUE(p.a.idle());
    EXPECT_EQ(p.a.probes_sent(), settled) << "an idle path was probed";
    Datagrams out;
    EXPECT_EQ(p.a.poll(p.now, out), Clock::time_point::max()) << "an idle path asks to be polled";
    EXPECT_TRUE(out.empty());

    // One packet, then nothing again.
    const auto started = p.now;
    EXPECT_TRUE(p.a.traffic(p.now)) << "traffic on an idle path did not ask for a poll";
    EXPECT_TRUE(p.a.traffic(p.now)) << "a packet before the poll did not ask again (a missed wake would stay missed)";
    EXPECT_TRUE(p.a.unproven()) << "the first packets on a path idle for an hour go on it alone";
    auto lost = run(p, 5s, answering, 10ms, true);
    EXPECT_GT(p.a.probes_sent(), settled) << "traffic did not prove the path";
    EXPECT_FALSE(p.a.unproven()) << "copies through the relay go on";
    if (answering) {
      EXPECT_FALSE(lost) << "an answering path was given up";
      EXPECT_EQ(p.a.direct(), Pair::kB);
      EXPECT_TRUE(p.a.idle()) << "the path stayed checked once its traffic ended";
    } else {
      ASSERT_TRUE(lost) << "a dead path was kept once traffic started on it";
      EXPECT_GE(*lost - started, limits.first_answer);
      EXPECT_LE(*lost - started, limits.first_answer + 20ms);
      EXPECT_TRUE(p.a.fell_back());
    }
  }
}

// When each punch of `a` toward a candidate that never answers starts, over `span`.
std::vector<Clock::time_point> punch_starts(Pair& p, Clock::duration span) {
  std::vector<Clock::time_point> starts;
  auto end = p.now + span;
  bool punching = false;
  while (p.now < end) {
    Datagrams out;
    auto due = p.a.poll(p.now, out);
    if (!out.empty() && !punching) starts.push_back(p.now);
    punching = !p.a.next_punch().has_value();
    p.now = std::max(due, p.now + 1ms);
  }
  return starts;
}

TEST(QuicPathChoice, AFailedPunchIsTriedAgainBackingOff) {
  Pair p;
  p.a.candidates({at("203.0.113.9")}, p.now);
  auto start = p.now;
  auto starts = punch_starts(p, 13min);
  ASSERT_GE(starts.size(), 6u);
  EXPECT_EQ(starts[0], start);
  // Each punch's rounds take a few seconds; the wait after it doubles, from past a NAT's 30 s hold
  // on an unanswered entry up to the most.
  std::vector<Clock::duration> gaps;
  for (size_t i = 1; i < starts.size(); ++i) gaps.push_back(starts[i] - starts[i - 1]);
  const punch::PathLimits limits;
  const auto rounds = 3150ms;  // the sum of the rounds' waits
  // Every punch opens our NAT first; the first (both ends start it together) waits less before its rounds.
  const auto first = limits.first_lead + rounds;
  const auto retried = limits.opening_lead + rounds;
  // The ends take turns at going first: the one with the lower id waits longer after odd counts.
  const bool lower = p.ka.public_key() < p.kb.public_key();
  auto turn = [&](size_t failed) {
    return failed > 0 && (failed % 2 == 1) == lower ? limits.repunch_turn : Clock::duration(0);
  };
  EXPECT_EQ(gaps[0], first + limits.repunch_first + turn(1));
  EXPECT_EQ(gaps[1], retried + 2 * limits.repunch_first + turn(2) - turn(1));
  EXPECT_EQ(gaps[2], retried + 4 * limits.repunch_first + turn(3) - turn(2));
  EXPECT_EQ(gaps.back(), retried + limits.repunch_most + turn(gaps.size()) - turn(gaps.size() - 1));
  EXPECT_GT(limits.repunch_first, 30s);
  EXPECT_EQ(p.a.failed_punches(), starts.size() - (p.a.next_punch() ? 0 : 1));
}

// Two ends whose punches keep failing together: on each try one goes first, the other a turn later,
// and the first is not the same end twice running.
TEST(QuicPathChoice, TwoEndsTakeTurnsAtGoingFirstWhenTheirPunchesFail) {
  Pair p;
  p.a.candidates({at("203.0.113.9")}, p.now);
  p.b.candidates({at("198.51.100.9")}, p.now);
  std::vector<Clock::time_point> a_starts, b_starts;
  bool a_punching = false, b_punching = false;
  for (auto end = p.now + 8min; p.now < end; p.now += 10ms) {
    Datagrams out;
    p.a.poll(p.now, out);
    if (!out.empty() && !a_punching) a_starts.push_back(p.now);
    a_punching = !p.a.next_punch();
    out.clear();
    p.b.poll(p.now, out);
    if (!out.empty() && !b_punching) b_starts.push_back(p.now);
    b_punching = !p.b.next_punch();
  }
  ASSERT_GE(std::min(a_starts.size(), b_starts.size()), 4u);
  std::optional<bool> a_went_first;
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(fmt::format("try {}", i + 1));
    auto apart = a_starts[i] > b_starts[i] ? a_starts[i] - b_starts[i] : b_starts[i] - a_starts[i];
    EXPECT_EQ(apart, punch::PathLimits{}.repunch_turn);
    bool a_first = a_starts[i] < b_starts[i];
    if (a_went_first) EXPECT_NE(a_first, *a_went_first) << "the same end went first twice running";
    a_went_first = a_first;
  }
}

// What `a` sends toward candidates that never answer, polled when it says, until `failed` punches
// have failed: each datagram with when it left and how many punches had failed by then.
struct Sent {
  Clock::time_point at;
  uint64_t failed;
  PathChoice::Datagram g;
};
std::vector<Sent> sends_until(Pair& p, uint64_t failed) {
  std::vector<Sent> sent;
  while (p.a.failed_punches() < failed) {
    Datagrams out;
    auto due = p.a.poll(p.now, out);
    for (auto& g : out) sent.push_back({p.now, p.a.failed_punches(), std::move(g)});
    p.now = std::max(due, p.now + 1ms);
  }
  return sent;
}

// Behind two routers that let unasked packets in, whichever end's probe reaches the other's router
// before that end's own packet went out spoils the punch. A punch therefore first opens our own NAT
// with probes that die before the peer's router, to every candidate, and sends full probes only once
// the other end has done the same: a relay round trip and a little later for the first punch (both
// ends start it on each other's candidates), longer where ours starts ahead of the peer's (its list
// waited for our consent, and it starts on ours), up to a turn and a relay round trip later for a
// punch tried again.
TEST(QuicPathChoice, APunchOpensOurNatFirstAndProbesInFullOnlyAfterTheLead) {
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "ours starts ahead of the peer's" : "both start on each other's lists");
    Pair p;
    const std::vector<udp::endpoint> cands = {at("203.0.113.9"), at("198.51.100.7", 5000)};
    const auto relay_rtt = 40ms;
    p.a.relay_rtt(relay_rtt);
    p.a.candidates(cands, p.now, ahead);
    auto sent = sends_until(p, 2);
    const punch::PathLimits limits;
    auto to_each = [&](const std::vector<const Sent*>& batch) {
      std::vector<udp::endpoint> to;
      for (auto* s : batch) to.push_back(s->g.to);
      std::sort(to.begin(), to.end());
      auto want = cands;
      std::sort(want.begin(), want.end());
      return to == want;
    };
    for (uint64_t punch = 0; punch < 2; ++punch) {
      SCOPED_TRACE(punch == 0 ? "the first punch" : "the punch tried again");
      std::map<Clock::time_point, std::vector<const Sent*>> opening, full;
      for (const auto& s : sent) {
        if (s.failed != punch) continue;
        EXPECT_TRUE(s.g.hops == 0 || s.g.hops == punch::kOpeningHops) << int(s.g.hops);
        (s.g.hops == 0 ? full : opening)[s.at].push_back(&s);
      }
      ASSERT_FALSE(full.empty());
      // Every round of full probes, none of them taken by the opening: the punch fails only after all.
      EXPECT_EQ(full.size(), std::size(punch::kRoundWaits));
      for (const auto& [at, batch] : full) EXPECT_TRUE(to_each(batch)) << "a round missed a candidate";
      ASSERT_EQ(opening.size(), 1u) << "not one opening, at the punch's start";
      const auto start = opening.begin()->first;
      EXPECT_TRUE(to_each(opening.begin()->second)) << "the opening missed a candidate";
      const auto lead = punch == 1 ? limits.opening_lead : relay_rtt + (ahead ? limits.ahead_lead : limits.first_lead);
      EXPECT_EQ(full.begin()->first, start + lead) << "full probes before the other end opened its NAT";
    }
  }
}

// The opening probes come out of the budget a peer's candidates buy, as every probe to an unproven
// address does: with a burst of two, refilled by one each 16 s, the first punch's opening takes it
// all, the wait before the punch tried again refills it, its opening takes it all again, and the
// rounds send nothing.
TEST(QuicPathChoice, OpeningProbesComeOutOfTheProbeBudget) {
  Pair p;
  punch::PathLimits limits;
  limits.probe_burst = 2;
  limits.probe_refill = 16s;
  p.a = PathChoice(p.key, p.ka.public_key(), p.kb.public_key(), limits, p.now);
  p.a.candidates({at("203.0.113.9"), at("198.51.100.7", 5000)}, p.now);
  auto sent = sends_until(p, 2);
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].failed, i < 2 ? 0u : 1u);
    EXPECT_EQ(sent[i].g.hops, punch::kOpeningHops);
  }
  EXPECT_EQ(p.a.probes_sent(), 4u);
}

TEST(QuicPathChoice, AChangeOfOurAddressesPunchesAtOnce) {
  Pair p;
  p.a.candidates({at("203.0.113.9")}, p.now);
  Datagrams out;
  while (true) {
    auto due = p.a.poll(p.now, out);
    if (p.a.failed_punches() != 0) break;
    p.now = due;
  }
  ASSERT_TRUE(p.a.next_punch());
  ASSERT_GE(*p.a.next_punch(), p.now + punch::PathLimits{}.repunch_first);
  out.clear();
  p.a.network_changed();
  p.a.poll(p.now, out);
  EXPECT_FALSE(out.empty()) << "no punch after the network changed";
}

TEST(QuicPathChoice, APeersCandidateListsBuyBoundedProbes) {
  // A new list of 8 addresses nobody answers, over a minute: ten a second, and one a little over
  // each second (each then buys a punch of its own).
  for (auto every : {100ms, 1100ms}) {
    SCOPED_TRACE(fmt::format("a list every {} ms", every.count()));
    Pair p;
    uint64_t lists = 0;
    auto end = p.now + 60s;
    Datagrams out;
    while (p.now < end) {
      std::vector<udp::endpoint> list;
      for (int i = 0; i < 8; ++i) list.push_back(at("192.0.2.1", uint16_t(1000 + lists * 8 + i)));
      ++lists;
      p.a.candidates(list, p.now);
      for (auto step = p.now + every; p.now < step; p.now += 10ms) p.a.poll(p.now, out);
    }
    const punch::PathLimits limits;
    auto most = static_cast<size_t>(limits.probe_burst) + static_cast<size_t>(60s / limits.probe_refill) + 1;
    EXPECT_LE(out.size(), most) << "probes to addresses a peer named";
    EXPECT_GT(out.size(), 0u);
    std::printf("%llu lists of 8 in 60 s: %zu probes\n", (unsigned long long)lists, out.size());
  }
}

TEST(QuicPathChoice, TwoEndsPunchingTowardEachOtherBothGoDirect) {
  Pair p;
  p.a.candidates({Pair::kB}, p.now);
  p.b.candidates({Pair::kA}, p.now);
  for (int i = 0; i < 100 && !(p.a.direct() && p.b.direct()); ++i) {
    Datagrams from_a, from_b;
    p.a.poll(p.now, from_a);
    p.b.poll(p.now, from_b);
    // Delivered until nothing more is said.
    while (!from_a.empty() || !from_b.empty()) {
      Datagrams to_a, to_b;
      for (const auto& g : from_a) p.b.on_probe(Pair::kA, g.bytes, p.now, to_a);
      for (const auto& g : from_b) p.a.on_probe(Pair::kB, g.bytes, p.now, to_b);
      from_a = std::move(to_b);
      from_b = std::move(to_a);
    }
    p.now += 10ms;
  }
  EXPECT_EQ(p.a.direct(), Pair::kB);
  EXPECT_EQ(p.b.direct(), Pair::kA);
}

}  // namespace
}  // namespace zn::quic::test
