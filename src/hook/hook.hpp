#pragma once
// The hook command: agent hosts run `hook AGENT EVENT` on their session events. One short-lived
// process per event turns the host's input into one `hook` request to the daemon and prints the answer
// in the shape that host reads. Whatever goes wrong, it prints nothing.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.hpp"
#include "config/config.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"

namespace zn::hook {

// The command line: AGENT, EVENT and the options --session, --state, --doing.
struct Args {
  std::string agent;
  std::string event;
  std::optional<std::string> session;
  std::optional<std::string> state;
  std::optional<std::string> doing;
};

// What the process's surroundings add: the hosts' project-folder variables (each only when set, UTF-8
// and not empty) and the current folder.
struct Environment {
  std::optional<std::string> cursor_project_dir;  // CURSOR_PROJECT_DIR
  std::optional<std::string> gemini_cwd;          // GEMINI_CWD
  std::optional<std::string> claude_project_dir;  // CLAUDE_PROJECT_DIR
  std::optional<std::string> current_dir;
  static Environment from_process();
};

// The request to send, worked out before any process lookup or daemon contact.
struct Plan {
  std::string agent;   // the agent kind
  std::string event;   // the event word the daemon gets
  std::string key;     // "<agent>:<session id>", for the confirmation
  bool folder_off = false;
  ipc::req::Hook request;  // without `pid`
};

// None when the event sends nothing: an event outside the table, no session id, or a grok event that
// belongs to a sub-agent or a grok stop that does not end a turn.
std::optional<Plan> plan(const Args& args, std::string_view input, const Environment& env,
                         const config::Config& config);

// The event word the daemon gets for EVENT, and whether mail is asked for (before the folder rule).
struct EventMapping {
  std::string event;
  bool mail = false;
};
std::optional<EventMapping> map_event(std::string_view agent, std::string_view event,
                                      const std::optional<std::string>& state);

// What to print for the daemon's reply; none when nothing is.
std::optional<std::string> answer_for(const Plan& plan, const ipc::HookReply& reply);

struct Outcome {
  std::string answer;
  std::string key;
  std::vector<std::string> ids;  // the messages the answer hands over
};

// The whole command after the input is read: at most 8 s to plan, find the agent's process, ask the
// daemon and shape the answer (nothing is printed when there is nothing to say or anything fails), then the answer on
// standard output, then at most 3 s to confirm the handed-over messages. All of it on the calling
// thread: a running daemon is asked over a blocking connection, and only when none answers does the
// async client (which starts one) run, on an io_context of its own. Returns when done; the caller ends
// the process with status 0 whatever happened.
void run_command(const Args& args, std::string input);

}  // namespace zn::hook
