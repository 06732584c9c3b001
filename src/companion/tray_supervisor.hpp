#pragma once
// The daemon's keeper of the menu-bar icon: runs `<exe> tray`, starts it again 5 s after a failed
// exit, at most five starts in the daemon's life; an exit with status 0 (the icon hidden, the daemon
// gone, the daemon unanswering) ends it for good.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace zn::companion {

struct TraySupervision {
  std::filesystem::path program;  // the running executable
  std::chrono::steady_clock::duration pause = std::chrono::seconds(5);
  std::function<void(std::string_view)> log;
};

inline constexpr int kTrayStarts = 5;

// Whether the daemon keeps an icon: `tray` on, no NO_TRAY setting, and a daemon of the login service
// (run with --service, or with the service installed).
bool should_supervise_tray(bool tray_setting, bool service);

// The icon runs with the null device as standard input and output (its text status item has nobody
// to talk to, and would fill daemon.log) and the daemon's standard error.
asio::awaitable<void> tray_supervisor(TraySupervision how);

// The same for this daemon: the running executable and the daemon's log; nothing when the executable
// cannot be found.
asio::awaitable<void> tray_supervisor();

}  // namespace zn::companion
