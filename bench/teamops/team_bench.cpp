// The `team` op of a team of ten machines, all running on this machine and meeting through a loopback
// relay, beside `hello` (the smallest op there is: one HMAC) on the same connection, interleaved in
// the same run: the round trip of each from request to reply, p50 and p99.
// Usage: bench_team [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [rounds]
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

#include "daemon_bench.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

constexpr int kMachines = 10;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// The other machines that are online.
int online_count(const bench::Json& team) {
  int n = 0;
  for (const auto& m : team["machines"]) n += !m.value("is_me", false) && m.value("online", false) ? 1 : 0;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_team [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [rounds]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int rounds = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 2000;
  char tmpl[] = "/tmp/zn-bench-teamop-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  std::vector<std::string> writer = {ledger};
  for (int i = 0; i < kMachines; ++i) {
    const std::string m = "m" + std::to_string(i), person = "p" + std::to_string(i / 2);
    bench::make_machine_folder(root / m, person);
    writer.push_back((root / m / "state").string() + "=" + person + "/" + m);
  }
  int status = 0;
  ::waitpid(bench::spawn(writer, {}, root / "ledger.log"), &status, 0);
  for (int i = 0; i < kMachines; ++i) {
    const fs::path folder = root / ("m" + std::to_string(i));
    children.push_back(bench::spawn({program, "daemon"}, bench::daemon_env(folder, url), folder / "daemon.log"));
  }
  int rc = 0;
  try {
    for (int i = 0; i < kMachines; ++i)
      if (!bench::wait_for(root / ("m" + std::to_string(i)) / "state/network.sock", std::chrono::seconds(20)))
        throw std::runtime_error("a daemon did not start");
    bench::Conn c(root / "m0/state/network.sock");
    // The figure is for a team whose machines are up: wait (a while, on a loaded machine) for them.
    int online = 0;
    for (int i = 0; i < 600 && online < kMachines - 1; ++i) {
      online = online_count(c.call(ipc::req::Team{}));
      if (online < kMachines - 1) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const bench::Json team = c.call(ipc::req::Team{});
    std::vector<double> team_us, hello_us;
    for (int i = 0; i < 50; ++i) {  // warm-up
      c.call(ipc::req::Team{});
      c.call(ipc::req::Hello{"0123456789abcdef"});
    }
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      c.call(ipc::req::Hello{"0123456789abcdef"});
      hello_us.push_back(us_since(t0));
      t0 = Clock::now();
      c.call(ipc::req::Team{});
      team_us.push_back(us_since(t0));
    }
    const auto h = bench::figures(hello_us), t = bench::figures(team_us);
    std::printf("team op with %zu member machines (%d of the others online), %d rounds each (us):\n",
                team["machines"].size(), online_count(team), rounds);
    std::printf("  hello   p50 %8.1f  p99 %8.1f\n", h.p50, h.p99);
    std::printf("  team    p50 %8.1f  p99 %8.1f   p50 ratio %.2f (target <= 3)\n", t.p50, t.p99, t.p50 / h.p50);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_team: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
