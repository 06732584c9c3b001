#pragma once
// What an agent session is doing, as one short line read from the agent host's own files: the title
// and the to-do item in progress of its transcript, the task in progress of a Claude Code session,
// and the thread name Codex gave it. Best effort: a missing or odd file only means less text.

#include <filesystem>
#include <optional>
#include <string>

namespace zn::agents {

struct DoingQuery {
  std::string agent;                      // "claude-code", "codex", ...
  std::optional<std::string> session_id;  // the agent host's own id (Codex: the thread id)
  std::optional<std::string> transcript;  // as the session's hooks reported it
};

// At most 120 characters, white space runs made one space. Blocking: run it on the blocking pool.
std::optional<std::string> read_doing(const DoingQuery& query);

// The transcript file of a Claude Code session, searched once and then only checked to exist.
std::optional<std::filesystem::path> claude_transcript_path(const std::string& session_id);

}  // namespace zn::agents
