// A backlog draining between two daemons of one team on this machine, through a loopback relay: a1
// sends N messages (default 1,000) to a session of b1 as fast as its client can; b1 takes 60 a
// minute from one machine and answers the rest "retry", so most wait in a1's outbox for the passes
// that follow. Prints both daemons' CPU (user + system) while it drains, over a window from the last
// send (default 130 s, four outbox passes), beside their idle CPU over the same length before the
// sends, and how many messages b1 had stored by the window's end (the pace of delivery, which must
// not change).
// Usage: bench_backlog [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [messages] [window seconds]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_bench.hpp"
#include "ipc/protocol.hpp"
#include "store/sqlite.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

long stored(const fs::path& db) {
  auto c = store::Connection::open(db.string());
  auto st = c.prepare("SELECT count(*) FROM messages WHERE body LIKE 'backlog %'");
  return st.step() ? static_cast<long>(st.integer(0)) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_backlog [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [messages] [window seconds]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int messages = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 1000;
  const int window = argc > paths.next_arg + 1 ? std::atoi(argv[paths.next_arg + 1]) : 130;
  char tmpl[] = "/tmp/zn-bench-backlog-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  for (const char* m : {"a", "b"}) bench::make_machine_folder(root / m, m[0] == 'a' ? "ann" : "bob");
  int status = 0;
  ::waitpid(bench::spawn({ledger, "--relay", url, (root / "a/state").string() + "=ann/a1",
                          (root / "b/state").string() + "=bob/b1"},
                         {}, root / "ledger.log"),
            &status, 0);
  const pid_t a = bench::spawn({program, "daemon"}, bench::daemon_env(root / "a", url), root / "a/daemon.log");
  const pid_t b = bench::spawn({program, "daemon"}, bench::daemon_env(root / "b", url), root / "b/daemon.log");
  children.push_back(a);
  children.push_back(b);
  int rc = 0;
  try {
    if (!bench::wait_for(root / "a/state/network.sock", std::chrono::seconds(10)) ||
        !bench::wait_for(root / "b/state/network.sock", std::chrono::seconds(10)))
      throw std::runtime_error("a daemon did not start");
    bench::Conn sender(root / "a/state/network.sock"), remote(root / "b/state/network.sock");
    bench::register_cli(sender, "terminal", root);
    bench::register_cli(remote, "night", root);
    bool known = false;
    for (int i = 0; i < 300 && !known; ++i) {
      const bench::Json d = sender.call(ipc::req::Who{});
      for (const auto& s : d["sessions"]) known = known || s["address"] == "bob/night";
      if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!known) throw std::runtime_error("a1 never heard of bob/night");
    const double idle_a = bench::cpu_seconds(a), idle_b = bench::cpu_seconds(b);
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double idle_da = bench::cpu_seconds(a) - idle_a, idle_db = bench::cpu_seconds(b) - idle_b;

    const auto s0 = Clock::now();
    std::map<std::string, int> states;  // the first answers, by state
    for (int i = 0; i < messages; ++i) {
      ipc::req::Send s;
      s.from = "cli:terminal";
      s.to = "bob/night";
      s.body = "backlog " + std::to_string(i);
      const bench::Json r = sender.call(s);
      ++states[r["recipients"][0]["state"].get<std::string>()];
    }
    const double send_s = std::chrono::duration<double>(Clock::now() - s0).count();
    // From the last send on: only the backlog's resends and their answers.
    const double a0 = bench::cpu_seconds(a), b0 = bench::cpu_seconds(b);
    std::this_thread::sleep_for(std::chrono::seconds(window));
    const double da = bench::cpu_seconds(a) - a0, db = bench::cpu_seconds(b) - b0;
    std::printf("%d messages a1 -> bob/night, sent in %.1f s, answered:", messages, send_s);
    for (const auto& [state, n] : states) std::printf(" %s %d;", state.c_str(), n);
    std::printf(" window %d s:\n", window);
    std::printf("  CPU a1 (sender)   %7.3f s   idle over the same length %7.3f s\n", da, idle_da);
    std::printf("  CPU b1 (receiver) %7.3f s   idle over the same length %7.3f s\n", db, idle_db);
    std::printf("  stored by b1 at the window's end: %ld\n", stored(root / "b/state/network.db"));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_backlog: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
