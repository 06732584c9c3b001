// Wall time of the program's short-lived starts beside /bin/true measured in the same run, each in
// turn so that a change of machine load reaches all of them alike: `--version` (load and parse only),
// a hook event it does not handle (start-up and mode switch, no daemon contact), `hook claude-code
// stop` against a warm daemon, and `mcp` from start to its answer to `initialize`.
// Usage: bench_start [runs] [program] [baseline] (default 200 runs of the program built beside it).
// With a baseline (another build of the program), its four rows are measured in the same turns, so a
// change is compared under the same load; the daemon, started by `program`, serves both.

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
#include "proc/process.hpp"

namespace fs = std::filesystem;
namespace proc = zn::proc;
using Clock = std::chrono::steady_clock;
using zn::bench::Env;

namespace {

using zn::bench::ms_since;
using zn::bench::run_once;

// Start to the first line of the answer to `initialize`; then standard input closes and the server ends.
double mcp_initialize(const std::string& program, const Env& env, bool* answered) {
  proc::Command cmd(program, {"mcp"});
  cmd.env = env;
  cmd.in = proc::Stdio::pipe();
  cmd.err = proc::Stdio::null();
  static const std::string request =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})"
      "\n";
  const auto t0 = Clock::now();
  proc::Child child = proc::spawn(cmd);
  *answered = ::write(child.stdin_pipe().get(), request.data(), request.size()) == ssize_t(request.size());
  std::string line;
  char buf[4096];
  while (*answered && line.find('\n') == std::string::npos) {
    const ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
    if (n <= 0) {
      *answered = false;
      break;
    }
    line.append(buf, static_cast<std::size_t>(n));
  }
  const double ms = ms_since(t0);
  *answered = *answered && line.find(R"("id":1,"result")") != std::string::npos;
  child.stdin_pipe().reset();
  child.kill(SIGTERM);
  child.wait();
  return ms;
}

using zn::bench::Figures;
using zn::bench::figures;

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string program = argc > 2 ? argv[2] : ZN_BINARY;
  const std::string baseline = argc > 3 ? argv[3] : "";
  char tmpl[] = "/tmp/zn-start-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string state = root + "/state", project = root + "/proj";
  fs::create_directories(root + "/home");
  fs::create_directories(project);
  const Env env = {
      {"HOME", root + "/home"},        {"ZEPHANOR_NETWORK_HOME", state},   {"ZEPHANOR_NETWORK_NO_TRAY", "1"},
      {"ZEPHANOR_NETWORK_NO_UPDATE", "1"}, {"ZEPHANOR_NETWORK_NO_SERVICE", "1"}, {"ZEPHANOR_NETWORK_NO_MDNS", "1"},
      {"ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1"},
      {"USER", "ann"},
  };
  const std::string input = R"({"session_id":"bench-1","cwd":")" + project + R"("})";

  // Warm up: start the daemon and register the session.
  std::string out;
  run_once(program, {"hook", "claude-code", "session-start"}, input, env, &out);
  if (out.find("you are ann/") == std::string::npos) {
    std::fprintf(stderr, "the daemon did not answer: %s\n", out.c_str());
    return 1;
  }

  struct Row {
    std::string name;
    std::vector<double> ms;
  };
  static constexpr const char* kNames[] = {"--version", "hook, an event it does not handle",
                                           "hook claude-code stop, empty inbox", "mcp: start to initialize answered"};
  std::vector<std::string> programs = {program};
  if (!baseline.empty()) programs.push_back(baseline);
  std::vector<Row> rows = {{"/bin/true", {}}};
  for (std::size_t p = 0; p < programs.size(); ++p)
    for (const char* name : kNames) rows.push_back({std::string(name) + (p ? " (baseline)" : ""), {}});
  int unanswered = 0;
  for (int i = -5; i < runs; ++i) {  // the first five warm the caches
    std::vector<double> t = {run_once("/bin/true", {}, "", env)};
    for (const auto& prog : programs) {
      t.push_back(run_once(prog, {"--version"}, "", env));
      t.push_back(run_once(prog, {"hook", "claude-code", "not-an-event", "--session", "bench-1"}, "", env));
      t.push_back(run_once(prog, {"hook", "claude-code", "stop"}, input, env));
      bool answered = false;
      t.push_back(mcp_initialize(prog, env, &answered));
      if (!answered) ++unanswered;
    }
    if (i < 0) continue;
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].ms.push_back(t[r]);
  }

  std::printf("runs %d (mcp unanswered %d)\n", runs, unanswered);
  const double base = figures(rows[0].ms).p50;
  for (const auto& row : rows) {
    const auto f = figures(row.ms);
    std::printf("%-47s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", row.name.c_str(), f.p50, f.p99, f.p50 - base);
  }

  std::ifstream lock(state + "/daemon.lock");
  long pid = 0;
  if (lock >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::error_code ec;
  fs::remove_all(root, ec);
  return unanswered == 0 ? 0 : 1;
}
