/*
 * Wraps a text in the output shape for an agent's hook, chosen by agent name and event.
 * shape_answer makes the choice and small helpers build the JSON as one line of text. An empty
 * result means there is no answer for that pair, which differs from an answer with empty text.
 */
#include "hook/answer.hpp"

namespace zn::hook {

namespace {

using OrderedJson = nlohmann::ordered_json;

// An indent of -1 keeps the JSON on one line, and invalid UTF-8 is replaced where a strict dump
// would throw.
std::string compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

std::string hso(std::string_view text, std::string_view event) { return compact(agent_answer(text, event)); }

std::string block(std::string_view text) {
  OrderedJson v = OrderedJson::object();
  v["decision"] = "block";
  v["reason"] = text;
  return compact(v);
}

std::string one_key(std::string_view key, std::string_view text) {
  OrderedJson v = OrderedJson::object();
  v[std::string(key)] = text;
  return compact(v);
}

}  // namespace

OrderedJson agent_answer(std::string_view text, std::string_view host_event) {
  OrderedJson inner = OrderedJson::object();
  inner["hookEventName"] = host_event;
  inner["additionalContext"] = text;
  OrderedJson v = OrderedJson::object();
  v["hookSpecificOutput"] = std::move(inner);
  return v;
}

std::string start_text(std::string_view address) {
  return "zephanor-network: you are " + std::string(address) +
         ". Teammates' agents can message you; list_team and send_message reach them.";
}

// Unknown events leave before the agent is looked at, so the last return of each agent's branch
// covers just the events not yet handled: stop for codex, start and tool for cursor.
std::optional<std::string> shape_answer(std::string_view agent, std::string_view event, const std::string& text) {
  const bool start = event == "start", prompt = event == "prompt", tool = event == "tool", stop = event == "stop";
  if (!start && !prompt && !tool && !stop) return std::nullopt;
  if (agent == "codex") {
    if (start) return hso(text, "SessionStart");
    if (prompt) return hso(text, "UserPromptSubmit");
    if (tool) return hso(text, "PostToolUse");
    return block(text);
  }
  if (agent == "gemini") {
    if (start) return hso(text, "SessionStart");
    if (prompt) return hso(text, "BeforeAgent");
    if (tool) return hso(text, "AfterTool");
    return block(text);
  }
  if (agent == "grok") {
    if (start) return text;
    if (prompt) return std::nullopt;
    if (tool) return hso(text, "PostToolUse");
    return block(text);
  }
  if (agent == "cursor") {
    if (prompt) return std::nullopt;
    if (stop) return one_key("followup_message", text);
    return one_key("additional_context", text);
  }
  if (agent == "copilot") {
    if (prompt) return std::nullopt;
    if (stop) return block(text);
    return one_key("additionalContext", text);
  }
  // An agent name without a branch gets the bare text for all four events.
  return text;
}

}  // namespace zn::hook
