#pragma once
// What the hook command takes from an agent host's hook input: one JSON document on standard input,
// in the host's own format. Only the few keys below are read; everything else is the host's affair.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zn::hook {

struct HookInput {
  std::optional<std::string> session_id;       // "session_id", non-empty
  std::optional<std::string> conversation_id;  // "conversation_id", non-empty
  std::optional<std::string> session_id_camel; // "sessionId", non-empty
  std::optional<std::string> cwd;              // "cwd", non-empty
  std::vector<std::string> workspace_roots;    // the string elements of "workspace_roots"
  std::optional<std::string> transcript_path;  // "transcript_path", non-empty
  bool subagent = false;                       // "subagentType" present and not null
  bool end_turn = false;                       // "reason" is "end_turn"

  // The first of session_id, conversation_id, sessionId.
  std::optional<std::string> any_session_id() const;
  bool operator==(const HookInput&) const = default;
};

// Reads the input text after any leading byte-order marks. Text that is empty, not UTF-8, not JSON or
// not an object gives the empty record. Reads as a stream, so a large or deeply nested document costs
// no more memory than the few values kept.
HookInput parse_input(std::string_view text);

}  // namespace zn::hook
