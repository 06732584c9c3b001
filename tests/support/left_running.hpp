#pragma once
// The processes a test leaves running. Every program an end-to-end test runs gets its home and state
// folder inside the test's own folder, and whatever that program starts (a daemon a client starts on
// its own, say) inherits them: a process whose environment names a path in that folder is the test's,
// wherever it was reparented. At its end a fixture fails the test for each one still running, naming it,
// and ends it: left alone, a daemon whose state folder is gone makes it again and runs on for minutes.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wait.hpp"

namespace zn::test {

namespace left_running_detail {

// A file's bytes, or what was read of them before an error. Not a stream: a process that ends between
// the listing and the read makes the read fail with ESRCH, which a stream's buffer throws.
inline std::string read_all(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Whether `value` is `folder` or a path inside it.
inline bool inside(std::string_view value, std::string_view folder) {
  return value.starts_with(folder) && (value.size() == folder.size() || value[folder.size()] == '/');
}

// Every process's id, from the folders of /proc.
inline std::vector<pid_t> all_processes() {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); }))
      pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

}  // namespace left_running_detail

// The processes other than this one whose environment has a value naming `folder` or a path in it. A
// process that is ending has given up its memory, and with it its environment, so it is not counted.
inline std::vector<pid_t> processes_in(const std::filesystem::path& folder) {
  namespace d = left_running_detail;
  std::string root = folder.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<pid_t> found;
  for (const pid_t pid : d::all_processes()) {
    if (pid == ::getpid()) continue;
    const std::string env = d::read_all("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t end = std::min(env.find('\0', at), env.size());
      const std::string_view var(env.data() + at, end - at);
      if (const auto eq = var.find('='); eq != std::string_view::npos && d::inside(var.substr(eq + 1), root)) {
        found.push_back(pid);
        break;
      }
      at = end + 1;
    }
  }
  return found;
}

// A process's command line, its arguments joined by spaces.
inline std::string command_line(pid_t pid) {
  std::string cmd = left_running_detail::read_all("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(cmd.begin(), cmd.end(), '\0', ' ');
  while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
  return cmd;
}

// Kills `pid` and waits until it has ended; false when it still runs after the hang guard.
inline bool end_process(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return true;  // gone already
  ::kill(pid, SIGKILL);
  pollfd p{fd, POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count()));
  ::close(fd);
  return ready == 1;
}

// The process id in a state folder's daemon.lock while a daemon holds it; none while no daemon does.
inline std::optional<pid_t> daemon_holding(const std::filesystem::path& state) {
  const auto lock = state / "daemon.lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  if (free) return std::nullopt;
  const std::string text = left_running_detail::read_all(lock);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

// The processes whose parent is `parent`.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const pid_t pid : left_running_detail::all_processes()) {
    // "pid (command) state ppid ...": the command may hold spaces and parentheses, so read after the last.
    const std::string stat = left_running_detail::read_all("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == parent)
      found.push_back(pid);
  }
  return found;
}

// Ends `pid` and what it runs at that moment (a daemon's relay-list fetch, say: killed, the daemon cannot
// end it), waiting for their end; false when one still runs after the hang guard.
inline bool end_with_children(pid_t pid) {
  // Stopped, it starts nothing more while its children are listed.
  ::kill(pid, SIGSTOP);
  const std::vector<pid_t> children = children_of(pid);
  bool ended = end_process(pid);
  for (const pid_t child : children) ended = end_process(child) && ended;
  return ended;
}

// Ends the daemon of a state folder that no test started itself (a client started it), and what it runs.
inline bool end_daemon_of(const std::filesystem::path& state) {
  const auto pid = daemon_holding(state);
  return !pid || end_with_children(*pid);
}

// Fails the test for each process still running from `folder`, naming it, and ends it.
inline void expect_none_left_running(const std::filesystem::path& folder) {
  for (const pid_t pid : processes_in(folder)) {
    ADD_FAILURE() << "process " << pid << " (" << command_line(pid) << ") still runs from " << folder.string()
                  << " after the test";
    EXPECT_TRUE(end_process(pid)) << "process " << pid << " did not end when killed";
  }
}

// At a test's end, once it has ended what it started itself: ends the daemon of `state` that a command
// started, then fails the test for each process still running from `folder`, naming it, and ends it.
inline void expect_all_ended(const std::filesystem::path& folder, const std::filesystem::path& state) {
  EXPECT_TRUE(end_daemon_of(state)) << "the daemon of " << state.string() << " did not end when killed";
  expect_none_left_running(folder);
}

// The same for a test without a fixture: a local made after the test's folder and before anything the
// test starts, so that it runs once those have ended and before the folder is removed.
struct AllEndedAtExit {
  std::filesystem::path folder, state;
  ~AllEndedAtExit() { expect_all_ended(folder, state); }
};

}  // namespace zn::test
