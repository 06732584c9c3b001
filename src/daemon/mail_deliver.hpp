#pragma once
// Delivery of stored mail into one session of this machine: the route chosen from the session's tier,
// agent and what the daemon knows of it, the state and note the sender sees, and the tasks that do the
// slow part of a route (socket push, the agent's own program, the idle watcher) off the state mutex.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/claude_socket.hpp"
#include "daemon/state.hpp"
#include "store/message.hpp"
#include "store/sessions.hpp"

namespace zn::daemon::mail {

struct DeliveryOutcome {
  std::string state;
  std::string note;
  // Set on a push into a Claude Code session by its messaging socket: whether Claude Code holds the text
  // for its user is read from the session's transcript, once the state mutex is released
  // (claude_holds_pushed_text); the note is then kHeldByClaudeNote instead.
  std::optional<std::string> hold_check;
  bool operator==(const DeliveryOutcome&) const = default;
};

inline constexpr std::string_view kPushedNote =
    "delivered into the session: it reads it between tool calls, or wakes up if idle";
inline constexpr std::string_view kPullNote = "queued: this agent only sees it when it checks its inbox";
inline constexpr std::string_view kWaitingNote = "delivered: the session was waiting for messages";
inline constexpr std::string_view kFyiNote = "queued as FYI: it reads it at its next natural pause";
inline constexpr std::string_view kHeldByClaudeNote =
    "held by Claude Code for its user's approval: the session skips permission prompts and has no "
    "`zephanor-network mcp` of its own (restart it, or turn the server on in /mcp, and it takes messages "
    "straight away)";

// Never fails; spawned tasks report their own failures later.
DeliveryOutcome deliver_to_session(const SharedPtr& s, const std::string& key,
                                   const std::vector<store::Message>& messages, bool wake) REQUIRES(util::state_mutex);

// The note of mail for a session that waits for its next step.
std::string_view queued_note(std::string_view agent);

// The note of mail for a session that is not live.
std::string describe_offline_queue(const std::optional<store::SessionRow>& row, std::int64_t now_ms);
bool is_attached_not_proc(const std::optional<store::SessionRow>& row);
bool program_available(bool program_failed, std::string_view name);

// True when Claude Code holds a pushed text for its user: the session skips permission prompts and
// the configuration does not accept cross-session messages. Reads files: never under the state mutex.
bool claude_holds_pushed_text(const std::optional<std::string>& agent_session_id);

// The in-flight lease of mail handed to a route.
void put_in_flight(Shared& s, const std::vector<std::string>& ids) REQUIRES(util::state_mutex);
void take_out_of_flight(Shared& s, const std::vector<std::string>& ids) REQUIRES(util::state_mutex);

// Tasks (spawned on the runtime; each takes the state mutex only for its bookkeeping).
void spawn_claude_push(const SharedPtr& s, mcp::MessagingEndpoint endpoint, std::string text,
                       std::vector<std::string> ids, std::string key);
void spawn_agent_program(const SharedPtr& s, std::string program, std::vector<std::string> args, std::string text,
                         std::vector<std::string> ids, std::string key);
// Starts the watcher of `key` unless one runs.
void spawn_idle_watcher(const SharedPtr& s, const std::string& key) REQUIRES(util::state_mutex);

// The program run of an agent-program delivery, apart so that tests can call it: the error text, or
// none on success. `too_long` is set when the text could not be passed as an argument at all.
std::optional<std::string> run_agent_program(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& text, std::chrono::milliseconds limit,
                                             bool& too_long);

// The bookkeeping after an agent-program run (state mutex taken inside).
void finish_agent_program(const SharedPtr& s, const std::string& program, const std::vector<std::string>& ids,
                          const std::string& key, const std::optional<std::string>& error, bool too_long);

}  // namespace zn::daemon::mail
