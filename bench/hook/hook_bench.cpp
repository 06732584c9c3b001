// Wall time of `zephanor-network hook claude-code stop` against a warm daemon, with an empty inbox and
// with a message waiting, beside /bin/true in the same run; and the parent lookups the hook makes, by
// /proc and by ps. Usage: bench_hook [runs] (default 200).

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "run_timed.hpp"
#include "crypto/ulid.hpp"
#include "hook/parent.hpp"
#include "proc/process.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
namespace proc = zn::proc;
using Clock = std::chrono::steady_clock;

namespace {

using zn::bench::Figures;
using zn::bench::figures;

using zn::bench::run_once;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/zn-hook-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string state = root + "/state", project = root + "/proj";
  fs::create_directories(root + "/home");
  fs::create_directories(project);
  // The home and state folders lie under the temporary root, which keeps the run away from the
  // user's own daemon and its data. The warm-up check below looks for "ann/", so it has to change
  // together with USER.
  const std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"HOME", root + "/home"},        {"ZEPHANOR_NETWORK_HOME", state},   {"ZEPHANOR_NETWORK_NO_TRAY", "1"},
      {"ZEPHANOR_NETWORK_NO_UPDATE", "1"}, {"ZEPHANOR_NETWORK_NO_SERVICE", "1"}, {"ZEPHANOR_NETWORK_NO_MDNS", "1"},
      {"ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1"},
      {"USER", "ann"},
  };
  // The path is put into the JSON without escaping, which holds because the template and the
  // letters and digits mkdtemp fills in need none.
  const std::string input = R"({"session_id":"bench-1","cwd":")" + project + R"("})";
  const std::vector<std::string> stop = {"hook", "claude-code", "stop"};

  // Warm up: start the daemon and register the session.
  std::string out;
  run_once(ZN_BINARY, {"hook", "claude-code", "session-start"}, input, env, &out);
  if (out.find("you are ann/") == std::string::npos) {
    std::fprintf(stderr, "the daemon did not answer: %s\n", out.c_str());
    return 1;
  }
  // Ten stops are run and their times dropped, so that the measured ones meet warm caches.
  for (int i = 0; i < 10; ++i) run_once(ZN_BINARY, stop, input, env);

  // The program's own start and end, without any daemon contact: an event the hook does not handle.
  const std::vector<std::string> idle = {"hook", "claude-code", "not-an-event", "--session", "bench-1"};
  std::vector<double> t_true, t_start, t_empty, t_mail;
  // This opens the database and inbox folder of the running daemon, so that messages can be put in
  // place without going through a second session.
  auto db = zn::store::open_database(state + "/network.db", state + "/inbox");
  int shown = 0;
  // The order within a round matters: the stop with an empty inbox runs before the insert, and the
  // stop after it shows the message, which leaves the inbox empty for the next round.
  for (int i = 0; i < runs; ++i) {
    t_true.push_back(run_once("/bin/true", {}, "", env));
    t_start.push_back(run_once(ZN_BINARY, idle, "", env));
    t_empty.push_back(run_once(ZN_BINARY, stop, input, env));
    zn::store::Message m;
    m.id = zn::crypto::new_ulid();
    m.from = "bob/app-claude";
    // This must be the name the session was registered under, whose folder is `proj`; otherwise
    // the message would not be shown and the count below would stay behind.
    m.to = "ann/proj-claude";
    m.body = "bench message " + std::to_string(i);
    m.wake = true;
    m.sent_at = zn::util::now_ms();
    zn::store::insert_message(db, m, false, std::nullopt);
    t_mail.push_back(run_once(ZN_BINARY, stop, input, env, &out));
    // Counts the stops that really printed a message. If `shown` is below `runs`, the mail row
    // includes runs that measured something else.
    if (out.find("bench message") != std::string::npos) ++shown;
  }

  // The parent lookups alone: three of them per hook at most.
  std::vector<double> t_proc, t_ps;
  // The bench looks up its own parent, a process sure to be there for every lookup.
  const auto me = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    (void)zn::hook::proc_parent_process(me);
    t_proc.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    (void)zn::util::parent_process(me);
    t_ps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }

  // The underscore keeps this apart from the namespace alias fs, which is still needed for
  // remove_all below.
  const auto fs_ = figures(t_start);
  const auto ft = figures(t_true), fe = figures(t_empty), fm = figures(t_mail), fp = figures(t_ps), fr = figures(t_proc);
  std::printf("runs %d (mail shown in %d)\n", runs, shown);
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms\n", "/bin/true", ft.p50, ft.p99);
  // The last column is what the program costs beyond starting any process: medians of 3.20 and
  // 1.10 ms print as +2.10.
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", "program start only (unknown event)", fs_.p50,
              fs_.p99, fs_.p50 - ft.p50);
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", "hook claude-code stop, empty inbox", fe.p50,
              fe.p99, fe.p50 - ft.p50);
  std::printf("%-34s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", "hook claude-code stop, mail waiting", fm.p50,
              fm.p99, fm.p50 - ft.p50);
  std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms\n", "one parent lookup by ps", fp.p50, fp.p99);
  std::printf("%-34s p50 %8.3f ms  p99 %8.3f ms\n", "one parent lookup by /proc", fr.p50, fr.p99);

  std::ifstream lock(state + "/daemon.lock");
  long pid = 0;
  // A file that is missing or holds no number leaves pid at 0 and sends nothing. The test also
  // matters because kill treats 0 as the caller's own process group, negative values as groups,
  // and 1 is the init process.
  if (lock >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  // The daemon has been signalled but not waited for and may still be writing, so the removal
  // reports into ec instead of throwing.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
