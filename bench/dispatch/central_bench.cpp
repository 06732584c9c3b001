// Round trips of the real dispatch-central's request lines: "alerts" with nothing due, and "list" with
// 200 agents and 100 orders, each beside a pipe echo through a child `cat` in the same run.
//
//   bench_dispatch [rounds]      (default 1000)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "bench_support.hpp"
#include "dispatch/central/db.hpp"
#include "proc/process.hpp"
#include "quic/server/relay_server.hpp"
#include "quic/types.hpp"

namespace fs = std::filesystem;
using namespace zn;

namespace {

// A child on pipes: one line out, one line back.
class LineChild {
 public:
  // Starts the child at once, with pipes on its input and output. Its standard error goes to null,
  // because nothing here would drain a third pipe and a full one would block the child.
  LineChild(std::string program, std::vector<std::string> args, std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    proc::Command cmd(std::move(program), std::move(args));
    cmd.env = std::move(env);
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    cmd.err = proc::Stdio::null();
    child_ = proc::spawn(cmd);
  }
  // Closing the child's input comes first: it is the end-of-input sign the child exits on, as
  // `cat` does. Waiting with the pipe still open would leave both sides waiting for each other.
  ~LineChild() {
    child_.stdin_pipe().reset();
    child_.wait();
  }
  // Microseconds from the write of `line` to the whole reply line.
  double round_trip(const std::string& line, std::string* reply = nullptr) {
    auto t0 = std::chrono::steady_clock::now();
    const char* p = line.data();
    size_t left = line.size();
    // A pipe may take only part of the line, so the rest is offered again until nothing is left.
    while (left > 0) {
      ssize_t n = ::write(child_.stdin_pipe().get(), p, left);
      // main ignores SIGPIPE, so a child that has gone shows up here as a failed write. The run
      // aborts, since figures from a dead child would mean nothing.
      if (n <= 0) std::abort();
      p += n;
      left -= static_cast<size_t>(n);
    }
    std::string got;
    // The buffer is searched before any read, since one read can bring more than a line. With
    // "ab\ncd" held, this returns "ab" and keeps "cd" for the next call.
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        break;
      }
      // A reply longer than 64 KiB takes several passes, and buf_ grows until the newline arrives.
      char chunk[1 << 16];
      ssize_t n = ::read(child_.stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buf_.append(chunk, static_cast<size_t>(n));
    }
    auto t1 = std::chrono::steady_clock::now();
    if (reply) *reply = std::move(got);
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

 private:
  proc::Child child_;
  std::string buf_;
};

void print(const char* what, const bench::Figures& f) { std::printf("%-44s p50 %8.1f us   p99 %8.1f us\n", what, f.p50, f.p99); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 1000;
  std::signal(SIGPIPE, SIG_IGN);
  // The process id in the name keeps runs at the same time in separate folders.
  fs::path root = fs::temp_directory_path() / ("zn-bench-dispatch-" + std::to_string(::getpid()));
  fs::create_directories(root / "home");
  fs::create_directories(root / "state");

  // 200 agents and 100 orders in place before the central starts.
  {
    // The handle lives only in this block, so it is gone before the central is spawned on the same
    // state folder.
    auto db = dispatch::central::open_database(root / "state" / "dispatch.db");
    // One transaction holds all 300 inserts; without it each would be committed on its own.
    db.exec("BEGIN");
    for (int i = 0; i < 200; ++i) {
      // A fresh key for each agent gives a distinct id, which the order below uses again as its
      // `agent`.
      auto key = quic::SecretKey::generate().public_key().hex();
      auto st = db.prepare("INSERT INTO agents (id, name, os, version, state, paired_at, last_seen, status) VALUES (?1, ?2, 'macos', '0.12.11', 'active', ?3, ?3, ?4)");
      // ?3 is bound once but fills both paired_at and last_seen, and adding i makes each agent's
      // time one greater than the one before.
      st.bind(1, key).bind(2, "pc-" + std::to_string(i)).bind(3, int64_t{1'700'000'000'000} + i);
      st.bind(4, R"({"off":false,"actions":["system.summary","network.check","printers.list","services.status","processes.top","events.recent","updates.pending","app.logs"],"choices":{"hosts":["gw"],"services":[],"apps":["pos"]}})");
      st.run();
      // The first 100 agents get one order each; the other 100 have none.
      if (i < 100) {
        auto o = db.prepare("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, result) VALUES (?1, ?2, 'system.summary', '{}', 'reported', ?3, ?3, ?4, '{\"hostname\":\"pc\",\"cpu\":\"x\"}')");
        char id[32];
        // Padding to four digits keeps the ids equal in length and in order as text: 7 ends in
        // 0007, 42 in 0042.
        std::snprintf(id, sizeof id, "01J0000000000000000000%04d", i);
        o.bind(1, id).bind(2, key).bind(3, int64_t{1'700'000'000'000} + i).bind(4, int64_t{4'000'000'000'000}).run();
      }
    }
    db.exec("COMMIT");
  }

  // The relay needs a thread of its own, because the main thread spends the run blocked on the
  // children's pipes.
  asio::thread_pool pool(1);
  quic::RelayServer relay(pool.get_executor(), quic::RelayServerOptions{});
  relay.start();
  // The port is asked of the running relay, so this must come after start().
  std::string url = "http://127.0.0.1:" + std::to_string(relay.local_endpoint().port()) + "/";

  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", (root / "home").string()},
      {"ZEPHANOR_NETWORK_HOME", (root / "state").string()},
      {"ZEPHANOR_NETWORK_DEFAULT_RELAY", url},
      {"ZEPHANOR_NETWORK_ADDRESS_RELAY", url},
      {"ZEPHANOR_NETWORK_NO_MDNS", "1"},
  };
  {
    // The block ends both children before the relay they may be using is stopped.
    LineChild central(ZN_BINARY, {"dispatch-central"}, env);
    LineChild echo("cat", {}, {});
    std::string reply;
    central.round_trip("{\"id\":0,\"op\":\"list\"}\n", &reply);
    if (reply.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "list failed: %s\n", reply.substr(0, 200).c_str());
      return 1;
    }
    std::printf("list reply: %zu bytes; %d rounds each\n", reply.size(), rounds);
    const std::string alerts = "{\"id\":1,\"op\":\"alerts\"}\n";
    const std::string list = "{\"id\":2,\"op\":\"list\"}\n";
    // Warm both up, then interleave so that the machine's load touches each alike.
    for (int i = 0; i < 50; ++i) {
      central.round_trip(alerts);
      echo.round_trip(alerts);
    }
    std::vector<double> a, e1, l, e2;
    for (int i = 0; i < rounds; ++i) {
      a.push_back(central.round_trip(alerts));
      e1.push_back(echo.round_trip(alerts));
    }
    for (int i = 0; i < rounds; ++i) {
      l.push_back(central.round_trip(list));
      // The echo returns the request line, so this row is the pipe cost of a short line, not of
      // the long list reply.
      e2.push_back(echo.round_trip(list));
    }
    auto fa = bench::figures(a), fe = bench::figures(e1), fl = bench::figures(l), fe2 = bench::figures(e2);
    print("pipe echo through cat (alerts line)", fe);
    print("alerts, nothing due", fa);
    print("pipe echo through cat (list line)", fe2);
    print("list, 200 agents and 100 orders", fl);
    // The figures are in microseconds, so 8500 is printed as 8.50 ms.
    std::printf("alerts p50 / echo p50: %.2fx (target within 3x); list p99: %.2f ms (target under 10 ms)\n",
                fa.p50 / fe.p50, fl.p99 / 1000.0);
  }
  // The relay's stop is a coroutine that needs the pool's thread to run, so the pool is stopped
  // and joined only after the future is ready.
  auto fut = asio::co_spawn(pool, relay.stop(), asio::use_future);
  fut.wait();
  pool.stop();
  pool.join();
  fs::remove_all(root);
  return 0;
}
