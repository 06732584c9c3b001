/*
 * Runs the menu-bar icon as a child process and starts it again after a failed exit. The overload
 * without arguments fills in the executable and the daemon's log and hands over to the loop, which
 * ends on a clean exit, on a failed start or wait, or after kTrayStarts starts.
 */
#include "companion/tray_supervisor.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "daemon/state/log.hpp"
#include "proc/process.hpp"
#include "proc/wait.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "setup/service.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/login_service.hpp"

namespace zn::companion {

namespace {

std::string exit_words(const proc::Exit& exit) {
  if (exit.code) return fmt::format("exit code {}", *exit.code);
  if (exit.signal) return fmt::format("signal {}", *exit.signal);
  return "unknown status";
}

}  // namespace

bool should_supervise_tray(bool tray_setting, bool service) {
  return tray_setting && !util::env_var("NO_TRAY") && (service || util::login_service_installed());
}

// `how` is taken by value, so the coroutine's frame owns the program path and the log function
// across its suspensions.
asio::awaitable<void> tray_supervisor(TraySupervision how) {
  for (int start = 1; start <= kTrayStarts; ++start) {
    proc::Command cmd(how.program.string(), {"tray"});
    cmd.in = proc::Stdio::null();
    cmd.out = proc::Stdio::null();
    cmd.err = proc::Stdio::inherit();
    // The icon ends with this process, which it knows by this name (tray::run_tray).
    cmd.env.push_back({"ZEPHANOR_NETWORK_TRAY_PARENT", std::to_string(::getpid())});
    proc::Exit ended;
    try {
      proc::Child child = proc::spawn(cmd);
      ended = co_await proc::wait_exit(child);
    } catch (...) {
      // A start or wait that throws is not tried again; only an exit with a failure leads to
      // another round.
      how.log("menu bar icon not started: " + Error::from_current_exception().short_form());
      co_return;
    }
    if (ended.success()) co_return;
    how.log("menu bar icon exited (" + exit_words(ended) + "); restarting it");
    co_await rt::sleep_for(how.pause);
  }
}

asio::awaitable<void> tray_supervisor() {
  TraySupervision how;
  try {
    how.program = util::current_exe();
  } catch (const std::exception&) {
    co_return;
  }
  how.log = [](std::string_view line) { daemon::log(line); };
  co_await tray_supervisor(std::move(how));
}

}  // namespace zn::companion
