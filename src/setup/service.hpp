#pragma once
// The login service that keeps the daemon running: a launchd agent on macOS, a systemd user service on
// Linux. Its name, its definition file and every launchctl, systemctl and loginctl call live here.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zn::setup {

namespace fs = std::filesystem;

// Stops the running daemon and waits until it has (cmd::restart_daemon); never fails.
using StopDaemon = std::function<asio::awaitable<void>()>;

inline constexpr std::string_view kBaseLabel = "ai.zephanor.network";
inline constexpr std::string_view kOldBaseLabel = "dev.vantor.daemon";

enum class ServiceKind { launchd, systemd };
// The platform's kind: launchd on macOS, systemd elsewhere.
ServiceKind platform_service_kind();

// The base, or with the HOME setting present the base, "." and 8 hex digits of its BLAKE3 hash.
std::string service_label(std::string_view base);
// ~/Library/LaunchAgents/<label>.plist (HOME of the process; "/" when unset).
fs::path launch_agent_plist_path(std::string_view label);
// ${XDG_CONFIG_HOME:-~/.config}/systemd/user/<label>.service
fs::path systemd_unit_path(std::string_view label);
// The definition file of a label on this platform.
fs::path service_file_path(ServiceKind kind, std::string_view label);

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
std::optional<std::string> login_service_unavailable(ServiceKind kind = platform_service_kind());

// The definition file of the current label exists.
bool login_service_installed(ServiceKind kind = platform_service_kind());
// Starts the installed service now; true when the start command ran and succeeded.
bool kickstart_login_service(ServiceKind kind = platform_service_kind());

// Installs or refreshes the service (or removes it) and returns one short line; see the setup command.
// `take_over` handles the old install's service and stops the running daemon through `stop`.
asio::awaitable<std::string> install_login_service(const fs::path& exe, bool remove, bool dry_run, bool take_over,
                                                   const StopDaemon& stop,
                                                   ServiceKind kind = platform_service_kind());

// The old install's service definition names this program.
bool old_service_is_ours(const fs::path& exe, ServiceKind kind = platform_service_kind());
// Deletes it when it is ours; true then.
bool remove_old_service_plist(const fs::path& exe, ServiceKind kind = platform_service_kind());
// Unloads the old install's service, outcome ignored.
void bootout_old_service(ServiceKind kind = platform_service_kind());

}  // namespace zn::setup
