// Two daemons of one team on this machine, meeting through a loopback relay, driven over their
// sockets as their clients drive them:
//  - send to a session of the other machine waiting in its inbox, until that inbox answers, p50/p99
//    over N sends (spaced to stay under the inbound rate), beside a send to a waiting session of the
//    sending machine itself, interleaved in the same run;
//  - the idle daemons' resident memory with the network running and one peer connected, split into
//    anonymous and file-backed pages (BENCH_TEAMNET_HOLD=1 keeps them running for a closer look).
// Usage: bench_teamnet [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [samples]
//   (the program, zephanor-relay and zn-test-ledger of a build, by default those of this build tree;
//   the writer's build type does not matter)

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.hpp"
#include "ipc/protocol.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;
using bench::Conn;
using bench::Json;
using bench::register_cli;

namespace {

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// A field of /proc/PID/status or /proc/PID/smaps_rollup, in KiB (or a count), -1 when missing.
long proc_field(pid_t pid, const char* file, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

long rss_kib(pid_t pid) { return proc_field(pid, "status", "VmRSS"); }

// Where the resident memory is: anonymous (heap, arenas, stacks) against pages of files (the program
// and its shared libraries).
void print_memory(const char* name, pid_t pid) {
  const long rss = rss_kib(pid), anon = proc_field(pid, "smaps_rollup", "Anonymous");
  std::printf("  %s: %.1f MB (anonymous %.1f MB, file-backed %.1f MB), %ld threads\n", name, rss / 1024.0,
              anon / 1024.0, (rss - anon) / 1024.0, proc_field(pid, "status", "Threads"));
}

// From a send to the waiting inbox's answer.
double one_wake(Conn& listener, const std::string& key, Conn& sender, const std::string& to, int i, bool* delivered) {
  listener.write(ipc::req::Inbox{key, 60, false});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ipc::req::Send s;
  s.from = "cli:terminal";
  s.to = to;
  s.body = "wake " + std::to_string(i);
  const auto t0 = Clock::now();
  sender.write(s);
  listener.reply();
  const double us = us_since(t0);
  const Json sent = sender.reply();
  *delivered = sent["recipients"][0]["state"] == "delivered";
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_teamnet [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [samples]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int samples = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 50;
  char tmpl[] = "/tmp/zn-bench-team-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  for (const char* m : {"a", "b"}) bench::make_machine_folder(root / m, m[0] == 'a' ? "ann" : "bob");
  const pid_t writer = bench::spawn({ledger, "--relay", url, (root / "a/state").string() + "=ann/a1",
                              (root / "b/state").string() + "=bob/b1"},
                             {}, root / "ledger.log");
  int status = 0;
  ::waitpid(writer, &status, 0);
  const pid_t a = bench::spawn({program, "daemon"}, bench::daemon_env(root / "a", url), root / "a/daemon.log");
  const pid_t b = bench::spawn({program, "daemon"}, bench::daemon_env(root / "b", url), root / "b/daemon.log");
  children.push_back(a);
  children.push_back(b);
  int rc = 0;
  try {
    for (int i = 0; i < 500 && !(fs::exists(root / "a/state/network.sock") && fs::exists(root / "b/state/network.sock"));
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Conn sender(root / "a/state/network.sock"), local(root / "a/state/network.sock"),
        remote(root / "b/state/network.sock");
    register_cli(sender, "terminal", root);
    register_cli(local, "near", root);
    register_cli(remote, "night", root);
    // a1 hears of bob/night
    bool known = false;
    for (int i = 0; i < 300 && !known; ++i) {
      ipc::req::Who w;
      const Json d = sender.call(w);
      for (const auto& s : d["sessions"]) known = known || s["address"] == "bob/night";
      if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!known) throw std::runtime_error("a1 never heard of bob/night");
    std::vector<double> near_us, far_us;
    int misses = 0;
    for (int i = 0; i < samples; ++i) {
      bool ok = false;
      near_us.push_back(one_wake(local, "cli:near", sender, "near", i, &ok));
      misses += !ok;
      far_us.push_back(one_wake(remote, "cli:night", sender, "bob/night", i, &ok));
      misses += !ok;
      // one machine may send 60 a minute; stay well under it
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const auto n = bench::figures(near_us), f = bench::figures(far_us);
    std::printf("send -> waiting inbox, %d samples each (us):\n", samples);
    std::printf("  same machine        p50 %9.1f  p99 %9.1f\n", n.p50, n.p99);
    std::printf("  other machine       p50 %9.1f  p99 %9.1f   p50 ratio %.2f\n", f.p50, f.p99, f.p50 / n.p50);
    if (misses) std::printf("  (%d sends found no waiting read)\n", misses);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    std::printf("idle daemon RSS with the network running and one peer:\n");
    print_memory("a1", a);
    print_memory("b1", b);
    // Left running for a look at /proc/PID/smaps until a line comes on standard input.
    if (std::getenv("BENCH_TEAMNET_HOLD")) {
      std::printf("holding: a1 pid %d, b1 pid %d; press enter to end\n", a, b);
      std::fflush(stdout);
      std::getchar();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_teamnet: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0) fs::remove_all(root);
  return rc;
}
