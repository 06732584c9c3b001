#pragma once
// Desktop notifications: whether a message is shown on this machine's screen, the command that shows
// it (the desktop application's registration in `app.json`, else osascript), and running it on a
// detached thread so that nobody waits for it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/state/state.hpp"
#include "store/message.hpp"

namespace zn::mail {

// A command ready to run: program, arguments, variables added to the inherited environment (the
// ask pop-up runs the same kind).
using DesktopCommand = ask::PopUpCommand;

// The content of `app.json`.
struct Registration {
  std::uint32_t pid = 0;
  std::vector<std::string> command;
  std::map<std::string, std::string> env;
};

// Reads `app.json` text strictly; none when it is not one registration.
std::optional<Registration> parse_registration(std::string_view text);

// The registered command for `verb` with `args` after it, or none: no file, an invalid one, an empty
// command, a process that is gone, or a program file that is missing.
std::optional<DesktopCommand> read_desktop_registration(std::string_view verb, const std::vector<std::string>& args)
    EXCLUDES(util::state_mutex);

struct Outcome {
  bool notified = false;
  std::string note;
};

// Shows `message` as a notification unless it is old or its sender had one a moment ago. Never fails.
// Reads `app.json`, searches PATH and starts a thread: never under the state mutex.
Outcome notify_user(const daemon::SharedPtr& s, const store::Message& message) EXCLUDES(util::state_mutex);
Outcome notify_user(const daemon::SharedPtr& s, const store::Message& message, std::int64_t now_ms)
    EXCLUDES(util::state_mutex);

// Runs the command to its end on the calling thread; a failure is one log line.
void run_notification(const DesktopCommand& command);

}  // namespace zn::mail
