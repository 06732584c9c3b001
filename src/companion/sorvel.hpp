#pragma once
// The companion application's sessions: a poll that mirrors the application's open sessions as live
// sessions of agent "sorvel", and a keeper that runs the application's relay as a child of the daemon.
// Both talk to the application only through its command-line tool, found afresh before every run.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/state/state.hpp"
#include "proc/process.hpp"

namespace zn::companion {

// One run of the tool's session list.
struct ListOutput {
  proc::Exit exit;
  std::string out;
  std::string err;
};

// Runs `<program> session list --limit 20 --json [--fields ...]` with standard input from the null
// device, within 30 s. Throws when the program cannot start or the time runs out.
asio::awaitable<ListOutput> list_app_sessions(std::filesystem::path program, bool with_fields);

// One open session of the application as its list shows it.
struct AppSession {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  bool running = false;
  bool operator==(const AppSession&) const = default;
};

// The open sessions of a list output, in order: finished and archived ones and those without an id are
// left out; anything but an object with an "items" array lists nothing. Throws on text that is not JSON.
std::vector<AppSession> read_app_sessions(std::string_view json_text);

// The name a session asks for: with a title and no repository, the slug of the title's first three
// words joined with "sorvel"; none otherwise.
std::optional<std::string> requested_name(const AppSession& session);

// What the poll remembers between passes.
struct PollState {
  // While this lies ahead, the list is asked for without --fields.
  std::optional<std::chrono::steady_clock::time_point> plain_until;
  // The previous pass failed (its failure is logged once per run of failing passes).
  bool failing = false;
};

// One pass. Throws the pass's failure; the registry is then left as the failure found it.
asio::awaitable<void> poll_once(daemon::SharedPtr s, PollState& state);

// One pass with its log rule: the first failure of a run of failing passes is logged.
asio::awaitable<void> poll_and_log(daemon::SharedPtr s, PollState& state);

// Forever: a pass, then 15 s.
asio::awaitable<void> poll_sessions(daemon::SharedPtr s);

// The relay keeper's pause: 30 s, doubled after each start up to 600 s, back to 30 s after a run of
// more than 600 s.
class RelayPause {
 public:
  // The pause to sleep after an attempt that lasted `ran`.
  std::chrono::seconds after(std::chrono::steady_clock::duration ran);

 private:
  std::chrono::seconds pause_{30};
};

// One start of the relay, waited for to its end; `warned` remembers the missing-program warning.
asio::awaitable<void> relay_attempt(bool& warned);

// Forever: keeps `<program> network __relay` running, restarting it after a growing pause.
asio::awaitable<void> keep_relay(daemon::SharedPtr s);

// Spawns both tasks as the configuration and the environment ask.
void start_tasks(const daemon::SharedPtr& s);

}  // namespace zn::companion
