/*
 * Starts detached threads under a per-kind cap. The count rises before the thread exists and is
 * given back by the refusal, the failed start or the thread's own end.
 */
#include "rt/hanging.hpp"

#include <string>
#include <system_error>
#include <thread>

#include "rt/error.hpp"
#include "rt/log.hpp"

namespace zn::rt {

bool spawn_hanging(HangingKind& kind, const char* name, std::function<void()> work) {
  // fetch_add returns the old count: with a cap of 2, calls that see 0 and 1 go on.
  if (kind.running_.fetch_add(1) >= kind.cap_) {
    kind.running_.fetch_sub(1);
    log_line(std::string(name) + " not started: " + std::to_string(kind.cap_) + " threads of " + kind.what_ +
             " are still running");
    return false;
  }
  try {
    std::thread([&kind, name, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // An exception leaving the thread's function would end the process.
        log_line(std::string(name) + " ended on an error: " + current_error_text());
      }
      kind.running_.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& e) {
    kind.running_.fetch_sub(1);
    log_line(std::string(name) + " not started: " + error_text(e));
    return false;
  }
  return true;
}

}  // namespace zn::rt
