#pragma once
// Installing and removing the login service that keeps the daemon running (its name, definition file
// and start: util/login_service.hpp): a launchd agent on macOS, a systemd user service on Linux.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/login_service.hpp"

namespace zn::setup {

namespace fs = std::filesystem;

// Stops the running daemon and waits until it has (cmd::restart_daemon); never fails.
using StopDaemon = std::function<asio::awaitable<void>()>;

// "&", "<", ">" as entities; nothing else changes.
std::string xml_escape(std::string_view text);

// What the service runs and carries, read once per install.
struct ServiceSettings {
  std::string label;
  fs::path exe;
  fs::path log;                           // state folder / daemon.log
  std::string search_path;                // PATH for the daemon
  std::optional<std::string> home;        // ZEPHANOR_NETWORK_HOME
  std::optional<std::string> sorvel_bin;  // ZEPHANOR_NETWORK_SORVEL_BIN, when not empty
};
ServiceSettings current_service_settings(const fs::path& exe);

std::string property_list(const ServiceSettings& s);
// The systemd unit; throws for a value with a line break, which no unit line can carry.
std::string systemd_unit(const ServiceSettings& s);

// Why no login service can run here, in one plain sentence; none when it can. On Linux: no systemd
// user manager answers `systemctl --user` (containers, SSH sessions without lingering).
std::optional<std::string> login_service_unavailable(util::ServiceKind kind = util::platform_service_kind());

// Installs or refreshes the service (or removes it) and returns one short line; see the setup command.
// `take_over` handles the old install's service and stops the running daemon through `stop`.
asio::awaitable<std::string> install_login_service(const fs::path& exe, bool remove, bool dry_run, bool take_over,
                                                   const StopDaemon& stop,
                                                   util::ServiceKind kind = util::platform_service_kind());

// The old install's service definition names this program.
bool old_service_is_ours(const fs::path& exe, util::ServiceKind kind = util::platform_service_kind());
// Deletes it when it is ours; true then.
bool remove_old_service_plist(const fs::path& exe, util::ServiceKind kind = util::platform_service_kind());
// Unloads the old install's service, outcome ignored.
void bootout_old_service(util::ServiceKind kind = util::platform_service_kind());

}  // namespace zn::setup
