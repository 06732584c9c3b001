// A team grown on this machine through a loopback relay, one join at a time, from its founder to N
// machines (default 2, 5, 10, 20). At each size it prints:
//  - the last join: the `join` op of the newest machine, request to reply;
//  - until all see all online: from that request until every daemon's `team` op has shown every
//    other machine online, asked every 250 ms (the joiner's daemon restarts after its join, as it
//    does for a user);
//  - the others' CPU for it: on-CPU time of the daemons that were members before, from the request
//    until 11 s after all saw all online (a re-broadcast storm is counted, and so is the release of
//    idle pages that the asking of this benchmark sets off 5 to 10 s later); printed whole, and above
//    what the same daemons use idle over as long (their mean rate over the idle measure below). The
//    last join of a size starts 11 s after the one before it, whose tail is thus not counted. With
//    ZN_BENCH_EACH set, each member's share (ms) is printed on a line of its own;
//  - each daemon's idle CPU (over 15 s with nothing asked of it, one whole period of the connections'
//    keep-alives; ZN_BENCH_IDLE_SECONDS sets a longer measure) and resident memory, mean and max.
// Usage: bench_teamgrow [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [sizes, e.g. 2,5,10,20]
//   (the program, zephanor-relay and zn-test-ledger of a build, by default those of this build tree;
//   ZN_BENCH_KEEP keeps the machines' folders and logs)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.hpp"
#include "ipc/protocol.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

struct Machine {
  fs::path folder;
  pid_t pid = -1;
  fs::path sock() const { return folder / "state/network.sock"; }
};

pid_t start_daemon(const std::string& program, const Machine& m, const std::string& url) {
  const pid_t pid = bench::spawn({program, "daemon"}, bench::daemon_env(m.folder, url), m.folder / "daemon.log");
  if (!bench::wait_for(m.sock(), std::chrono::seconds(20))) throw std::runtime_error("a daemon did not start");
  return pid;
}

// Whether this daemon shows all `n - 1` other machines online.
bool sees_all(const Machine& m, size_t n) {
  try {
    bench::Conn c(m.sock());
    const bench::Json team = c.call(ipc::req::Team{});
    size_t online = 0;
    for (const auto& x : team["machines"]) online += !x.value("is_me", false) && x.value("online", false) ? 1 : 0;
    return online + 1 >= n;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<size_t> parse_sizes(const char* text) {
  std::vector<size_t> out;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ','))
    if (std::atoi(part.c_str()) >= 2) out.push_back(static_cast<size_t>(std::atoi(part.c_str())));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_teamgrow [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [sizes]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const auto sizes = parse_sizes(argc > paths.next_arg ? argv[paths.next_arg] : "2,5,10,20");
  if (sizes.empty()) return 2;
  char tmpl[] = "/tmp/zn-bench-grow-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  std::vector<Machine> team;
  int rc = 0;
  try {
    team.push_back({root / "m0"});
    bench::make_machine_folder(team[0].folder, "ann");
    int status = 0;
    ::waitpid(bench::spawn({ledger, (team[0].folder / "state").string() + "=ann/m0"}, {}, root / "ledger.log"), &status,
              0);
    team[0].pid = start_daemon(program, team[0], url);
    std::string ticket;
    {
      bench::Conn ann(team[0].sock());
      ticket = ann.call(ipc::req::Link{false})["ticket"];
    }
    std::printf("a team grown one join at a time through a loopback relay\n");
    std::printf("%5s %10s %14s %12s %14s %14s %14s %12s %12s\n", "size", "join ms", "all online ms", "others CPU s",
                "above idle s", "idle CPU% mean", "idle CPU% max", "RSS MB mean", "RSS MB max");
    for (size_t size : sizes) {
      while (team.size() < size) {
        Machine m{root / ("m" + std::to_string(team.size()))};
        bench::make_machine_folder(m.folder, "");
        m.pid = start_daemon(program, m, url);
        const bool last = team.size() + 1 == size;
        // The release of idle pages that the last join's asking set off is past before this one begins.
        if (last) std::this_thread::sleep_for(std::chrono::seconds(11));
        std::vector<double> before;
        for (const auto& x : team) before.push_back(bench::on_cpu_seconds(x.pid));
        double join_ms = 0;
        const auto t0 = Clock::now();
        {
          bench::Conn c(m.sock());
          c.call(ipc::req::Hello{"0123456789abcdef"});
          const auto t = Clock::now();
          c.call(ipc::req::Join{ticket, "p" + std::to_string(team.size()), std::nullopt});
          join_ms = ms_since(t);
        }
        bench::reap(m.pid, std::chrono::seconds(5));  // it restarts by exiting
        m.pid = start_daemon(program, m, url);
        team.push_back(m);
        // Every daemon shows every other online; one that does is asked no more, so that the asking
        // costs the daemons little of what is measured (to within the 250 ms between rounds).
        double online_ms = -1;
        std::vector<bool> done(team.size(), false);
        for (int round = 0; round < 480 && online_ms < 0; ++round) {
          for (size_t i = 0; i < team.size(); ++i) done[i] = done[i] || sees_all(team[i], team.size());
          if (std::all_of(done.begin(), done.end(), [](bool d) { return d; }))
            online_ms = ms_since(t0);
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        if (!last) continue;
        std::this_thread::sleep_for(std::chrono::seconds(11));
        double others = 0;
        std::string each;
        for (size_t i = 0; i + 1 < team.size(); ++i) {
          const double share = bench::on_cpu_seconds(team[i].pid) - before[i];
          others += share;
          each += " " + std::to_string(std::lround(1000 * share));
        }
        if (std::getenv("ZN_BENCH_EACH")) std::printf("%s\n", each.c_str());
        const double window = ms_since(t0) / 1000.0;
        // Idle: nothing asked of any daemon for 15 s, or as long as asked.
        std::vector<double> idle0;
        for (const auto& x : team) idle0.push_back(bench::on_cpu_seconds(x.pid));
        const auto i0 = Clock::now();
        const char* idle_for = std::getenv("ZN_BENCH_IDLE_SECONDS");
        std::this_thread::sleep_for(std::chrono::seconds(idle_for ? std::max(1, std::atoi(idle_for)) : 15));
        const double secs = ms_since(i0) / 1000.0;
        double idle_sum = 0, idle_max = 0, rss_sum = 0, rss_max = 0, members_idle = 0;
        for (size_t i = 0; i < team.size(); ++i) {
          const double pct = 100.0 * (bench::on_cpu_seconds(team[i].pid) - idle0[i]) / secs;
          if (i + 1 < team.size()) members_idle += pct / 100.0;
          const double mb = rss_kib(team[i].pid) / 1024.0;
          idle_sum += pct;
          idle_max = std::max(idle_max, pct);
          rss_sum += mb;
          rss_max = std::max(rss_max, mb);
        }
        const double n = static_cast<double>(team.size());
        const double above_idle = others - members_idle * window;
        std::printf("%5zu %10.1f %14.0f %12.3f %14.3f %14.2f %14.2f %12.1f %12.1f\n", size, join_ms, online_ms, others,
                    above_idle, idle_sum / n, idle_max, rss_sum / n, rss_max);
        std::fflush(stdout);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_teamgrow: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  for (const auto& m : team) children.push_back(m.pid);
  for (pid_t p : children) ::kill(p, SIGTERM);
  int status = 0;
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
