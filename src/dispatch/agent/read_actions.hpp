#pragma once
// The eight read-only inspection actions an order may run, on a thread that may block. Each reads the
// system through system calls, one fixed program or the tail of one allowed log file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "dispatch/wire/actions.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"

namespace zn::dispatch::agent {

// What an order's name stands for in allow.toml.
namespace target {
struct None {};
struct Host {
  std::string host;  // without IPv6 brackets
  uint16_t port = 0;
};
struct Service {
  std::string name;
};
struct AppLog {
  std::string path;
  std::filesystem::path folder;  // the agent folder the log must lie outside of
};
}  // namespace target
using Target = std::variant<target::None, target::Host, target::Service, target::AppLog>;

// The programs the actions run, by absolute path. Tests hand in their own.
struct Programs {
  std::string ps = "/bin/ps";
  std::string lpstat = "/usr/bin/lpstat";
  std::string launchctl = "/bin/launchctl";
  std::string log = "/usr/bin/log";
  std::string softwareupdate = "/usr/sbin/softwareupdate";
};

struct ActionResult {
  nlohmann::ordered_json value;
  std::vector<std::string> read;
};
// A result, or why there is none.
using ActionOutcome = std::variant<ActionResult, Error>;

// Runs the checked action against its target; blocks. `link` is the link summary (system.summary
// reports it).
ActionOutcome run_action(const wire::Action& action, const Target& target, nlohmann::ordered_json link,
                         const Programs& programs = {});

// Opens a log file that must be a plain file with one name, reached without a link in its last
// component, and lying outside the agent folder as the system reports the opened file's path.
// The open file (at its start), or why it may not be read.
std::variant<proc::Fd, Error> check_outside_home(const std::string& path, const std::filesystem::path& folder);

// The path the system reports for an open file (at most 1024 bytes).
std::optional<std::string> opened_path(int fd);

}  // namespace zn::dispatch::agent
