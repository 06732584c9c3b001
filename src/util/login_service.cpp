/*
 * Ties each service kind to a label, a definition file path and a start command. The installed
 * check and the start both build their label with service_label from kBaseLabel, so they agree on
 * one service only while the HOME setting stays the same.
 */
#include "util/login_service.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "util/env.hpp"
#include "util/file.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace zn::util {

namespace fs = std::filesystem;

ServiceKind platform_service_kind() {
#ifdef __APPLE__
  return ServiceKind::launchd;
#else
  return ServiceKind::systemd;
#endif
}

std::string service_label(std::string_view base) {
  // The raw bytes of the setting are hashed, so "/a" and "/a/" give different labels. The label
  // names the definition file, so installs with different settings don't overwrite each other's.
  auto home = env_var_os("HOME");
  if (!home) return std::string(base);
  auto digest = crypto::blake3(crypto::bytes_of(*home));
  return fmt::format("{}.{}", base, crypto::hex(digest).substr(0, 8));
}

fs::path launch_agent_plist_path(std::string_view label) {
  return home_dir() / "Library" / "LaunchAgents" / fmt::format("{}.plist", label);
}

fs::path systemd_unit_path(std::string_view label) {
  fs::path base;
  auto xdg = getenv_raw("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative path: "conf" falls back to ~/.config just as an unset or empty
  // value does.
  if (xdg && !xdg->empty() && xdg->front() == '/')
    base = fs::path(*xdg);
  else
    base = home_dir() / ".config";
  return base / "systemd" / "user" / unit_name(label);
}

fs::path service_file_path(ServiceKind kind, std::string_view label) {
  return kind == ServiceKind::launchd ? launch_agent_plist_path(label) : systemd_unit_path(label);
}

std::string service_target(std::string_view label) { return fmt::format("gui/{}/{}", ::getuid(), label); }
std::string unit_name(std::string_view label) { return fmt::format("{}.service", label); }

bool login_service_installed(ServiceKind kind) {
  return path_exists(service_file_path(kind, service_label(kBaseLabel)));
}

bool kickstart_login_service(ServiceKind kind) {
  const std::string label = service_label(kBaseLabel);
  // Without -k, kickstart leaves a service that already runs alone, as systemctl start does.
  if (kind == ServiceKind::launchd) return run_succeeds("launchctl", {"kickstart", service_target(label)});
  return run_succeeds("systemctl", {"--user", "start", unit_name(label)});
}

}  // namespace zn::util
