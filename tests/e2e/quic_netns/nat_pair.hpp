#pragma once
// The NAT tests' pair of endpoints behind their routers (`NetnsLab::make_internet`), the relay between
// them, and what their cases share: an echo exchange of numbered frames and the wait for a path.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>

#include "harness.hpp"
#include "netns.hpp"
#include "quic/mapping/port_map.hpp"
#include "quic/server/relay_server.hpp"

namespace zn::quic::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The NAT tests' internet (`NetnsLab::make_internet`): the relay on r, router A .11, router B .12 of
// 10.214.0.0/24 (`internet_`), host X at 10.215.N.2 behind router X (namespace "Xr").
class NatTest : public NetnsTest {
 protected:
  void SetUp() override {
    if (auto why = cannot_make_nat()) GTEST_SKIP() << *why;
    if (!make_internet("zn" + std::to_string(getpid() % 100000)))
      GTEST_SKIP() << "network namespaces cannot be made here; skipped";
  }
};

// A frame that says which it is: a misplaced or doubled one shows.
inline Bytes numbered_frame(uint32_t i) {
  Bytes f = pattern(64 + (i % 5) * 300, static_cast<uint8_t>(i));
  f[0] = static_cast<uint8_t>(i >> 24);
  f[1] = static_cast<uint8_t>(i >> 16);
  f[2] = static_cast<uint8_t>(i >> 8);
  f[3] = static_cast<uint8_t>(i);
  return f;
}

// Sends frames [from, to) on the stream and checks each echo; `done` counts the echoes checked.
inline asio::awaitable<int> exchange(BiStream* bi, uint32_t from, uint32_t to, std::atomic<uint32_t>* done) {
  int wrong = 0;
  for (uint32_t i = from; i < to; ++i) {
    auto f = numbered_frame(i);
    co_await write_frame(bi->send, f);
    if (co_await read_frame(bi->recv) != f) ++wrong;
    done->fetch_add(1);
  }
  co_return wrong;
}

// As `exchange`, numbering from 0, until `stop` is set: traffic that goes on whatever a test does
// meanwhile, however fast the machine (an exchange of a thousand can end before a cut it means to see).
inline asio::awaitable<int> exchange_until(BiStream* bi, const std::atomic<bool>* stop, std::atomic<uint32_t>* done) {
  int wrong = 0;
  for (uint32_t i = 0; !*stop; ++i) {
    auto f = numbered_frame(i);
    co_await write_frame(bi->send, f);
    if (co_await read_frame(bi->recv) != f) ++wrong;
    done->fetch_add(1);
  }
  co_return wrong;
}

// Waits until a third of a running exchange of 1000 has come back; false when it ended first.
inline bool a_third_through(const std::atomic<uint32_t>& done, std::future<int>& run) {
  return zn::test::eventually([&] {
           return done >= 333 || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
         }) &&
         done >= 333;
}

// Milliseconds until the next message of a running exchange comes back (the one under way at a cut).
inline long long delay_of_next(const std::atomic<uint32_t>& done, std::future<int>& run) {
  auto from = Clock::now();
  uint32_t seen = done;
  zn::test::eventually([&] { return done > seen || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return ms_since(from);
}

// The first path snapshot whose selected path is (or is not) relayed; nothing if the connection ends.
inline asio::awaitable<std::optional<PathInfo>> until_selected(PathWatcher watch, bool relay) {
  while (auto snap = co_await watch.next())
    for (const auto& p : snap->paths)
      if (snap->selected && p.id == *snap->selected && p.relay == relay) co_return p;
  co_return std::nullopt;
}

// Two endpoints behind their NATs, b dialling a through the relay alone (so nothing but the punch
// can make the path direct), with one echo stream open.
struct Pair {
  Host a, b, r;
  RelayUrl url;
  RelayServer relay;
  std::shared_ptr<detail::EndpointImpl> a_impl, b_impl;
  Endpoint ea, eb;
  std::shared_ptr<EchoProto> echo = std::make_shared<EchoProto>();
  Router router;
  Connection conn;
  BiStream bi;
  Clock::time_point connected;

  // `internet`: the first three parts of the relay's address (x.y.z.3). `paths`: the direct paths'
  // limits, as how long a direct path may leave probes unanswered before the relay takes over again (a
  // test that does not mean that limit lengthens it, as a starved machine answers late), or when a
  // failed punch is tried again. `straight_to`: see below. `look_up`: b dials as a team's machine
  // does, with the addresses the relay's record of a names (a publishes there), once that record
  // names router A's outside address. `limits`: both endpoints' (the real ones unless a test lengthens
  // them).
  Pair(const std::string& ns_a, const std::string& ns_b, const std::string& ns_r,
       const std::string& internet = "10.214.0.", std::optional<detail::PortMapOptions> a_maps_port = {},
       punch::PathLimits paths = {}, std::optional<std::string> straight_to = {}, bool look_up = false,
       EndpointLimits limits = {})
      : a(ns_a), b(ns_b), r(ns_r), url(*RelayUrl::parse("http://" + internet + "3:3340")), relay(r.ex(), [&] {
          RelayServerOptions ro;
          ro.listen = asio::ip::tcp::endpoint(asio::ip::make_address(internet + "3"), 3340);
          return ro;
        }()) {
    r.run([](RelayServer* rs) -> asio::awaitable<void> {
      rs->start();
      co_return;
    }(&relay));
    a_impl = bind_on(a, a_maps_port, paths, look_up, limits);
    b_impl = bind_on(b, {}, paths, look_up, limits);
    ea = Endpoint(a_impl);
    eb = Endpoint(b_impl);
    router = RouterBuilder(ea).accept("test/echo", echo).spawn(a.ex());
    a.run(ea.online());
    b.run(eb.online());
    // `straight_to`: a's host address, which b dials beside the relay (the straight dial goes first).
    std::vector<asio::ip::udp::endpoint> straight;
    if (straight_to) straight.emplace_back(asio::ip::make_address(*straight_to), loopback(ea).port());
    if (look_up) {
      const asio::ip::udp::endpoint outside(asio::ip::make_address(internet + "11"), loopback(ea).port());
      if (!zn::test::eventually([&] { return relay_names(outside); }))
        throw Error("the relay's record of a never named its outside address");
    }
    conn = b.run(eb.connect(EndpointAddr{ea.id(), {url}, straight}, "test/echo"));
    conn.allow_direct();
    connected = Clock::now();
    bi = b.run(conn.open_bi());
  }
  // Whether the relay's record of a, as b looks it up, names `at`.
  bool relay_names(const asio::ip::udp::endpoint& at) {
    auto found = b.run([](std::shared_ptr<detail::EndpointImpl> i, RelayUrl url, EndpointId id) -> asio::awaitable<Resolved> {
      co_return co_await detail::on_strand<Resolved>(
          i->strand, i->relay_resolve(url, id, std::chrono::steady_clock::now() + std::chrono::seconds(2)));
    }(b_impl, url, ea.id()));
    return found.record && std::find(found.record->direct.begin(), found.record->direct.end(), at) != found.record->direct.end();
  }
  std::shared_ptr<detail::EndpointImpl> bind_on(Host& h, std::optional<detail::PortMapOptions> map_port,
                                                const punch::PathLimits& paths, bool look_up, const EndpointLimits& limits) {
    detail::EndpointConfig cfg;
    cfg.key = SecretKey::generate();
    cfg.limits = limits;
    cfg.relays = {url};
    if (look_up) cfg.lookup = {url};
    cfg.paths = paths;
    if (map_port) {
      // PCP's and NAT-PMP's router named: the default route is found in /proc/net/route, which is
      // the process's namespace (the test's), not that of this host's thread.
      map_port->gateway = asio::ip::make_address_v4("10.215.1.1");
      cfg.port_mapping = router_port_mapping(*map_port);
    }
    auto impl = std::make_shared<detail::EndpointImpl>(h.ex(), std::move(cfg));
    h.run([](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<void> {
      co_await detail::on_strand<void>(i->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<void> {
        i->start();
        co_return;
      }(i));
    }(impl));
    return impl;
  }
  // Waits until both ends send on the direct path; a's side of the connection.
  Connection both_direct() {
    if (!b.run(until_selected(conn.watch_paths(), false))) throw Error("the connection ended before it went direct");
    Connection theirs;
    {
      std::lock_guard lock(echo->mu);
      if (echo->conns.size() != 1) throw Error("a accepted " + std::to_string(echo->conns.size()) + " connections");
      theirs = echo->conns[0];
    }
    if (!a.run(until_selected(theirs.watch_paths(), false))) throw Error("a never went direct");
    return theirs;
  }
  // The punch attempts of an endpoint that ended without a direct path.
  // Whether `impl`'s direct path to `peer` is held and left unprobed for want of traffic.
  bool idle(Host& h, const std::shared_ptr<detail::EndpointImpl>& impl, const EndpointId& peer) {
    return h.run([](std::shared_ptr<detail::EndpointImpl> i, EndpointId peer) -> asio::awaitable<bool> {
      co_return co_await detail::on_strand<bool>(i->strand, [](std::shared_ptr<detail::EndpointImpl> i, EndpointId peer) -> asio::awaitable<bool> {
        co_return i->direct_idle(peer);
      }(i, peer));
    }(impl, peer));
  }
  uint64_t failed_punches(Host& h, const std::shared_ptr<detail::EndpointImpl>& impl) {
    return h.run([](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
      co_return co_await detail::on_strand<uint64_t>(i->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
        co_return i->failed_punches();
      }(i));
    }(impl));
  }
  ~Pair() {
    conn.close(0, "bye");
    try {
      b.run(eb.close());
      a.run(router.shutdown());
      r.run(relay.stop());
    } catch (...) {
    }
  }
};

// The same lab; suites of their own so that the slow cases run side by side.
class NatCutTest : public NatTest {};
class NatRelayLossTest : public NatTest {};

// The internet with a hop between the two routers (NetnsLab::hop_between_routers_), as between two
// machines on the internet: a probe that leaves its own router with no hop to spare dies on the way.
class NatHopTest : public NatTest {
 protected:
  NatHopTest() { hop_between_routers_ = true; }
};

}  // namespace zn::quic::test
