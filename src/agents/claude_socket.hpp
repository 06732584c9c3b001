#pragma once
// Putting a user message into a live Claude Code conversation through its local messaging socket:
// an optional authentication line, then the user message line, then close. Nothing is read back.

#include <optional>
#include <string>
#include <string_view>

namespace zn::agents {

// Where a live Claude Code conversation takes messages from other programs: a local socket, and the
// token its first line must carry when the conversation asks for one.
struct MessagingEndpoint {
  std::string socket_path;           // never empty
  std::optional<std::string> token;  // never empty when present

  bool operator==(const MessagingEndpoint&) const = default;
};

// The exact bytes written for `text`: each line compact JSON ending in a line feed.
std::string claude_socket_lines(const MessagingEndpoint& endpoint, std::string_view text);

// Blocking: connects and writes the lines within 5 s each, then closes. Throws the system's error.
void push_to_claude_code(const MessagingEndpoint& endpoint, std::string_view text);

}  // namespace zn::agents
