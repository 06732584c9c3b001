/*
 * Waits, checks for a newer release on the blocking pool, and repeats until one is installed. A
 * failed check is logged and otherwise treated like one that found nothing.
 */
#include "companion/update_task.hpp"

#include "daemon/state/log.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "update/update.hpp"
#include "util/env.hpp"
#include "util/old_copy.hpp"
#include "util/paths.hpp"

namespace zn::companion {

bool should_run(bool auto_update) {
  return auto_update && !util::is_dev_build() && !util::is_installed_copy() && !util::env_var("NO_UPDATE");
}

asio::awaitable<void> run_update_task(daemon::SharedPtr shared, Waits waits,
                                      std::optional<std::filesystem::path> target) {
  co_await rt::sleep_for(waits.first);
  for (;;) {
    try {
      update::CheckResult r = co_await rt::spawn_blocking([target] {
        return update::check_once(target ? *target : util::current_exe().parent_path() / "zephanor-network");
      });
      if (r.updated) {
        daemon::log("updated to " + r.version + "; restarting on it");
        daemon::exit_soon(shared);
        co_return;
      }
    } catch (...) {
      daemon::log("checking for updates: " + Error::from_current_exception().short_form());
    }
    // co_await is not allowed in a catch handler, so the wait after a failed check is this one,
    // shared with the ordinary case.
    co_await rt::sleep_for(waits.between);
  }
}

}  // namespace zn::companion
