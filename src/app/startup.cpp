#include "app/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "rt/error.hpp"
#include "util/paths.hpp"

extern char** environ;

namespace zn::main {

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
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool ok = false;
    std::string data;
  };
  auto shared = std::make_shared<Shared>();
  // The reader may block forever on an open, silent pipe: it is detached and abandoned then.
  std::thread([shared] {
    std::string buf;
    char chunk[65536];
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n > 0) {
        if (buf.size() + static_cast<size_t>(n) > kMaxStdin) {
          // No agent host sends that much; holding it would only cost memory. Counts as no input.
          ok = false;
          break;
        }
        buf.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
        break;
      }
    }
    std::lock_guard lock(shared->m);
    shared->done = true;
    shared->ok = ok;
    shared->data = std::move(buf);
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->m);
  if (!shared->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return shared->done; })) return {};
  return shared->ok ? std::move(shared->data) : std::string();
}

}  // namespace zn::main
