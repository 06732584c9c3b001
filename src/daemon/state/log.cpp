/*
 * Hands the daemon's log text to the util log writer, while a loop without end sleeps a minute and
 * then runs the size check through spawn_blocking.
 */
#include "daemon/state/log.hpp"

#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace zn::daemon {

void log(std::string_view text) { util::log_line(text); }

void set_full_log_aside() { util::rotate_log_when_full(util::state_dir() / "daemon.log", kLogLimit); }

asio::awaitable<void> keep_log_small() {
  for (;;) {
    co_await rt::sleep_for(std::chrono::minutes(1));
    co_await rt::spawn_blocking([] { set_full_log_aside(); });
  }
}

}  // namespace zn::daemon
