#pragma once
// Claude Code's live sessions, from the one small file it keeps per running session in the `sessions`
// folder of its configuration folder. Only read, never written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/claude_socket.hpp"
#include "util/thread_safety.hpp"

namespace zn::sessions {

struct ClaudeSession {
  std::uint32_t pid = 0;
  std::optional<std::string> session_id;  // "sessionId"
  std::optional<std::string> cwd;
  std::optional<std::string> name;
  std::optional<std::string> name_source;  // "nameSource"
  std::optional<std::string> status;
  std::optional<std::int64_t> status_updated_at;  // "statusUpdatedAt"
  std::optional<std::int64_t> started_at;         // "startedAt"
  std::optional<std::string> messaging_socket_path;

  bool operator==(const ClaudeSession&) const = default;
};

// One session file's text as a record; none when it is not one (missing or bad pid, wrong types,
// a key given twice, trailing text).
std::optional<ClaudeSession> parse_claude_session(std::string_view text);

// The live sessions, in the order the folder lists them. Never fails. Blocking.
std::vector<ClaudeSession> list_claude_sessions();

// The messaging socket of the first live session matching the session id or the process id, where mail
// can be pushed into its conversation (without a token: the token belongs to the socket Claude Code names
// in its own environment). Blocking.
std::optional<agents::MessagingEndpoint> claude_socket_for(const std::optional<std::string>& session_id,
                                                           std::optional<std::uint32_t> pid) EXCLUDES(util::state_mutex);

}  // namespace zn::sessions
