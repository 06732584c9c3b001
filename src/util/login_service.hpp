#pragma once
// Which login service keeps this program's daemon running, where its definition file lives, whether it
// is installed, and starting it: a launchd agent on macOS, a systemd user service on Linux. What writes
// and removes it is setup's (setup/service.hpp).

#include <filesystem>
#include <string>
#include <string_view>

namespace zn::util {

inline constexpr std::string_view kBaseLabel = "ai.zephanor.network";
inline constexpr std::string_view kOldBaseLabel = "dev.vantor.daemon";

enum class ServiceKind { launchd, systemd };
// The platform's kind: launchd on macOS, systemd elsewhere.
ServiceKind platform_service_kind();

// The base, or with the HOME setting present the base, "." and 8 hex digits of its BLAKE3 hash.
std::string service_label(std::string_view base);
// ~/Library/LaunchAgents/<label>.plist (HOME of the process; "/" when unset).
std::filesystem::path launch_agent_plist_path(std::string_view label);
// ${XDG_CONFIG_HOME:-~/.config}/systemd/user/<label>.service
std::filesystem::path systemd_unit_path(std::string_view label);
// The definition file of a label on this platform.
std::filesystem::path service_file_path(ServiceKind kind, std::string_view label);
// launchd's name of the label's service for this user: "gui/<uid>/<label>".
std::string service_target(std::string_view label);
// systemd's name of the label's unit: "<label>.service".
std::string unit_name(std::string_view label);

// The definition file of the current label exists.
bool login_service_installed(ServiceKind kind = platform_service_kind());
// Starts the installed service now; true when the start command ran and succeeded.
bool kickstart_login_service(ServiceKind kind = platform_service_kind());

}  // namespace zn::util
