// What the benchmark programs that run real daemons share: starting a program with its own settings
// and log, a free loopback port; the IPC connection itself is in daemon_conn.hpp.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.hpp"
#include "daemon_conn.hpp"
#include "ipc/protocol.hpp"

extern char** environ;

namespace zn::bench {

using Json = nlohmann::ordered_json;

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts TCP connections on the loopback `port`.
inline bool accepting(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts `argv` with this process's environment plus `env`, standard output and error appended to
// `log`. posix_spawn, so that a benchmark running threads of its own may start programs too.
inline pid_t spawn(const std::vector<std::string>& argv, const Env& env, const std::filesystem::path& log) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [k, v] : env) replaced = replaced || var.rfind(k + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

// User + system CPU time of a process, in seconds (0 when it is gone).
inline double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// On-CPU time of a process's live threads, in seconds, to the nanosecond: for summing many daemons,
// whose stat ticks (10 ms each) would blur the total. Threads that ended are not counted, so this
// suits processes whose threads live as long as they do.
inline double on_cpu_seconds(pid_t pid) {
  double ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double on_cpu = 0;
    if (in >> on_cpu) ns += on_cpu;
  }
  return ns / 1e9;
}

// Waits up to `limit` for a daemon to accept on its socket (the file appears before it listens).
inline bool wait_for(const std::filesystem::path& sock, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (const int fd = connect_unix(sock); fd >= 0) {
      ::close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits up to `limit` for a child to end; kills it after that.
inline void reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The programs a team benchmark runs: the three given on its command line, or else those of its own
// build tree (ZN_BINARY, ZN_RELAY, ZN_TEST_LEDGER, set by CMake), so that `make bench` runs it as it is.
// Empty when neither is there. `next_arg` is the first argument after the paths (a sample count).
struct Programs {
  std::string program, relay, ledger;
  int next_arg = 1;
};

inline Programs team_programs(int argc, char** argv) {
  if (argc >= 4)
    return {std::filesystem::absolute(argv[1]), std::filesystem::absolute(argv[2]), std::filesystem::absolute(argv[3]),
            4};
#if defined(ZN_BINARY) && defined(ZN_RELAY) && defined(ZN_TEST_LEDGER)
  if (argc <= 2) return {ZN_BINARY, ZN_RELAY, ZN_TEST_LEDGER, 1};
#endif
  (void)argv;
  return {};
}

// The settings of one bench daemon: its own home and state folder, the loopback relay for every relay
// and address lookup, and nothing that reaches outside the machine.
inline Env daemon_env(const std::filesystem::path& folder, const std::string& relay_url) {
  return {{"HOME", (folder / "home").string()},
          {"ZEPHANOR_NETWORK_HOME", (folder / "state").string()},
          {"ZEPHANOR_NETWORK_NO_TRAY", "1"},
          {"ZEPHANOR_NETWORK_NO_UPDATE", "1"},
          {"ZEPHANOR_NETWORK_NO_SERVICE", "1"},
          {"ZEPHANOR_NETWORK_NO_MDNS", "1"},
          {"ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1"},
          {"ZEPHANOR_NETWORK_RELAY_LIST_HOST", "127.0.0.1:9"},
          {"ZEPHANOR_NETWORK_DEFAULT_RELAY", relay_url},
          {"ZEPHANOR_NETWORK_ADDRESS_RELAY", relay_url},
          {"PATH", "/nonexistent"}};
}

// A machine's home and state folder (0700), with `person` in its config.toml when given.
inline void make_machine_folder(const std::filesystem::path& folder, const std::string& person) {
  std::filesystem::create_directories(folder / "home");
  std::filesystem::create_directories(folder / "state");
  std::filesystem::permissions(folder / "state", std::filesystem::perms::owner_all);
  if (!person.empty()) {
    const std::string line = "person = \"" + person + "\"\n";
    const int fd = ::open((folder / "state" / "config.toml").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
}

}  // namespace zn::bench
