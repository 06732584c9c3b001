// A model of the first punch between two hosts behind routers that masquerade and let unasked packets
// in, with a router hop between them: a datagram that reaches a router before its host's own packet
// toward that sender went out becomes an entry of the router's own, and while it lasts the router maps
// its host's packets toward that sender to another port. Random relay trips, random times each end
// takes to act on the other's list, random delays on the direct path (so reordering), doubled
// datagrams; which end starts ahead (the other's list waited for its consent) or both on each other's
// lists. What users rely on: the pair goes direct on its first punch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "quic/path_choice.hpp"

// Its own namespace: the suite's sources are compiled as one.
namespace zn::quic::test::path_nat {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using punch::Clock;
using punch::PathChoice;
using Datagrams = std::vector<PathChoice::Datagram>;

constexpr uint16_t kHostPort = 4000;

// A router's outside address, its host's mappings toward each remote (the outside port used) and the
// entries of its own that unasked datagrams left (until when they hold).
struct Router {
  asio::ip::address outside;
  std::map<udp::endpoint, uint16_t> mapped;
  std::map<udp::endpoint, Clock::time_point> stray;
  uint16_t next_port = 5000;
};

struct World {
  std::mt19937_64 rng;
  SecretKey ka = SecretKey::generate(), kb = SecretKey::generate();
  punch::Key key = *punch::path_key(ka, kb.public_key());
  Clock::time_point now = Clock::time_point{} + 1h;
  Router routers[2] = {{make_address("198.51.100.1"), {}, {}, 5000}, {make_address("203.0.113.2"), {}, {}, 5000}};
  std::optional<PathChoice> ends[2];
  Clock::time_point due[2] = {Clock::time_point::max(), Clock::time_point::max()};
  struct Flight {
    int router;
    udp::endpoint from;
    uint16_t port;  // the router's outside port it was sent to
    Bytes bytes;
  };
  std::multimap<Clock::time_point, Flight> flights;

  explicit World(uint64_t seed) : rng(seed) {}
  Clock::duration uniform(int lo_ms, int hi_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo_ms, hi_ms)(rng));
  }

  // Host `from` sends through its router; a datagram of hop limit 2 dies at the hop between the routers.
  void send(int from, Datagrams& out) {
    auto& r = routers[from];
    for (const auto& g : out) {
      auto it = r.mapped.find(g.to);
      if (it == r.mapped.end()) {
        // A stray entry from that sender holds the port: masquerade picks another.
        auto stray = r.stray.find(g.to);
        const bool taken = stray != r.stray.end() && stray->second > now;
        it = r.mapped.emplace(g.to, taken ? r.next_port++ : kHostPort).first;
      }
      if (g.hops == punch::kOpeningHops) continue;
      const int to = 1 - from;
      if (g.to.address() != routers[to].outside) continue;
      const udp::endpoint source(r.outside, it->second);
      for (int copies = std::bernoulli_distribution(0.05)(rng) ? 2 : 1; copies > 0; --copies)
        flights.emplace(now + uniform(1, 20), Flight{to, source, g.to.port(), g.bytes});
    }
    out.clear();
  }
  // A datagram at router `f.router`: to its host where the host's mapping toward the sender is that
  // port; else an entry of the router's own (30 s, kept alive by more of the same).
  void arrive(const Flight& f, Datagrams& out) {
    auto& r = routers[f.router];
    auto it = r.mapped.find(f.from);
    if (it != r.mapped.end() && it->second == f.port) {
      ends[f.router]->on_probe(f.from, f.bytes, now, out);
      send(f.router, out);
      due[f.router] = now;
      return;
    }
    if (f.port == kHostPort) r.stray[f.from] = now + 30s;
  }
  void run_until(Clock::time_point until) {
    Datagrams out;
    while (true) {
      auto next = std::min(due[0], due[1]);
      if (!flights.empty()) next = std::min(next, flights.begin()->first);
      if (next > until) break;
      now = std::max(now, next);
      if (!flights.empty() && flights.begin()->first <= now) {
        auto f = flights.extract(flights.begin()).mapped();
        arrive(f, out);
        continue;
      }
      const int who = due[0] <= due[1] ? 0 : 1;
      due[who] = std::max(ends[who]->poll(now, out), now + 1ms);
      send(who, out);
    }
    now = until;
  }
};

// One seeded run under `limits`; what went wrong, if anything.
std::optional<std::string> first_punch(uint64_t seed, const punch::PathLimits& limits) {
  World w(seed);
  const udp::endpoint at[2] = {{w.routers[0].outside, kHostPort}, {w.routers[1].outside, kHostPort}};
  w.ends[0].emplace(w.key, w.ka.public_key(), w.kb.public_key(), limits, w.now);
  w.ends[1].emplace(w.key, w.kb.public_key(), w.ka.public_key(), limits, w.now);
  // The relay's one-way trip, and when each end starts: one ahead, the other a trip and the time its
  // machine takes to act later; or both on each other's lists, less than a trip apart.
  const auto trip = w.uniform(1, 60);
  const bool one_ahead = std::bernoulli_distribution(0.5)(w.rng);
  const int first = std::bernoulli_distribution(0.5)(w.rng) ? 0 : 1;
  const auto later = one_ahead ? trip + w.uniform(0, 50) : w.uniform(0, static_cast<int>(trip / 1ms));
  const auto t0 = w.now;
  for (int i = 0; i < 2; ++i) w.ends[i]->relay_rtt(2 * trip + w.uniform(0, 10));
  w.ends[first]->candidates({at[1 - first]}, w.now, one_ahead);
  w.due[first] = w.now;
  w.run_until(t0 + later);
  w.ends[1 - first]->candidates({at[first]}, w.now);
  w.due[1 - first] = w.now;
  for (auto until = w.now + 5s; w.now < until;) {
    w.run_until(w.now + 10ms);
    if (w.ends[0]->direct() && w.ends[1]->direct()) break;
  }
  for (int i = 0; i < 2; ++i) {
    if (!w.ends[i]->direct() || w.ends[i]->failed_punches() != 0)
      return fmt::format("end {} not direct on its first punch ({} ahead: {}, started {} ms apart, relay trip {} ms)", i,
                         first, one_ahead, later / 1ms, trip / 1ms);
  }
  return std::nullopt;
}

TEST(QuicPathChoiceNat, ModelTwoRoutersThatLetUnaskedPacketsInGoDirectOnTheFirstPunch) {
  const char* seed_env = std::getenv("ZN_PATH_MODEL_SEED");
  const uint64_t base = seed_env ? std::strtoull(seed_env, nullptr, 10) : std::random_device{}();
  int failures = 0;
  for (uint64_t i = 0; i < 300 && failures < 3; ++i)
    if (auto fault = first_punch(base + i, {})) {
      ++failures;
      ADD_FAILURE() << "seed " << base + i << ": " << *fault;
    }
}

// Seeds on which the first punch probed in full at once, as it used to, and failed.
TEST(QuicPathChoiceNat, ModelKnownSeeds) {
  for (uint64_t seed : {506204265ull, 506204266ull, 506204268ull}) {
    auto fault = first_punch(seed, {});
    EXPECT_FALSE(fault) << "seed " << seed << ": " << *fault;
  }
}

}  // namespace
}  // namespace zn::quic::test::path_nat
