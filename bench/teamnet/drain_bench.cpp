// A backlog for a machine that was stopped, drained once it starts: a1 queues N messages of 60,000
// characters (default 1,000) for a session of b1 while b1's daemon is stopped, then b1 starts again.
// Prints the time from b1's start until it has stored all of them, beside the floor its pace sets (it
// takes 60 a minute from one machine: the first 60 at once, then one a second), and a1's resident
// memory: idle before the sends, with the backlog queued, and the most while it drains.
// Usage: bench_drain [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [messages]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
  try {
    auto c = store::Connection::open(db.string());
    auto st = c.prepare("SELECT count(*) FROM messages WHERE body LIKE 'drain %'");
    return st.step() ? static_cast<long>(st.integer(0)) : -1;
  } catch (const std::exception&) {
    return -1;  // being written or not there yet
  }
}

// Resident memory of `pid` in MB.
double resident_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> kb;
      break;
    }
    std::getline(in, key);
  }
  return kb / 1024.0;
}

pid_t start_daemon(const std::string& program, const fs::path& root, const std::string& m, const std::string& url) {
  const pid_t p = bench::spawn({program, "daemon"}, bench::daemon_env(root / m, url), root / (m + "/daemon.log"));
  if (!bench::wait_for(root / m / "state/network.sock", std::chrono::seconds(10)))
    throw std::runtime_error(m + "'s daemon did not start");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_drain [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [messages]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int messages = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 1000;
  char tmpl[] = "/tmp/zn-bench-drain-XXXXXX";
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
  pid_t a = 0, b = 0;
  int rc = 0;
  try {
    a = start_daemon(program, root, "a", url);
    b = start_daemon(program, root, "b", url);
    bench::Conn sender(root / "a/state/network.sock");
    bench::register_cli(sender, "terminal", root);
    {
      bench::Conn remote(root / "b/state/network.sock");
      bench::register_cli(remote, "night", root);
      bool known = false;
      for (int i = 0; i < 300 && !known; ++i) {
        const bench::Json d = sender.call(ipc::req::Who{});
        for (const auto& s : d["sessions"]) known = known || s["address"] == "bob/night";
        if (!known) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!known) throw std::runtime_error("a1 never heard of bob/night");
    }
    ::kill(b, SIGTERM);
    ::waitpid(b, &status, 0);
    b = 0;
    const double idle_mb = resident_mb(a);
    const std::string filler(60'000 - 16, '.');
    for (int i = 0; i < messages; ++i) {
      ipc::req::Send s;
      s.from = "cli:terminal";
      s.to = "bob/night";
      s.body = "drain " + std::to_string(i) + " " + filler;
      sender.call(s);
    }
    const double queued_mb = resident_mb(a);
    const auto t0 = Clock::now();
    b = start_daemon(program, root, "b", url);
    double most_mb = queued_mb;
    long got = 0;
    // At most four times the floor, and ten minutes past it.
    const double floor_s = std::max(0, messages - 60);
    const auto give_up = t0 + std::chrono::seconds(static_cast<long>(floor_s * 4 + 600));
    while ((got = stored(root / "b/state/network.db")) < messages && Clock::now() < give_up) {
      most_mb = std::max(most_mb, resident_mb(a));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double drained_s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%d x 60,000 characters a1 -> bob/night, queued while b1 was stopped:\n", messages);
    std::printf("  stored by b1: %ld in %.0f s from its start (the pace's floor: %.0f s)\n", got, drained_s, floor_s);
    std::printf("  a1 resident: idle %.1f MB, backlog queued %.1f MB, most while draining %.1f MB\n", idle_mb,
                queued_mb, most_mb);
    if (got < messages) rc = 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_drain: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  if (a) children.push_back(a);
  if (b) children.push_back(b);
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
