#pragma once
// A daemon a test starts says on a pipe when its socket answers, as it does to a client that starts one:
// `readiness_pipe(cmd)` before the spawn, then `listening(child)` waits for that line.

#include <unistd.h>

#include <cerrno>
#include <string>

#include "proc/process.hpp"

namespace zn::test {

inline void readiness_pipe(proc::Command& cmd) {
  cmd.out = proc::Stdio::pipe();
  cmd.env.push_back({"ZEPHANOR_NETWORK_READY_PIPE", "1"});
}

// True once the daemon said it listens; false when it ended without saying so.
inline bool listening(proc::Child& child) {
  std::string said;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    said.append(buf, static_cast<std::size_t>(n));
    if (said.find('\n') != std::string::npos) return said == "listening\n";
  }
}

}  // namespace zn::test
