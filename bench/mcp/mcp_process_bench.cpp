// The MCP mode of the real program against a warm daemon: process start to the answered initialize
// (beside /bin/true started the same way), a send_message call end to end between two servers, and the
// memory of an idle server. Usage: bench_mcp_process [runs] (default 100).

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "run_timed.hpp"
#include "proc/process.hpp"

namespace fs = std::filesystem;
namespace proc = zn::proc;
using Clock = std::chrono::steady_clock;

namespace {

using zn::bench::Figures;
using zn::bench::figures;

using zn::bench::Env;

// Starts the real program as child processes and times them through their standard input and
// output, one JSON line each way. Server wraps one child: its constructor spawns it, call sends a
// line and blocks for the next one, and its destructor ends it. main first warms up a daemon with
// two sessions, alpha and beta, which stay alive for the list and send timings, while the start
// timings spawn a new child for each sample. The daemon outlives the sessions and is stopped
// separately at the end.
class Server {
 public:
  Server(const std::string& program, const std::vector<std::string>& args, const Env& env, const fs::path& cwd) {
    proc::Command cmd(program, args);
    cmd.in = proc::Stdio::pipe();
    cmd.err = proc::Stdio::null();
    cmd.env = env;
    cmd.env.emplace_back("CLAUDE_PROJECT_DIR", cwd.string());
    cmd.cwd = cwd;
    child = proc::spawn(cmd);
  }
  ~Server() {
    // Closing standard input tells the child to finish. It gets about a second (200 times 5 ms) to
    // exit before SIGKILL, and the wait after that collects it so that no zombie remains.
    child.stdin_pipe().reset();
    if (!child.reaped()) {
      for (int i = 0; i < 200 && !child.try_wait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!child.reaped()) {
        child.kill(SIGKILL);
        child.wait();
      }
    }
  }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(child.stdin_pipe().get(), l.data(), l.size()) != static_cast<ssize_t>(l.size())) abort();
  }
  // The next line written, or empty at the end of output.
  std::string line() {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      ssize_t n = ::read(child.stdout_pipe().get(), chunk, sizeof chunk);
      // Text after the last newline is not returned when the output ends; it stays in buf_.
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Takes the next line as the answer without comparing ids, so requests have to go one at a time.
  std::string call(const std::string& request) {
    send(request);
    return line();
  }
  // stol skips the padding after the label and stops at the unit, so "VmRSS:    5120 kB" gives
  // 5120. Without such a line the result is -1.
  long rss_kb() {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string l;
    while (std::getline(status, l))
      if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
    return -1;
  }

  // Pages of this process alone: what it adds to a machine already running the program elsewhere.
  long private_kb() {
    std::ifstream rollup("/proc/" + std::to_string(child.pid()) + "/smaps_rollup");
    std::string l;
    long kb = 0;
    // Both labels are 14 characters long, so one offset serves for either; their values are added
    // up.
    while (std::getline(rollup, l))
      if (l.starts_with("Private_Clean:") || l.starts_with("Private_Dirty:")) kb += std::stol(l.substr(14));
    return kb;
  }

  proc::Child child;

 private:
  std::string buf_;
};

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})";

// arguments is pasted in as it is and has to be valid JSON already, such as {} or an object;
// nothing is escaped.
std::string tool_call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 100;
  char tmpl[] = "/tmp/zn-mcp-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  const std::string state = root + "/state";
  const fs::path home = root + "/home";
  for (const char* p : {"alpha", "beta"}) fs::create_directories(home / p);
  const Env base = {
      {"HOME", home.string()},          {"ZEPHANOR_NETWORK_HOME", state},   {"ZEPHANOR_NETWORK_NO_TRAY", "1"},
      {"ZEPHANOR_NETWORK_NO_UPDATE", "1"}, {"ZEPHANOR_NETWORK_NO_SERVICE", "1"}, {"ZEPHANOR_NETWORK_NO_MDNS", "1"},
      {"ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1"},
      {"USER", "ann"},
  };
  auto with_session = [&](const std::string& id) {
    Env e = base;
    e.emplace_back("ZEPHANOR_NETWORK_SESSION", id);
    return e;
  };

  // Two sessions on a warm daemon, the first call of which starts it.
  Server alpha(ZN_BINARY, {"mcp"}, with_session("a1"), home / "alpha");
  Server beta(ZN_BINARY, {"mcp"}, with_session("b1"), home / "beta");
  alpha.call(kInitialize);
  beta.call(kInitialize);
  const std::string first = alpha.call(tool_call(1, "list_team", "{}"));
  // The answer has to name alpha-claude, because the send_message calls below are addressed to
  // that session.
  if (first.find("alpha-claude") == std::string::npos) {
    std::fprintf(stderr, "the daemon did not answer: %s\n", first.c_str());
    return 1;
  }
  beta.call(tool_call(1, "list_team", "{}"));

  // Start to the answered initialize, beside /bin/true and the program's bare start (`--version`),
  // each started the same way and read to the end of its output.
  std::vector<double> t_true, t_version, t_init;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    {
      // The inner block destroys the child before the clock is read, so this figure includes
      // waiting for its exit. The mcp server further down is still running when its time is taken.
      Server t("/bin/true", {}, base, home / "alpha");
      t.line();
    }
    t_true.push_back(zn::bench::ms_since(t0));
    t0 = Clock::now();
    {
      Server v(ZN_BINARY, {"--version"}, base, home / "alpha");
      v.line();
    }
    t_version.push_back(zn::bench::ms_since(t0));
    t0 = Clock::now();
    Server s(ZN_BINARY, {"mcp"}, with_session("s" + std::to_string(i)), home / "alpha");
    // A child that ended early returns an empty line, which must not pass for a fast start.
    if (s.call(kInitialize).find("\"protocolVersion\"") == std::string::npos) abort();
    t_init.push_back(zn::bench::ms_since(t0));
  }

  // tools/list and send_message on a live server.
  std::vector<double> t_list, t_send;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    alpha.call(R"({"jsonrpc":"2.0","id":)" + std::to_string(1000 + i) + R"(,"method":"tools/list"})");
    t_list.push_back(zn::bench::ms_since(t0));
    t0 = Clock::now();
    std::string r = beta.call(tool_call(2000 + i, "send_message", R"({"to":"ann/alpha-claude","message":"bench"})"));
    t_send.push_back(zn::bench::ms_since(t0));
    // Catches a tool error as well as an empty line from a server that has ended, so neither is
    // counted as a send.
    if (r.find("\"isError\":false") == std::string::npos) {
      std::fprintf(stderr, "send failed: %s\n", r.c_str());
      return 1;
    }
  }

  // An idle server after its start registration.
  Server idle(ZN_BINARY, {"mcp"}, with_session("idle"), home / "alpha");
  idle.call(kInitialize);
  // Memory is read only after the work that follows initialize has had time to settle.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const long rss = idle.rss_kb();
  const long private_kb = idle.private_kb();

  // The trailing underscore keeps fs_ apart from the namespace alias fs.
  const auto ft = figures(t_true), fv = figures(t_version), fi = figures(t_init), fl = figures(t_list),
             fs_ = figures(t_send);
  std::printf("runs %d\n", runs);
  std::printf("%-40s p50 %8.2f ms  p99 %8.2f ms\n", "/bin/true start to end of output", ft.p50, ft.p99);
  std::printf("%-40s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", "zephanor-network --version", fv.p50, fv.p99,
              fv.p50 - ft.p50);
  std::printf("%-40s p50 %8.2f ms  p99 %8.2f ms  (p50 +%.2f ms)\n", "mcp start to answered initialize", fi.p50, fi.p99,
              fi.p50 - ft.p50);
  std::printf("%-40s p50 %8.3f ms  p99 %8.3f ms\n", "tools/list round trip", fl.p50, fl.p99);
  std::printf("%-40s p50 %8.3f ms  p99 %8.3f ms\n", "send_message round trip (to a session)", fs_.p50, fs_.p99);
  std::printf("%-40s %ld kB (of which private %ld kB)\n", "idle RSS after registration", rss, private_kb);

  // The daemon is not a child held by this program, so its pid comes from the lock file. The pid >
  // 1 test keeps kill from getting 0 or a negative number, which would signal whole groups of
  // processes.
  std::ifstream lock(state + "/daemon.lock");
  long pid = 0;
  if (lock >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGTERM);
  std::error_code ec;
  // The daemon may still be shutting down, as nothing waits for it after SIGTERM; with an error
  // code a failed removal does not throw.
  fs::remove_all(root, ec);
  return 0;
}
