#pragma once
// Putting a user message into a live Claude Code conversation through its local messaging socket:
// an optional authentication line, then the user message line, then close. Nothing is read back.

#include <string>
#include <string_view>

#include "mcpserver/endpoint.hpp"

namespace zn::mcpserver {

// The exact bytes written for `text`: each line compact JSON ending in a line feed.
std::string claude_socket_lines(const MessagingEndpoint& endpoint, std::string_view text);

// Blocking: connects and writes the lines within 5 s each, then closes. Throws the system's error.
void push_to_claude_code(const MessagingEndpoint& endpoint, std::string_view text);

}  // namespace zn::mcpserver
