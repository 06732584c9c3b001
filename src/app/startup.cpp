#include "app/startup.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "rt/error.hpp"
#include "util/paths.hpp"

extern char** environ;

namespace zn::app {

void reexec_from_old_name(char** argv) {
  std::filesystem::path exe;
  try {
    exe = util::current_exe();
  } catch (const std::exception&) {
    return;
  }
  if (exe.filename() != "vantor") return;
  std::filesystem::path next = exe.parent_path() / "zephanor-network";
  struct stat st;
  if (::stat(next.c_str(), &st) != 0) return;
  std::string program = next.string();
  argv[0] = program.data();
  ::execve(program.c_str(), argv, environ);
  std::string line = "zephanor-network: " + errno_text(errno) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string read_stdin_within(int ms) {
  constexpr size_t kMaxStdin = 16u << 20;
  // Polled on this thread: a reader thread of its own would cost more than the whole read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::string buf;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    if (ready == 0) return {};  // nothing complete in time
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n > 0) {
      // No agent host sends that much; holding it would only cost memory. Counts as no input.
      if (buf.size() + static_cast<size_t>(n) > kMaxStdin) return {};
      buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      return buf;
    } else if (errno != EINTR && errno != EAGAIN) {
      return {};
    }
  }
}

}  // namespace zn::app
