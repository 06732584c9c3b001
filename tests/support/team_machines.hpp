#pragma once
// Machines of a team on the built program, for tests that run real daemons: each machine a folder
// with its state folder and its daemon's log, the program's test environment on the test's relay, and
// optionally a network namespace that its daemon and commands run in (`ip netns exec`). The relay is a
// child of the test too. Needs ZN_BINARY (every test program has it).

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "left_running.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "run_program.hpp"
#include "wait.hpp"

namespace zn::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Whether `who --json` shows `machine` online; none when it does not list it.
inline std::optional<bool> listed_online(const std::string& who_json, const std::string& machine) {
  const auto listed = nlohmann::json::parse(who_json);
  for (const auto& m : listed["machines"])
    if (m["machine"] == machine) return m["online"].get<bool>();
  return std::nullopt;
}

struct Machine {
  std::filesystem::path root;
  std::map<std::string, std::string> env;
  // The network namespace its daemon and commands run in; empty: the test's own.
  std::string netns;
  proc::Fd log;
  proc::Child daemon;
  std::filesystem::path state() const { return root / "state"; }
  std::filesystem::path log_path() const { return root / "daemon.err"; }
};

class TeamMachines {
 protected:
  // A fresh folder for the test's machines and logs, named after `prefix`.
  void make_root(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw Error("couldn't make a folder for the test");
    root = tmpl;
  }
  // Starts the relay program with `args` (in `relay_netns` when set), its output in relay.log.
  void start_relay(const std::string& program, std::vector<std::string> args) {
    if (!relay_log)
      relay_log = proc::Fd(::open((root / "relay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    proc::Command r = in_netns(relay_netns, program, std::move(args));
    r.out = proc::Stdio::file(relay_log.get());
    r.err = proc::Stdio::file(relay_log.get());
    relay = proc::spawn(r);
  }
  // `program args` as they run in namespace `netns` (as they are when it is empty).
  static proc::Command in_netns(const std::string& netns, const std::string& program, std::vector<std::string> args) {
    if (netns.empty()) return proc::Command(program, std::move(args));
    args.insert(args.begin(), {"netns", "exec", netns, program});
    return proc::Command(ip_program(), std::move(args));
  }
  // The ip program's path: the machines' environment is the test's, whose PATH may lack sbin.
  static std::string ip_program() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(p, X_OK) == 0) return p;
    return "ip";
  }
  proc::Command command_for(const std::string& program, std::vector<std::string> args, const Machine& m) {
    proc::Command cmd = in_netns(m.netns, program, std::move(args));
    cmd.cwd = m.root;
    cmd.clear_env = true;
    for (const auto& [k, v] : m.env) cmd.env.emplace_back(k, v);
    return cmd;
  }
  proc::Output run(const std::string& program, std::vector<std::string> args, const Machine& m) {
    proc::RunOptions o;
    o.timeout = kHangGuard;
    return proc::run(command_for(program, std::move(args), m), o);
  }
  proc::Output zn(Machine& m, std::vector<std::string> args) { return run(ZN_BINARY, std::move(args), m); }
  // A machine of `person` in folder `dir`, on the test's relay, in no team yet.
  void prepare(Machine& m, const std::string& dir, const std::string& person) {
    m.root = root / dir;
    std::filesystem::create_directories(m.root);
    m.env = zn::testing::test_env(m.root.string());
    m.env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = relay_url;
    m.env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = relay_url;
    // The daemon's real-time limits at the hang guard's scale: a starved daemon meets them. A test that
    // means one of them sets this to 0 on the machine that must meet it.
    m.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = std::to_string(kHangGuard.count());
    std::filesystem::create_directories(m.state());
    std::filesystem::permissions(m.state(), std::filesystem::perms::owner_all);
    std::ofstream(m.state() / "config.toml") << "person = \"" << person << "\"\n";
  }
  // Starts `m`'s daemon and waits until it listens (or ends), so that the next command meets it rather
  // than starting a daemon of its own.
  void start(Machine& m, std::map<std::string, std::string> extra_env = {}) {
    auto cmd = command_for(ZN_BINARY, {"daemon"}, m);
    for (auto& [k, v] : extra_env) cmd.env.emplace_back(k, v);
    const std::size_t logged_before = slurp(m.log_path()).size();
    m.log = proc::Fd(::open(m.log_path().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(m.log.get());
    cmd.err = proc::Stdio::file(m.log.get());
    m.daemon = proc::spawn(cmd);
    eventually([&] {
      return slurp(m.log_path()).find("listening on ", logged_before) != std::string::npos || m.daemon.try_wait().has_value();
    });
  }
  void stop(Machine& m) {
    m.daemon.kill(SIGKILL);
    m.daemon.wait();
    std::filesystem::remove(m.state() / "network.sock");
  }
  // Kills and reaps those of `children` that still run, in their order: a client before its daemon,
  // as a client whose daemon ended under it starts another on its own.
  static void end_children(std::initializer_list<proc::Child*> children) {
    for (auto* child : children)
      if (child->pid() > 0 && !child->reaped()) {
        child->kill(SIGKILL);
        child->wait();
      }
  }
  // At the test's end, once it has ended what it started: fails it for any process still running from
  // its folder (and ends that).
  void expect_nothing_left() {
    if (!root.empty()) expect_none_left_running(root);
  }
  // How often `text` is in the machine's log.
  static std::size_t count_logged(const Machine& m, const std::string& text) {
    std::size_t n = 0;
    const std::string log = slurp(m.log_path());
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // True once `needle` is in the machine's log.
  bool logged(const Machine& m, const std::string& needle) {
    return eventually([&] { return slurp(m.log_path()).find(needle) != std::string::npos; });
  }
  // True once `m` runs its team's network, on the test's relay, and has connected to a teammate.
  bool in_team_and_connected(const Machine& m) {
    return logged(m, "team crew · machine ") && logged(m, "net: on relay " + relay_url) &&
           logged(m, "net: connected to ");
  }

  std::filesystem::path root;
  std::string relay_url;
  // The namespace the relay runs in; empty: the test's own.
  std::string relay_netns;
  proc::Fd relay_log;
  proc::Child relay;
};

}  // namespace zn::test
