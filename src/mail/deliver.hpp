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

#include "agents/claude_socket.hpp"
#include "daemon/state/state.hpp"
#include "store/message.hpp"
#include "store/sessions.hpp"

namespace zn::mail {

// A time of the mail clock in milliseconds, as a session's retry of its agent's program holds it.
std::int64_t mono_ms(Instant t);

struct DeliveryOutcome {
  std::string state;
  std::string note;
  // Set on a push into a Claude Code session by its messaging socket: whether Claude Code holds the text
  // for its user is read from the session's transcript, once the state mutex is released
  // (claude_holds_pushed_text); the note is then kHeldByClaudeNote instead.
  std::optional<std::string> hold_check = std::nullopt;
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

// What a route needs from outside the daemon (the Codex transcript, PATH, Claude Code's session folder),
// read with the state mutex free for the session as it was then: gathered outside the lock, the route
// decided inside it, the slow part acted out by tasks.
struct SessionFacts {
  // The session the facts were read for.
  std::string key;
  std::string agent;
  std::optional<std::string> transcript;
  std::optional<std::string> agent_session_id;
  std::optional<std::uint32_t> pid;
  bool program_failed = false;
  // What was read.
  bool transcript_busy = false;  // the transcript's newest turn event says a turn runs
  bool codex_program = false;    // a Codex session whose program is on PATH
  bool sorvel_program = false;   // a Sorvel session whose program is on PATH
  std::optional<agents::MessagingEndpoint> claude_socket;  // a Claude Code session's messaging socket

  // True when the facts were read for `ls` as it is now under `key`.
  bool applies_to(const std::string& key, const daemon::LiveSession& ls) const;
};

// The live session's fields the facts depend on, to be read outside the lock; none when not live.
std::optional<SessionFacts> facts_to_read(daemon::Shared& s, const std::string& key) REQUIRES(util::state_mutex);
// Reads the transcript, PATH and Claude Code's session folder as the fields ask.
void read_facts(SessionFacts& facts) EXCLUDES(util::state_mutex);
// Both: the state mutex is taken only to copy the fields.
std::optional<SessionFacts> gather_session_facts(daemon::Shared& s, const std::string& key) EXCLUDES(util::state_mutex);

// Never fails; spawned tasks report their own failures later. Facts that were read for another session
// than the one live under `key` now (it changed meanwhile) count as none: no program, no socket, not
// busy, and the mail waits for the session's next pull.
DeliveryOutcome deliver_to_session(const daemon::SharedPtr& s, const std::string& key,
                                   const std::vector<store::Message>& messages, bool wake,
                                   const std::optional<SessionFacts>& facts) REQUIRES(util::state_mutex);

// Sets the registry's hook (RegistryState::deliver_wake) that hands a session just registered its wake
// mail: facts gathered, then deliver_to_session. Called once, before the state is shared.
void install_wake_delivery(daemon::Shared& s);

// The note of mail for a session that waits for its next step.
std::string_view queued_note(std::string_view agent);

// The note of mail for a session that is not live.
std::string describe_offline_queue(const std::optional<store::SessionRow>& row, std::int64_t now_ms);
bool is_attached_not_proc(const std::optional<store::SessionRow>& row);
bool program_available(bool program_failed, std::string_view name);

// True when Claude Code holds a pushed text for its user: the session skips permission prompts and
// the configuration does not accept cross-session messages. Reads files: never under the state mutex.
bool claude_holds_pushed_text(const std::optional<std::string>& agent_session_id) EXCLUDES(util::state_mutex);

// The in-flight lease of mail handed to a route.
void put_in_flight(daemon::Shared& s, const std::vector<std::string>& ids) REQUIRES(util::state_mutex);
void take_out_of_flight(daemon::Shared& s, const std::vector<std::string>& ids) REQUIRES(util::state_mutex);

// Tasks (spawned on the runtime; each takes the state mutex only for its bookkeeping).
void spawn_claude_push(const daemon::SharedPtr& s, agents::MessagingEndpoint endpoint, std::string text,
                       std::vector<std::string> ids, std::string key);
void spawn_agent_program(const daemon::SharedPtr& s, std::string program, std::vector<std::string> args,
                         std::string text, std::vector<std::string> ids, std::string key);
// Starts the watcher of `key` unless one runs.
void spawn_idle_watcher(const daemon::SharedPtr& s, const std::string& key) REQUIRES(util::state_mutex);

// The program run of an agent-program delivery, apart so that tests can call it: the error text, or
// none on success. `too_long` is set when the text could not be passed as an argument at all.
std::optional<std::string> run_agent_program(const std::string& program, const std::vector<std::string>& args,
                                             const std::string& text, std::chrono::milliseconds limit,
                                             bool& too_long);

// The bookkeeping after an agent-program run (state mutex taken inside).
void finish_agent_program(const daemon::SharedPtr& s, const std::string& program, const std::vector<std::string>& ids,
                          const std::string& key, const std::optional<std::string>& error, bool too_long);

}  // namespace zn::mail
