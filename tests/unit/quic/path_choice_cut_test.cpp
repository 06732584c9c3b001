// The path choice across cuts of a direct path, on a clock the test moves: a pair that was direct falls
// back to the relay and takes its path back soon after it answers again, however long the cut; a pair
// that never went direct sends nothing between its punches. Then a model: two ends on a simulated
// network that delays, duplicates and reorders, cut at random for random lengths, with an adversary
// replaying what it saw from addresses of its own.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "quic/path_choice.hpp"

// Its own namespace: the suite's sources are compiled as one.
namespace zn::quic::test::path_cut {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using punch::Clock;
using punch::PathChoice;
using Datagrams = std::vector<PathChoice::Datagram>;

const udp::endpoint kA(make_address("198.51.100.1"), 4000), kB(make_address("203.0.113.2"), 4000);

// Two ends of a pair on a network of their own: what one sends to the other's address arrives after
// `delay` unless the path is cut; each end is polled when it asks and at once after a datagram came.
struct Net {
  struct Flight {
    int to;
    udp::endpoint from;
    Bytes bytes;
  };
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  punch::Key key = *punch::path_key(ka, kb.public_key());
  Clock::time_point now = Clock::time_point{} + 1h;
  PathChoice ends[2] = {{key, ka.public_key(), kb.public_key(), {}, now}, {key, kb.public_key(), ka.public_key(), {}, now}};
  const udp::endpoint addrs[2] = {kA, kB};
  Clock::time_point due[2] = {now, now};
  std::multimap<Clock::time_point, Flight> flights;
  bool cut = false;
  // Whether each end's connection sends (a packet before each poll of it), as one in use does.
  bool in_use[2] = {true, true};
  Clock::duration delay = 5ms;
  // Told of every datagram put on the network, and whether the cut dropped it.
  std::function<void(int from, const PathChoice::Datagram&, bool dropped)> on_send = [](int, const auto&, bool) {};

  void send(int from, Datagrams& out) {
    for (const auto& g : out) {
      const int to = 1 - from;
      const bool dropped = cut || g.to != addrs[to];
      on_send(from, g, dropped);
      if (!dropped) flights.emplace(now + delay_of(), Flight{to, addrs[from], g.bytes});
    }
    out.clear();
  }
  virtual Clock::duration delay_of() { return delay; }
  virtual ~Net() = default;

  // Runs every event up to `until`.
  void run_until(Clock::time_point until) {
    Datagrams out;
    while (true) {
      // An end in use sends all the while: traffic wakes one that waits for it.
      for (int i = 0; i < 2; ++i)
        if (in_use[i] && ends[i].traffic(now)) due[i] = now;
      auto next = std::min(due[0], due[1]);
      if (!flights.empty()) next = std::min(next, flights.begin()->first);
      if (next > until) break;
      now = std::max(now, next);
      if (!flights.empty() && flights.begin()->first <= now) {
        auto f = flights.extract(flights.begin()).mapped();
        ends[f.to].on_probe(f.from, f.bytes, now, out);
        send(f.to, out);
        due[f.to] = now;
        continue;
      }
      const int who = due[0] <= due[1] ? 0 : 1;
      if (in_use[who]) ends[who].traffic(now);
      due[who] = std::max(ends[who].poll(now, out), now + 1ms);
      send(who, out);
    }
    now = until;
  }
  bool both_direct() const { return ends[0].direct() == kB && ends[1].direct() == kA; }
  // Runs until both ends are direct, or `most` has passed; how long it took.
  std::optional<Clock::duration> until_direct(Clock::duration most, Clock::duration step = 10ms) {
    const auto from = now;
    while (!both_direct()) {
      if (now - from > most) return std::nullopt;
      run_until(now + step);
    }
    return now - from;
  }
  void start() {
    ends[0].candidates({kB}, now);
    ends[1].candidates({kA}, now);
  }
};

// A pair that held a direct path, cut for a while: both ends fall back to the relay, and once the path
// answers again they take it back within about one recheck of each other's probes, not at the next
// punch the backoff allows (32 s after the one that met the cut, later still after a long cut).
TEST(QuicPathChoiceCut, APairThatWasDirectTakesItsPathBackSoonAfterItAnswersAgain) {
  const punch::PathLimits limits;
  for (auto cut : {std::chrono::duration_cast<Clock::duration>(3s), Clock::duration(10s), Clock::duration(45s),
                   Clock::duration(10min)}) {
    SCOPED_TRACE(fmt::format("a cut of {} s", std::chrono::duration_cast<std::chrono::seconds>(cut).count()));
    Net n;
    n.start();
    ASSERT_TRUE(n.until_direct(1s)) << "the pair never went direct";
    n.cut = true;
    n.run_until(n.now + cut);
    EXPECT_FALSE(n.ends[0].direct() || n.ends[1].direct()) << "a silent path was kept";
    EXPECT_TRUE(n.ends[0].fell_back() && n.ends[1].fell_back());
    n.cut = false;
    auto back = n.until_direct(1min);
    ASSERT_TRUE(back) << "not direct a minute after the cut was lifted";
    EXPECT_LE(*back, limits.recheck + 2 * n.delay + 10ms);
    EXPECT_FALSE(n.ends[0].fell_back() || n.ends[1].fell_back()) << "the relay still stands in";
  }
}

// A pair that never went direct has no path of its own to look after: between its punches (backing
// off) it sends nothing.
TEST(QuicPathChoiceCut, APairThatNeverWentDirectSendsNothingBetweenItsPunches) {
  Net n;
  std::vector<Clock::time_point> sent;
  n.on_send = [&](int from, const PathChoice::Datagram&, bool) {
    if (from == 0) sent.push_back(n.now);
  };
  n.cut = true;
  n.start();
  n.run_until(n.now + 3min);
  ASSERT_GE(n.ends[0].failed_punches(), 2u);
  // Sends come in punches of a few seconds; between them at least the first backoff passes.
  size_t punches = 1;
  for (size_t i = 1; i < sent.size(); ++i) {
    const auto gap = sent[i] - sent[i - 1];
    if (gap > 10s) {
      ++punches;
      EXPECT_GE(gap, punch::PathLimits{}.repunch_first);
    }
  }
  EXPECT_EQ(punches, n.ends[0].failed_punches() + (n.ends[0].next_punch() ? 0 : 1));
}

// An idle pair sends nothing at all on its direct path; after a fallback, the lost path is probed
// again every second for `recheck_idle` only, then only once traffic starts again (at once, and it is
// taken back at its answer).
TEST(QuicPathChoiceCut, AnIdlePairSendsNothingAndProbesItsLostPathOnlyWithTraffic) {
  const punch::PathLimits limits;
  Net n;
  size_t sent = 0, proven = 0;
  n.on_send = [&](int from, const PathChoice::Datagram& g, bool) {
    if (from != 0) return;
    ++sent;
    if (g.proven) ++proven;
  };
  n.start();
  ASSERT_TRUE(n.until_direct(1s));
  n.in_use[0] = n.in_use[1] = false;
  n.run_until(n.now + 1s);
  sent = 0;
  n.run_until(n.now + 30min);
  EXPECT_EQ(sent, 0u) << "an idle pair's direct path was probed";
  EXPECT_EQ(n.ends[0].direct(), kB);

  n.in_use[0] = n.in_use[1] = true;
  n.cut = true;
  n.run_until(n.now + 3s);
  ASSERT_TRUE(n.ends[0].fell_back());
  n.in_use[0] = n.in_use[1] = false;
  n.run_until(n.now + limits.recheck_idle);
  proven = 0;
  n.run_until(n.now + 30min);
  EXPECT_EQ(proven, 0u) << "an idle pair's lost path was probed long after the fallback";
  n.cut = false;
  n.in_use[0] = true;
  const auto started = n.now;
  while (!n.ends[0].direct() && n.now - started < 10s) n.run_until(n.now + 1ms);
  EXPECT_EQ(n.ends[0].direct(), kB);
  EXPECT_LE(n.now - started, 2 * n.delay + 2ms) << "the lost path was not probed as traffic started";
}

// The model: a network with delays from 1 to 60 ms (so reordering), a twentieth of datagrams doubled,
// cuts of random length (a tenth of a second to a minute) at random times, and an adversary that
// keeps what it sees pass between them and replays it to either end from addresses it names; through
// a cut, each end sends or stays idle at random. What users
// rely on: a pair's packets go straight only to the other end, never to an address the adversary named; and once
// the path has answered again for 3 s after a cut, both ends send on it.
struct ModelNet : Net {
  std::mt19937_64& rng;
  explicit ModelNet(std::mt19937_64& r) : rng(r) {}
  Clock::duration delay_of() override { return std::chrono::milliseconds(std::uniform_int_distribution<int>(1, 60)(rng)); }
};

// One seeded run; what went wrong, if anything.
std::optional<std::string> model_run(uint64_t seed) {
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto ms = [&](int lo, int hi) { return Clock::duration(std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng))); };
  ModelNet n(rng);
  std::vector<Bytes> seen;
  n.on_send = [&](int from, const PathChoice::Datagram& g, bool dropped) {
    // The adversary sees what passes between the two ends (not what goes elsewhere: it can only name
    // addresses, not receive at them); doubled datagrams are the network's.
    if (g.to == n.addrs[1 - from] && seen.size() < 256) seen.push_back(g.bytes);
    if (!dropped && chance(0.05)) n.flights.emplace(n.now + n.delay_of(), Net::Flight{1 - from, n.addrs[from], g.bytes});
  };
  n.start();
  const auto t0 = n.now;
  std::optional<std::string> fault;
  auto check_paths = [&] {
    for (int i = 0; i < 2 && !fault; ++i)
      if (n.ends[i].direct() && *n.ends[i].direct() != n.addrs[1 - i])
        fault = fmt::format("end {} sends straight to {} at {} ms", i, n.ends[i].direct()->address().to_string(),
                            (n.now - t0) / 1ms);
  };
  // The run: whole stretches and cuts by turns, replays now and then.
  for (int stretch = 0; stretch < 6 && !fault; ++stretch) {
    const bool cut = stretch % 2 == 1;
    const auto length = cut ? (chance(0.3) ? ms(100, 1500) : ms(1500, 60'000)) : ms(3000, 20'000);
    n.cut = cut;
    // Through a cut either end may be idle (it sees the cut only when it sends); both send after it.
    for (auto& used : n.in_use) used = !cut || chance(0.5);
    const auto lifted = n.now;
    const auto end = n.now + length;
    while (n.now < end && !fault) {
      n.run_until(std::min(end, n.now + ms(10, 500)));
      check_paths();
      if (!seen.empty() && chance(0.1)) {
        const auto& bytes = seen[std::uniform_int_distribution<size_t>(0, seen.size() - 1)(rng)];
        const udp::endpoint from(asio::ip::make_address_v4(0xC0000200u + std::uniform_int_distribution<uint32_t>(1, 40)(rng)), 4000);
        n.flights.emplace(n.now + n.delay_of(), Net::Flight{chance(0.5) ? 0 : 1, from, bytes});
      }
      // Whole for 3 s after a cut (or since the start): both ends are direct.
      if (!cut && n.now - lifted >= 3s && !n.both_direct())
        fault = fmt::format("not direct {} ms after the path answered again (stretch {}, at {} ms)", (n.now - lifted) / 1ms,
                            stretch, (n.now - t0) / 1ms);
    }
  }
  return fault;
}

// 60 seeds from a random first one; ZN_PATH_MODEL_SEED and ZN_PATH_MODEL_RUNS set the first and the
// count (a longer run by hand, or a failure's seed again).
TEST(QuicPathChoiceCut, ModelAPairGoesBackToItsPathAfterEveryCutAndOnlyThere) {
  const char* first = std::getenv("ZN_PATH_MODEL_SEED");
  const char* runs = std::getenv("ZN_PATH_MODEL_RUNS");
  const uint64_t base = first ? std::strtoull(first, nullptr, 10) : std::random_device{}();
  const uint64_t count = runs ? std::strtoull(runs, nullptr, 10) : 60;
  int failures = 0;
  for (uint64_t i = 0; i < count && failures < 3; ++i) {
    const uint64_t seed = base + i;
    if (auto fault = model_run(seed)) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << ": " << *fault;
    }
  }
}

// Seeds that once found a fault, kept as fixed cases.
TEST(QuicPathChoiceCut, ModelKnownSeeds) {
  for (uint64_t seed : {1ull, 2ull, 3ull}) {
    auto fault = model_run(seed);
    EXPECT_FALSE(fault) << "seed " << seed << ": " << *fault;
  }
}

}  // namespace
}  // namespace zn::quic::test::path_cut
