#pragma once
// The answer the hook prints, in the shape each agent host reads.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zn::hook {

// {"hookSpecificOutput":{"hookEventName":E,"additionalContext":T}}
nlohmann::ordered_json agent_answer(std::string_view text, std::string_view host_event);

// The line a session gets at its start when no mail waits for it.
std::string start_text(std::string_view address);

// The answer for the agent kind and the event word sent to the daemon; none when that host never
// takes a text for that event.
std::optional<std::string> shape_answer(std::string_view agent, std::string_view event, const std::string& text);

}  // namespace zn::hook
