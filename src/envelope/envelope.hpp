#pragma once
// Mail as agents and people read it: the message envelope handed to agents, and the terminal listing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/message.hpp"

namespace zn::envelope {

// One block per message, then one closing line about the last message: who sent it and how to
// answer. `reader_agent` is the reading session's agent kind; `terminal_reply` asks for the
// command-line form of the hint. An empty list gives an empty text.
std::string message_envelope(const std::vector<store::Message>& messages,
                             const std::optional<std::string>& reader_agent, bool terminal_reply);

// The listing of `held`: a header per message (sender, details, age, id), the body, its files.
std::string print_messages(const std::vector<store::Message>& messages);
// The same with the clock reading given.
std::string print_messages(const std::vector<store::Message>& messages, std::int64_t now_ms);

}  // namespace zn::envelope
