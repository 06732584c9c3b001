// A team on direct paths, idle: N endpoints on loopback (20 by default), every pair connected through
// one relay and moved to a direct path, then left alone for a while (5 minutes by default) while
// each path is checked. Counts the connections that fell back to the relay meanwhile (each end
// counts its own), the probes and answers the rate limits kept back, and the ends still direct at the
// end. `bench_direct_mesh [endpoints] [seconds]`.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/router.hpp"
#include "quic/server/relay_server.hpp"
#include "quic/strand.hpp"
#include "mesh.hpp"
#include "rt/error.hpp"

using namespace zn::quic;
using Clock = std::chrono::steady_clock;
using zn::quic::bench::Counts;
using zn::quic::bench::Team;
using zn::quic::bench::follow;

// Builds a full mesh of endpoints in one process and watches whether its direct paths hold while
// nothing is sent by the benchmark. Two threads run the io_context, while main drives the setup by
// blocking on futures and then sleeps through the idle time. The followers of the connections and
// the members update one shared Counts, which main polls and prints. Teardown needs the io threads
// still running, so they are stopped last.
int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
  if (n < 2 || seconds < 1) {
    std::fprintf(stderr, "usage: bench_direct_mesh [endpoints >= 2] [seconds >= 1]\n");
    return 2;
  }
  asio::io_context io;
  // Keeps io.run() from returning while there is no work yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  for (int i = 0; i < 2; ++i) runners.emplace_back([&] { io.run(); });
  // Blocks until the coroutine ends and rethrows its exception here. Called on an io thread it
  // would hold up a thread the coroutine needs.
  auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };
  int rc = 0;
  try {
    RelayServer relay(io.get_executor(), {});
    relay.start();
    auto url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay.local_endpoint().port()));
    auto counts = std::make_shared<Counts>();

    std::vector<std::shared_ptr<detail::EndpointImpl>> impls;
    std::vector<Endpoint> eps;
    std::vector<Router> routers;
    for (int i = 0; i < n; ++i) {
      auto member = zn::quic::bench::start_member(io, url, counts);
      impls.push_back(member.impl);
      eps.push_back(member.ep);
      routers.push_back(member.router);
    }

    // Every pair, through the relay: the lower index dials.
    auto t0 = Clock::now();
    std::vector<Connection> conns;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        auto c = run(eps[i].connect(EndpointAddr{eps[j].id(), {url}, {}}, "bench/team"));
        c.allow_direct();
        asio::co_spawn(io, follow(c, counts), asio::detached);
        conns.push_back(c);
      }
    // Each pair is one connection with two ends: 20 endpoints make 190 connections and 380 ends.
    const int ends = n * (n - 1);
    // Waits at most 60 seconds, then carries on with the ends that have moved.
    while (counts->moved < ends && Clock::now() - t0 < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("%d endpoints, %zu connections: %d of %d ends went direct in %.1f s\n", n, conns.size(),
                counts->moved.load(), ends, std::chrono::duration<double>(Clock::now() - t0).count());

    auto dropped = [&] {
      uint64_t total = 0;
      for (auto& impl : impls)
        total += run(detail::on_strand<uint64_t>(
            impl->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
              co_return i->datagrams_dropped();
            }(impl)));
      return total;
    };
    auto dropped0 = dropped();
    counts->idle = true;
    auto idle0 = Clock::now();
    for (int s = 1; s <= seconds; ++s) {
      // Sleeping until a time counted from idle0 keeps the cost of printing from adding up over
      // the run.
      std::this_thread::sleep_until(idle0 + std::chrono::seconds(s));
      // With 150 seconds this reports at 60, 120 and 150.
      if (s % 60 == 0 || s == seconds)
        std::printf("  %4d s idle: %d fallbacks, %d of %d ends direct\n", s, counts->fallbacks_idle.load(),
                    counts->direct.load(), ends);
      std::fflush(stdout);
    }
    auto dropped1 = dropped();
    std::printf("idle %d s: %d fallbacks to the relay (%.1f a minute), %llu probe datagrams dropped by the rate "
                "limits (%llu while connecting), %d of %d ends direct at the end (target: no fallback, nothing dropped)\n",
                seconds, counts->fallbacks_idle.load(), counts->fallbacks_idle.load() * 60.0 / seconds,
                (unsigned long long)(dropped1 - dropped0), (unsigned long long)dropped0, counts->direct.load(), ends);

    // Set before the first close, so the flag is already up when connections begin to end.
    counts->closing = true;
    for (auto& c : conns) c.close(0, "bye");
    for (auto& r : routers) run(r.shutdown());
    for (auto& ep : eps) run(ep.close());
    // The relay stops after the endpoints that use it have closed.
    run(relay.stop());
  } catch (const std::exception&) {
    std::fprintf(stderr, "bench failed: %s\n", zn::Error::from_current_exception().short_form().c_str());
    rc = 1;
  }
  work.reset();
  // Ends run() even if detached followers are still pending; the threads are joined before io is
  // destroyed.
  io.stop();
  for (auto& t : runners) t.join();
  return rc;
}
