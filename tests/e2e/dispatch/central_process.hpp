/*
 * Lets a test drive the central as its user interface would, one JSON line per request and per
 * reply. The relay is started first, because its url goes into the child's environment. A request
 * is written to the child's input and the next output line is taken as its reply without comparing
 * ids, so replies have to be read in the order of the requests. For an orderly end the input is
 * closed and then the exit awaited; otherwise the destructor kills the child.
 */
#pragma once
// The real `dispatch-central` on pipes, in a throw-away state folder, its relays pointed at a
// loopback relay server of the test's own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "dispatch_agent.hpp"
#include "proc/process.hpp"
#include "quic/server/relay_server.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zn::test {

// A loopback relay for the central and the test agents.
struct LoopRelay {
  // Declared before the server, which runs on its executor, so that the pool is destroyed after
  // the server.
  Pool pool{2};
  std::unique_ptr<quic::RelayServer> server;
  std::string url;
  LoopRelay() {
    server = std::make_unique<quic::RelayServer>(pool.ex(), quic::RelayServerOptions{});
    server->start();
    // The port is read back from the running server, so the url can be built only after start().
    url = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port()) + "/";
  }
  ~LoopRelay() {
    // Stopping gets five seconds, and a failure is dropped: an exception leaving a destructor
    // would end the whole test program.
    try {
      pool.run(server->stop(), std::chrono::seconds(5));
    } catch (...) {
    }
  }
  quic::RelayUrl relay_url() const { return *quic::RelayUrl::parse(url); }
};

class CentralProcess {
 public:
  CentralProcess(const std::string& root, const std::string& relay_url) {
    proc::Command cmd(ZN_BINARY, {"dispatch-central"});
    cmd.clear_env = true;
    auto env = zn::testing::test_env(root);
    env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = relay_url;
    env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = relay_url;
    for (auto& [k, v] : env) cmd.env.emplace_back(k, v);
    // The number keeps the logs apart when a test starts several centrals on one root, as the lock
    // test does.
    err_path_ = root + "/central.err." + std::to_string(++count_);
    err_fd_ = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.in = proc::Stdio::pipe();
    cmd.out = proc::Stdio::pipe();
    cmd.err = proc::Stdio::file(err_fd_);
    child_ = proc::spawn(cmd);
    ::close(err_fd_);
  }
  ~CentralProcess() {
    if (!child_.reaped()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }

  // Writes the text as given, without adding a newline, so a test can send several lines at once
  // or an unfinished one. The loop is needed because a pipe may take only part of the text.
  void send(std::string_view text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(child_.stdin_pipe().get(), rest.data(), rest.size());
      if (n <= 0) throw Error("cannot write to the central");
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The next line on standard output; empty at its end or after `limit`.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // One deadline covers the whole line, however many reads it takes.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        // One read may bring several replies. What follows the newline stays in `buf_` for the
        // next call.
        buf_.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{child_.stdout_pipe().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(p.fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  nlohmann::ordered_json ask(std::string_view request) {
    send(std::string(request) + "\n");
    auto l = line();
    if (l.empty()) throw Error("no reply to " + std::string(request));
    return nlohmann::ordered_json::parse(l);
  }
  // Turns a refusal into an exception that fails the test; a test that expects an error calls
  // ask() instead.
  nlohmann::ordered_json result(std::string_view request) {
    auto r = ask(request);
    if (!r["ok"].get<bool>()) throw Error(r["error"].get<std::string>());
    return r["result"];
  }
  void close_input() { child_.stdin_pipe().reset(); }
  // Has no limit of its own, so the child must already have a reason to end, such as
  // close_input().
  int wait() {
    auto e = child_.wait();
    return e.code.value_or(128 + e.signal.value_or(0));
  }
  std::string err() const { return slurp(err_path_); }
  // Waits for the start-up log line.
  bool wait_serving() {
    return zn::test::eventually([&] { return err().find("dispatch: serving agents as ") != std::string::npos; });
  }

 private:
  static inline int count_ = 0;
  proc::Child child_;
  std::string err_path_;
  int err_fd_ = -1;
  std::string buf_;
};

}  // namespace zn::test
