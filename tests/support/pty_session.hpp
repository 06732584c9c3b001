#pragma once
// The built program on a pseudo-terminal the test opens itself, as a person at a terminal runs it.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "proc/process.hpp"

namespace zn::testing {

// The program on a pseudo-terminal: `expect` reads the screen until a text shows, `type` sends keys.
class PtySession {
 public:
  PtySession(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    zn::proc::Command cmd(ZN_BINARY, args);
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.env.push_back({k, v});
    cmd.in = zn::proc::Stdio::file(slave_);
    cmd.out = zn::proc::Stdio::file(slave_);
    cmd.err = zn::proc::Stdio::file(slave_);
    child_ = zn::proc::spawn(cmd);
    ::close(slave_);
  }
  ~PtySession() {
    if (!child_.reaped()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
    ::close(master_);
  }
  bool expect(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !pump(100)) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int finish() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end && pump(100)) {
    }
    auto exit = child_.wait();
    return exit.code.value_or(128 + exit.signal.value_or(0));
  }
  const std::string& screen() const { return screen_; }

 private:
  // False once the terminal has closed (the program ended).
  bool pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r == 0) return true;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1, slave_ = -1;
  zn::proc::Child child_;
  std::string screen_;
  size_t seen_ = 0;
};

}  // namespace zn::testing
