#include "setup/service.hpp"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "proc/process.hpp"
#include "rt/error.hpp"
#include "setup/files.hpp"
#include "text/unicode.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace zn::setup {

namespace {

// Runs a service tool found on PATH, output captured. Throws when it cannot be started.
proc::Output run_tool(std::string program, std::vector<std::string> args) {
  return proc::run(proc::Command(std::move(program), std::move(args)));
}

// The same, for runs whose outcome is ignored.
void run_ignored(std::string program, std::vector<std::string> args) {
  try {
    run_tool(std::move(program), std::move(args));
  } catch (...) {
    // a tool that cannot run changes nothing here
  }
}

std::string uid_text() { return std::to_string(::getuid()); }

// Deletes the definition file; only "not found" is no failure.
void delete_definition(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw Error::from_errno(errno, fmt::format("cannot remove {}", display(path)));
}

std::string home_text() { return util::home_dir().native(); }

// systemd reads no line break or other control character inside a value.
void check_unit_value(std::string_view what, std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)
      throw Error(fmt::format("the login service can't name {}: it holds a control character", what));
}

// A value inside double quotes of a unit line: backslash and quote escaped, specifiers doubled; bytes
// that are not UTF-8 written as escapes, since systemd ignores a line that is not clean UTF-8. In a
// command's argument also "$" doubled, as systemd expands variables there.
std::string unit_quoted(std::string_view value, bool exec) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    bool ok = true;
    text::next_scalar(value, pos, ok);
    if (!ok) {
      for (std::size_t i = start; i < pos; ++i)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(value[i]));
      continue;
    }
    const char c = value[start];
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (exec && c == '$') out += '$';
    out.append(value.substr(start, pos - start));
  }
  return out + "\"";
}

std::string unit_path_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

ServiceSettings current_service_settings(const fs::path& exe) {
  ServiceSettings s;
  s.label = util::service_label(util::kBaseLabel);
  s.exe = exe;
  s.log = util::state_dir() / "daemon.log";
  const std::string h = home_text();
  s.search_path = fmt::format("{0}/.local/bin:{0}/.bun/bin:{0}/.npm-global/bin:{0}/.cargo/bin:/opt/homebrew/bin:"
                              "/usr/local/bin:/usr/bin:/bin",
                              h);
  s.home = util::env_var_os("HOME");
  if (auto bin = util::env_var_os("SORVEL_BIN"); bin && !bin->empty()) s.sorvel_bin = bin;
  return s;
}

std::string property_list(const ServiceSettings& s) {
  std::string extra;
  if (s.home) extra += fmt::format("\n    <key>ZEPHANOR_NETWORK_HOME</key><string>{}</string>", xml_escape(*s.home));
  if (s.sorvel_bin)
    extra += fmt::format("\n    <key>ZEPHANOR_NETWORK_SORVEL_BIN</key><string>{}</string>", xml_escape(*s.sorvel_bin));
  std::string out;
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  out += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  out += "<plist version=\"1.0\">\n";
  out += "<dict>\n";
  out += fmt::format("  <key>Label</key><string>{}</string>\n", xml_escape(s.label));
  out += "  <key>ProgramArguments</key>\n";
  out += fmt::format("  <array><string>{}</string><string>daemon</string><string>--service</string></array>\n",
                     xml_escape(display(s.exe)));
  out += "  <key>RunAtLoad</key><true/>\n";
  out += "  <key>KeepAlive</key><true/>\n";
  out += fmt::format("  <key>StandardErrorPath</key><string>{}</string>\n", xml_escape(display(s.log)));
  out += "  <key>EnvironmentVariables</key>\n";
  out += "  <dict>\n";
  out += fmt::format("    <key>PATH</key><string>{}</string>{}\n", xml_escape(s.search_path), extra);
  out += "  </dict>\n";
  out += "</dict>\n";
  out += "</plist>\n";
  return out;
}

std::string systemd_unit(const ServiceSettings& s) {
  check_unit_value("the program path", s.exe.native());
  check_unit_value("the log file", s.log.native());
  // The log path is written bare, where systemd reads no escape.
  if (!text::is_valid_utf8(s.log.native()))
    throw Error(fmt::format("the login service can't name the log file {}: it is not UTF-8", display(s.log)));
  check_unit_value("the search path", s.search_path);
  std::string env = fmt::format("Environment={}\n", unit_quoted("PATH=" + s.search_path, false));
  if (s.home) {
    check_unit_value("the state folder", *s.home);
    env += fmt::format("Environment={}\n", unit_quoted("ZEPHANOR_NETWORK_HOME=" + *s.home, false));
  }
  if (s.sorvel_bin) {
    check_unit_value("the Sorvel program", *s.sorvel_bin);
    env += fmt::format("Environment={}\n", unit_quoted("ZEPHANOR_NETWORK_SORVEL_BIN=" + *s.sorvel_bin, false));
  }
  std::string out;
  out += "[Unit]\n";
  out += "Description=zephanor-network daemon\n";
  out += "\n[Service]\n";
  // systemd takes no quote, backslash or "$" in the program word itself, so a fixed shell starts the
  // program, which it gets as a plain argument.
  out += fmt::format("ExecStart=/bin/sh -c 'exec \"$$0\" daemon --service' {}\n", unit_quoted(s.exe.native(), true));
  out += "Restart=always\n";
  out += env;
  out += fmt::format("StandardError=append:{}\n", unit_path_value(s.log.native()));
  out += "\n[Install]\n";
  out += "WantedBy=default.target\n";
  return out;
}

std::optional<std::string> login_service_unavailable(util::ServiceKind kind) {
  if (kind == util::ServiceKind::launchd) return std::nullopt;
  // Asking the manager for its environment needs it running and nothing else.
  if (util::run_succeeds("systemctl", {"--user", "show-environment"})) return std::nullopt;
  return "no systemd user manager runs here (as in containers, or SSH sessions without lingering)";
}

bool old_service_is_ours(const fs::path& exe, util::ServiceKind kind) {
  try {
    auto text = read_config_file(util::service_file_path(kind, util::service_label(util::kOldBaseLabel)));
    return text && text_mentions_exe(*text, exe);
  } catch (...) {
    return false;
  }
}

bool remove_old_service_plist(const fs::path& exe, util::ServiceKind kind) {
  if (!old_service_is_ours(exe, kind)) return false;
  const std::string old = util::service_label(util::kOldBaseLabel);
  // systemd forgets an enabled unit cleanly only while its file is still there.
  if (kind == util::ServiceKind::systemd)
    run_ignored("systemctl", {"--user", "disable", "--now", util::unit_name(old)});
  ::unlink(util::service_file_path(kind, old).c_str());
  return true;
}

void bootout_old_service(util::ServiceKind kind) {
  if (kind == util::ServiceKind::launchd)
    run_ignored("launchctl", {"bootout", util::service_target(util::service_label(util::kOldBaseLabel))});
  else
    run_ignored("systemctl", {"--user", "daemon-reload"});
}

asio::awaitable<std::string> install_login_service(const fs::path& exe, bool remove, bool dry_run, bool take_over,
                                                   const StopDaemon& stop, util::ServiceKind kind) {
  const ServiceSettings settings = current_service_settings(exe);
  const fs::path file = util::service_file_path(kind, settings.label);
  const bool launchd = kind == util::ServiceKind::launchd;

  bool old_removed = false;
  if (take_over) {
    if (dry_run) {
      old_removed = old_service_is_ours(exe, kind);
    } else {
      old_removed = remove_old_service_plist(exe, kind);
      if (old_removed) bootout_old_service(kind);
    }
  }

  if (remove) {
    if (!dry_run) {
      if (launchd) {
        run_ignored("launchctl", {"bootout", util::service_target(settings.label)});
        delete_definition(file);
      } else {
        run_ignored("systemctl", {"--user", "disable", "--now", util::unit_name(settings.label)});
        delete_definition(file);
        run_ignored("systemctl", {"--user", "daemon-reload"});
      }
    }
    co_return "removed the login service";
  }

  // Checked before anything is written: a unit no manager will run is only a dangling file. A dry
  // run runs no service tool.
  if (!dry_run) {
    if (auto why = login_service_unavailable(kind)) throw Error(*why);
  }

  const std::string text = launchd ? property_list(settings) : systemd_unit(settings);
  const bool changed = write_with_backup(file, text, dry_run) || old_removed;

  if (launchd) {
    const bool loaded = util::run_succeeds("launchctl", {"print", util::service_target(settings.label)});
    if (!changed && loaded) co_return "login service already running";
    if (dry_run) co_return "installed the login service (launchd)";
    run_ignored("launchctl", {"bootout", util::service_target(settings.label)});
    if (take_over && stop) co_await stop();
    auto out = run_tool("launchctl", {"bootstrap", fmt::format("gui/{}", uid_text()), file.string()});
    if (!out.exit.success()) throw Error(fmt::format("launchctl bootstrap: {}", trim(lossy(out.err))));
    co_return "installed the login service (launchd)";
  }

  const std::string done = changed ? "installed the login service (systemd --user)" : "login service already set";
  if (dry_run) co_return done;
  if (take_over && stop) co_await stop();
  run_tool("systemctl", {"--user", "daemon-reload"});
  auto enabled = run_tool("systemctl", {"--user", "enable", "--now", util::unit_name(settings.label)});
  if (!enabled.exit.success()) {
    // `enable` links the unit in before it reaches the manager: the link goes with the file.
    ::unlink((file.parent_path() / "default.target.wants" / util::unit_name(settings.label)).c_str());
    ::unlink(file.c_str());
    throw Error(fmt::format("systemctl: {}", trim(lossy(enabled.err))));
  }
  if (auto user = util::getenv_text("USER")) run_ignored("loginctl", {"enable-linger", *user});
  co_return done;
}

}  // namespace zn::setup
