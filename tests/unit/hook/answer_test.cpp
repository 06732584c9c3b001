/*
 * Checks the text a hook prints back to the agent that called it. shape_answer picks the form by
 * agent and event: plain text, one of several JSON shapes, or nothing. agent_answer builds one
 * such JSON object, and start_text words the greeting for a session. Results are compared as exact
 * strings, so key order and compact spacing matter.
 */
#include <gtest/gtest.h>

#include "hook/answer.hpp"

namespace zn::hook {
namespace {

// An empty want means the agent gets no answer for that event, which differs from an empty text.
struct ShapeCase {
  const char* agent;
  const char* event;
  std::optional<std::string> want;
};

TEST(HookAnswer, ShapePerAgentAndEvent) {
  // Quotes, a line break, a backslash and a non-ASCII letter: escaped once, compactly, keys in order.
  const std::string t = "say \"hi\"\n\\ caf\xC3\xA9";
  // This is t as it must look inside a JSON string. The accented letter stays as raw UTF-8, and
  // its bytes sit in an ordinary literal because a raw string wouldn't read \xC3 as an escape.
  const std::string j = R"(say \"hi\"\n\\ caf)" "\xC3\xA9";
  auto hso = [&](const char* e) {
    return std::string(R"({"hookSpecificOutput":{"hookEventName":")") + e + R"(","additionalContext":")" + j + "\"}}";
  };
  const std::string block = R"({"decision":"block","reason":")" + j + "\"}";
  // The same event has different names per agent: "prompt" is UserPromptSubmit for codex and
  // BeforeAgent for gemini. One agent can also mix forms, as grok does with plain text at the
  // start and JSON after a tool. An unknown agent gets the plain text, and "end" and "doing" give
  // nothing for the agents tried here.
  const std::vector<ShapeCase> cases = {
      {"codex", "start", hso("SessionStart")},
      {"codex", "prompt", hso("UserPromptSubmit")},
      {"codex", "tool", hso("PostToolUse")},
      {"codex", "stop", block},
      {"gemini", "start", hso("SessionStart")},
      {"gemini", "prompt", hso("BeforeAgent")},
      {"gemini", "tool", hso("AfterTool")},
      {"gemini", "stop", block},
      {"grok", "start", t},
      {"grok", "prompt", std::nullopt},
      {"grok", "tool", hso("PostToolUse")},
      {"grok", "stop", block},
      {"cursor", "start", R"({"additional_context":")" + j + "\"}"},
      {"cursor", "prompt", std::nullopt},
      {"cursor", "tool", R"({"additional_context":")" + j + "\"}"},
      {"cursor", "stop", R"({"followup_message":")" + j + "\"}"},
      {"copilot", "start", R"({"additionalContext":")" + j + "\"}"},
      {"copilot", "prompt", std::nullopt},
      {"copilot", "tool", R"({"additionalContext":")" + j + "\"}"},
      {"copilot", "stop", block},
      {"opencode", "start", t},
      {"opencode", "stop", t},
      {"claude-code", "start", t},
      {"claude-code", "prompt", t},
      {"claude-code", "tool", t},
      {"claude-code", "stop", t},
      {"pi", "tool", t},
      {"some-new-agent", "stop", t},
      {"claude-code", "end", std::nullopt},
      {"claude-code", "doing", std::nullopt},
      {"codex", "end", std::nullopt},
      {"cursor", "doing", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(shape_answer(c.agent, c.event, t), c.want) << c.agent << " " << c.event;
}

TEST(HookAnswer, StartText) {
  EXPECT_EQ(start_text("ann/app-claude"),
            "zephanor-network: you are ann/app-claude. Teammates' agents can message you; list_team and send_message "
            "reach them.");
}

// The event name goes in as given, without the translation that shape_answer makes from "stop" and
// the like.
TEST(HookAnswer, AgentAnswerKeyOrder) {
  EXPECT_EQ(agent_answer("x", "Stop").dump(), R"({"hookSpecificOutput":{"hookEventName":"Stop","additionalContext":"x"}})");
}

}  // namespace
}  // namespace zn::hook
