#pragma once
// Where a live Claude Code conversation takes messages from other programs: a local socket, and the
// token its first line must carry when the conversation asks for one.

#include <optional>
#include <string>

namespace zn::mcpserver {

struct MessagingEndpoint {
  std::string socket_path;           // never empty
  std::optional<std::string> token;  // never empty when present

  bool operator==(const MessagingEndpoint&) const = default;
};

}  // namespace zn::mcpserver
