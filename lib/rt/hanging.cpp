#include "rt/hanging.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "rt/error.hpp"
#include "rt/log.hpp"

namespace zn::rt {

namespace {
std::atomic<std::size_t> running{0};
}

bool spawn_hanging(const char* name, std::function<void()> work) {
  if (running.fetch_add(1) >= kMaxHangingThreads) {
    running.fetch_sub(1);
    log_line(std::string(name) + " not started: " + std::to_string(kMaxHangingThreads) +
             " threads of work that may hang are still running");
    return false;
  }
  try {
    std::thread([name, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        log_line(std::string(name) + " ended on an error: " + current_error_text());
      }
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    running.fetch_sub(1);
    log_line(std::string(name) + " not started: " + error_text(e));
    return false;
  }
  return true;
}

std::size_t hanging_threads() { return running.load(); }

}  // namespace zn::rt
