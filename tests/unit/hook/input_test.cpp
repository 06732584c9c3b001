/*
 * Checks parse_input, which picks a few known members out of the JSON a hook receives, and
 * any_session_id, which chooses among the ids found. Input that can't be used gives a default
 * HookInput instead of an error, so a bad document looks the same as an empty one. The last test
 * feeds very deep and very large values to make sure that skipping them works.
 */
#include <gtest/gtest.h>

#include <string>

#include "hook/input.hpp"

namespace zn::hook {
namespace {

// A want of {} stands for a HookInput with nothing set; the name is printed when a case fails.
struct InputCase {
  const char* name;
  std::string text;
  HookInput want;
};

HookInput with_session(std::string id) {
  HookInput in;
  in.session_id = std::move(id);
  return in;
}

TEST(HookInput, ReadsOnlyTheKnownTopLevelMembers) {
  HookInput full;
  full.session_id = "s1";
  full.conversation_id = "c1";
  full.session_id_camel = "i1";
  full.cwd = "/w";
  // The array in the "everything" case also holds a number, a null, an object and a nested array,
  // which are passed over. The empty string is kept here, unlike in the single-value members,
  // where empty counts as absent.
  full.workspace_roots = {"/a", "", "/b"};
  full.transcript_path = "/t.jsonl";
  full.subagent = true;
  full.end_turn = true;

  HookInput roots_only;
  roots_only.workspace_roots = {"/x"};
  HookInput subagent;
  subagent.subagent = true;
  HookInput end_turn;
  end_turn.end_turn = true;

  const std::string bom = "\xEF\xBB\xBF";
  // A document has to be valid to its end: trailing text, a missing brace or a bad byte discards
  // members that were already read. When a member is repeated the last one counts, even if it is
  // empty or null and so clears the first. For subagentType, false and {} still mark a subagent;
  // just null doesn't. Byte-order marks are skipped at the very start, but not after a space.
  const std::vector<InputCase> cases = {
      {"empty", "", {}},
      {"null", "null", {}},
      {"not json", "session_id=abc", {}},
      {"array at top", R"([{"session_id":"s"}])", {}},
      {"string at top", R"("session_id")", {}},
      {"everything",
       R"({"session_id":"s1","conversation_id":"c1","sessionId":"i1","cwd":"/w",)"
       R"("workspace_roots":["/a",7,null,"",{"x":"/no"},["/no"],"/b"],"transcript_path":"/t.jsonl",)"
       R"("subagentType":"explore","reason":"end_turn","other":{"session_id":"no"}})",
       full},
      {"empty strings are not taken", R"({"session_id":"","cwd":"","transcript_path":""})", {}},
      {"non-strings are not taken", R"({"session_id":12,"cwd":["/w"],"transcript_path":true})", {}},
      {"nested members are not the session's", R"({"x":{"session_id":"no","cwd":"/no"},"y":[{"sessionId":"no"}]})",
       {}},
      {"a member given twice counts as given last", R"({"session_id":"first","session_id":"last"})",
       with_session("last")},
      {"a later empty value forgets an earlier one", R"({"session_id":"first","session_id":""})", {}},
      {"roots given twice", R"({"workspace_roots":["/old"],"workspace_roots":["/x"]})", roots_only},
      {"roots that are not an array", R"({"workspace_roots":"/x"})", {}},
      {"subagentType null", R"({"subagentType":null})", {}},
      {"subagentType false", R"({"subagentType":false})", subagent},
      {"subagentType object", R"({"subagentType":{}})", subagent},
      {"subagentType then null", R"({"subagentType":"x","subagentType":null})", {}},
      {"reason other", R"({"reason":"tool_use"})", {}},
      {"reason end_turn", R"({"reason":"end_turn"})", end_turn},
      {"two byte-order marks", bom + bom + R"({"session_id":"s"})", with_session("s")},
      {"byte-order mark only", bom, {}},
      {"trailing text", R"({"session_id":"s"} x)", {}},
      {"cut short", R"({"session_id":"s")", {}},
      {"bad UTF-8 inside a string", "{\"session_id\":\"s\",\"cwd\":\"/w\xff\"}", {}},
      {"bad UTF-8 outside strings", "{\"session_id\":\"s\"}\xff", {}},
      {"a byte-order mark after the start", R"( )" + bom + R"({"session_id":"s"})", {}},
      {"escaped text", R"({"session_id":"a\u00e9\n"})", with_session("a\xC3\xA9\n")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_input(c.text), c.want) << c.name;
}

// The order is session_id, then conversation_id, then sessionId, whatever their order in the text.
// An empty session_id counts as absent, so the next one is used.
TEST(HookInput, SessionIdChoiceOrder) {
  EXPECT_EQ(parse_input(R"({"sessionId":"i","conversation_id":"c","session_id":"s"})").any_session_id(), "s");
  EXPECT_EQ(parse_input(R"({"sessionId":"i","conversation_id":"c"})").any_session_id(), "c");
  EXPECT_EQ(parse_input(R"({"sessionId":"i","session_id":""})").any_session_id(), "i");
  EXPECT_EQ(parse_input(R"({})").any_session_id(), std::nullopt);
}

// How fast is for bench/; here the reader must get through them at all.
TEST(HookInput, DeepAndLargeDocumentsAreRead) {
  // A value nested a million levels deep must neither overflow the stack nor hide the members after it.
  const std::size_t depth = 1'000'000;
  // The session_id comes after the nested value, so it is found only if skipping ends at the
  // matching bracket. A reader that called itself for each level would need a million stack frames
  // here.
  std::string deep = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"session_id":"s"})";
  // A tool's output of several megabytes, which the reader skips.
  std::string big = R"({"tool_response":")" + std::string(8'000'000, 'a') + R"(","session_id":"s"})";
  // The comparison covers the whole HookInput, so it also shows that the skipped member left
  // nothing behind.
  EXPECT_EQ(parse_input(deep), with_session("s"));
  EXPECT_EQ(parse_input(big), with_session("s"));
}

}  // namespace
}  // namespace zn::hook
