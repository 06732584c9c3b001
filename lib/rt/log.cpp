#include "rt/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

namespace zn::rt {

namespace {
std::atomic<void (*)()> g_after_line{nullptr};
}  // namespace

void after_each_line(void (*hook)()) { g_after_line.store(hook, std::memory_order_release); }

void log_line(std::string_view text) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  if (ms < 0) ms = 0;
  std::string line = "[" + std::to_string(ms) + "] ";
  line.append(text);
  line.push_back('\n');
  // A log that cannot be written must not end the program, so failures are dropped here.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (auto hook = g_after_line.load(std::memory_order_acquire)) hook();
}

}  // namespace zn::rt
