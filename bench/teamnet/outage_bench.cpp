// Mail queued during a relay outage, on a relay-only way between two daemons of one team on this
// machine: the relay is killed, b1's daemon starts again (so a1 can learn b1's new address only from
// the relay), a1 sends to a session of b1, and after the outage the relay starts again on its port.
// The figure is the time from the relay's start to the message's arrival in b1's waiting inbox.
// Usage: bench_outage [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [outage seconds ...]
//   (by default the programs of this build tree, and outages of 45, 60 and 150 s; BENCH_OUTAGE_KEEP=1
//   keeps the daemons' logs)

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Whether `from`'s daemon holds b1 online with bob/night among its sessions.
bool night_online(Conn& from) {
  const Json d = from.call(ipc::req::Who{});
  bool machine = false, session = false;
  for (const auto& m : d["machines"]) machine = machine || (m["machine"] == "b1" && m.value("online", false));
  for (const auto& s : d["sessions"]) session = session || s["address"] == "bob/night";
  return machine && session;
}

template <typename Pred>
void wait_until(Pred&& pred, const char* what) {
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error(std::string("gave up waiting: ") + what);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_outage [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [outage seconds ...]\n");
    return 2;
  }
  std::vector<int> outages;
  for (int i = paths.next_arg; i < argc; ++i) outages.push_back(std::atoi(argv[i]));
  if (outages.empty()) outages = {45, 60, 150};
  char tmpl[] = "/tmp/zn-bench-outage-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::uint16_t port_number = bench::free_port();
  const std::string port = std::to_string(port_number);
  const std::string url = "http://127.0.0.1:" + port;
  const std::vector<std::string> relay_argv = {paths.relay, "--listen", "127.0.0.1:" + port};
  pid_t relay = bench::spawn(relay_argv, {}, root / "relay.log");
  for (const char* m : {"a", "b"}) bench::make_machine_folder(root / m, m[0] == 'a' ? "ann" : "bob");
  const pid_t writer = bench::spawn({paths.ledger, "--relay", url, (root / "a/state").string() + "=ann/a1",
                                     (root / "b/state").string() + "=bob/b1"},
                                    {}, root / "ledger.log");
  int status = 0;
  ::waitpid(writer, &status, 0);
  auto start_daemon = [&](const char* m) {
    const pid_t pid = bench::spawn({paths.program, "daemon"}, bench::daemon_env(root / m, url),
                                   root / m / "daemon.log");
    if (!bench::wait_for(root / m / "state/network.sock", std::chrono::seconds(30)))
      throw std::runtime_error(std::string("daemon ") + m + " did not start");
    return pid;
  };
  pid_t a = -1, b = -1;
  int rc = 0;
  try {
    a = start_daemon("a");
    b = start_daemon("b");
    Conn sender(root / "a/state/network.sock");
    register_cli(sender, "terminal", root);
    std::printf("queued mail after a relay outage, from the relay's start to the arrival:\n");
    for (std::size_t round = 0; round < outages.size(); ++round) {
      {
        Conn remote(root / "b/state/network.sock");
        register_cli(remote, "night", root);
        wait_until([&] { return night_online(sender); }, "a1 to see bob/night online");
      }
      ::kill(relay, SIGKILL);
      ::waitpid(relay, &status, 0);
      const auto down = Clock::now();
      ::kill(b, SIGTERM);
      bench::reap(b, std::chrono::seconds(30));
      b = start_daemon("b");
      Conn remote(root / "b/state/network.sock");
      register_cli(remote, "night", root);
      ipc::req::Send s;
      s.from = "cli:terminal";
      s.to = "bob/night";
      s.body = "queued in outage " + std::to_string(round);
      const Json sent = sender.call(s);
      const std::string note = sent["recipients"][0].value("note", "");
      std::this_thread::sleep_until(down + std::chrono::seconds(outages[round]));
      // b1's session waits for its mail from before the relay's start on.
      remote.write(ipc::req::Inbox{"cli:night", 600, false});
      relay = bench::spawn(relay_argv, {}, root / "relay.log");
      const auto up = Clock::now();
      while (!bench::accepting(port_number)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const double listening = seconds_since(up);
      const Json got = remote.reply();
      const double arrived = seconds_since(up);
      const bool found = got.dump().find(s.body) != std::string::npos;
      std::printf("  %3d s outage: %6.2f s (%.2f s after the relay accepted)%s   (the send said: %s)\n",
                  outages[round], arrived, arrived - listening, found ? "" : " (another message came first)",
                  note.c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_outage: %s (logs in %s)\n", e.what(), root.c_str());
    rc = 1;
  }
  for (pid_t p : {a, b, relay})
    if (p > 0) ::kill(p, SIGTERM);
  for (pid_t p : {a, b, relay})
    if (p > 0) bench::reap(p, std::chrono::seconds(30));
  if (rc == 0 && !std::getenv("BENCH_OUTAGE_KEEP")) fs::remove_all(root);
  return rc;
}
