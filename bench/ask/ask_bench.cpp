// The op `ask` answered at once: a pop-up program registered in `app.json` prints its approve as soon
// as it starts. p50/p99 over N asks from one session, from writing the request to its reply, beside
// spawning and reaping the same program with the same arguments directly (both pipes read, as the
// daemon reads them), interleaved in the same run, and a `hello` round trip for the socket's floor.
// This program is its own daemon (run with `daemon`).
// Usage: bench_ask [samples]; ZN_BENCH_DIR: where the state folder goes

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "daemon_conn.hpp"
#include "proc/process.hpp"
#include "self_daemon.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

constexpr const char* kQuestion = "May I deploy?";

// The same program the daemon runs, run here: spawned, both pipes read to their end, reaped.
double spawn_directly(const fs::path& program, std::string& out) {
  proc::Command cmd(program.string(), {"ask", "ann/bench asks", "", kQuestion, "3600"});
  cmd.in = proc::Stdio::null();
  cmd.out = proc::Stdio::pipe();
  cmd.err = proc::Stdio::pipe();
  cmd.new_process_group = true;
  const auto t0 = Clock::now();
  auto r = proc::run(std::move(cmd));
  const double us = us_since(t0);
  out = r.out;
  return us;
}

void print(const char* what, const bench::Figures& f) {
  std::printf("  %-34s p50 %8.1f  p99 %8.1f\n", what, f.p50, f.p99);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::string(argv[1]) == "daemon") return bench::run_as_daemon();
  const int samples = argc >= 2 ? std::atoi(argv[1]) : 200;
  const fs::path root = bench::make_bench_root("ask");
  const fs::path state = root / "state";

  const fs::path program = root / "pop-up";
  std::ofstream(program) << "#!/bin/sh\nprintf 'approve\\n0\\n13\\nfine'\n";
  ::chmod(program.c_str(), 0755);
  // This process is the registered desktop application: its pid is the live one app.json names.
  std::ofstream(state / "app.json") << "{\"pid\":" << ::getpid() << ",\"command\":[\"" << program.string() << "\"]}";

  const pid_t pid = bench::start_self_daemon(state);
  int status = 0;
  try {
    bench::Conn c(state / "network.sock");
    bench::register_cli(c, "bench", root);
    const ipc::req::Ask ask{"cli:bench", kQuestion, std::nullopt};
    const ipc::req::Hello hello{"0123456789abcdef"};
    std::string out;
    for (int i = 0; i < 20; ++i) {
      c.call(ask);
      spawn_directly(program, out);
      c.call(hello);
    }
    std::vector<double> asked, spawned, round;
    for (int i = 0; i < samples; ++i) {
      auto t0 = Clock::now();
      const auto reply = c.call(ask);
      asked.push_back(us_since(t0));
      if (reply != "ann approved. Their note: fine") throw std::runtime_error("unexpected answer " + reply.dump());
      spawned.push_back(spawn_directly(program, out));
      if (out != "approve\n0\n13\nfine") throw std::runtime_error("unexpected output " + out);
      t0 = Clock::now();
      c.call(hello);
      round.push_back(us_since(t0));
    }
    const auto a = bench::figures(asked), s = bench::figures(spawned), h = bench::figures(round);
    std::printf("ask answered at once by the registered pop-up, %d samples (us):\n", samples);
    print("hello round trip", h);
    print("spawn + read + reap, directly", s);
    print("ask op", a);
    std::printf("  p50 ratio ask / direct spawn %.2f (target 3)\n", a.p50 / s.p50);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ask: %s\n", e.what());
    status = 1;
  }
  bench::stop_self_daemon(pid);
  fs::remove_all(root);
  return status;
}
