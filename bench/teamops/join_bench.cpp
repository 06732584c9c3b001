// Joining a team by its link, on this machine through a loopback relay: ann's daemon holds a team;
// each of N fresh machines starts a daemon and sends it the `join` op with ann's link, timed from the
// request to its reply (p50, p99). Beside it, in the same run and interleaved with the joins, the
// network work a join cannot do without: binding an endpoint with a fresh key on the relay, coming
// online, and opening one relayed connection to a machine that answers one frame.
// Usage: bench_join [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [joiners]
//   (the program, zephanor-relay and zn-test-ledger of a build, by default those of this build tree;
//   the writer's build type does not matter)

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "daemon_bench.hpp"
#include "quic/endpoint.hpp"
#include "quic/server/relay_server.hpp"
#include "quic/router.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Answers one byte with one byte on the connection's first stream.
class Answer : public quic::ProtocolHandler {
 public:
  asio::awaitable<void> accept(quic::Connection conn) override {
    try {
      auto bi = co_await conn.accept_bi();
      std::uint8_t b = 0;
      co_await bi.recv.read_exact(std::span(&b, 1));
      co_await bi.send.write_all(std::span<const std::uint8_t>(&b, 1));
      co_await bi.send.finish();
      co_await conn.closed();
    } catch (const std::exception&) {
    }
  }
};

struct Network {
  double bind_ms = 0, online_ms = 0, connect_ms = 0, total_ms = 0;
};

// A fresh endpoint on the relay, online, one relayed connection and one exchange on it.
asio::awaitable<Network> one_network(asio::any_io_executor ex, quic::RelayUrl url, quic::EndpointId target) {
  Network n;
  const auto t0 = Clock::now();
  quic::EndpointBuilder b(quic::SecretKey::generate());
  b.relays({url});
  auto ep = co_await b.bind(ex);
  n.bind_ms = ms_since(t0);
  auto t = Clock::now();
  co_await ep.online();
  n.online_ms = ms_since(t);
  t = Clock::now();
  auto conn = co_await ep.connect(quic::EndpointAddr{target, {url}, {}}, "bench/answer");
  auto bi = co_await conn.open_bi();
  std::uint8_t x = 7;
  co_await bi.send.write_all(std::span<const std::uint8_t>(&x, 1));
  co_await bi.recv.read_exact(std::span(&x, 1));
  n.connect_ms = ms_since(t);
  n.total_ms = ms_since(t0);
  conn.close(0, "done");
  co_await ep.close();
  co_return n;
}

void print(const char* what, std::vector<double> v) {
  const auto f = bench::figures(std::move(v));
  std::printf("  %-34s p50 %8.1f ms  p99 %8.1f ms\n", what, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_join [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [joiners]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int joiners = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 20;
  char tmpl[] = "/tmp/zn-bench-join-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  bench::make_machine_folder(root / "a", "ann");
  int status = 0;
  ::waitpid(bench::spawn({ledger, (root / "a/state").string() + "=ann/a1"}, {}, root / "ledger.log"), &status, 0);
  const pid_t a = bench::spawn({program, "daemon"}, bench::daemon_env(root / "a", url), root / "a/daemon.log");
  children.push_back(a);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto aw) { return asio::co_spawn(io, std::move(aw), asio::use_future).get(); };
  int rc = 0;
  try {
    if (!bench::wait_for(root / "a/state/network.sock", std::chrono::seconds(10)))
      throw std::runtime_error("ann's daemon did not start");
    bench::Conn ann(root / "a/state/network.sock");
    const std::string ticket = ann.call(ipc::req::Link{false})["ticket"];

    const auto relay_url = *quic::RelayUrl::parse(url);
    quic::EndpointBuilder sb(quic::SecretKey::generate());
    sb.relays({relay_url});
    auto server = run(sb.bind(io.get_executor()));
    auto router =
        quic::RouterBuilder(server).accept("bench/answer", std::make_shared<Answer>()).spawn(io.get_executor());
    run(server.online());
    run(one_network(io.get_executor(), relay_url, server.id()));  // warm-up

    std::vector<double> join_ms, bind_ms, online_ms, connect_ms, network_ms;
    for (int i = 0; i < joiners; ++i) {
      const fs::path folder = root / ("j" + std::to_string(i));
      bench::make_machine_folder(folder, "");
      const pid_t j = bench::spawn({program, "daemon"}, bench::daemon_env(folder, url), folder / "daemon.log");
      if (!bench::wait_for(folder / "state/network.sock", std::chrono::seconds(10)))
        throw std::runtime_error("a joiner's daemon did not start");
      {
        bench::Conn c(folder / "state/network.sock");
        c.call(ipc::req::Hello{"0123456789abcdef"});  // the connection is up before the clock starts
        const auto t0 = Clock::now();
        c.call(ipc::req::Join{ticket, "p" + std::to_string(i), std::nullopt});
        join_ms.push_back(ms_since(t0));
      }
      bench::reap(j, std::chrono::seconds(5));  // it restarts by exiting
      const Network n = run(one_network(io.get_executor(), relay_url, server.id()));
      bind_ms.push_back(n.bind_ms);
      online_ms.push_back(n.online_ms);
      connect_ms.push_back(n.connect_ms);
      network_ms.push_back(n.total_ms);
    }
    std::printf("join by link through a loopback relay, %d fresh joiners:\n", joiners);
    print("join op (request to reply)", join_ms);
    print("bind an endpoint", bind_ms);
    print("come online on the relay", online_ms);
    print("open one relayed connection", connect_ms);
    print("bind + online + connection", network_ms);
    std::printf("  p50 ratio join / (bind + online + connection): %.2f (target <= 3)\n",
                bench::figures(join_ms).p50 / bench::figures(network_ms).p50);
    run(router.shutdown());
    run(server.close());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_join: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  work.reset();
  io.stop();
  runner.join();
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
