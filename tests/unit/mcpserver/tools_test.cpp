/*
 * Pins what agents see of the four tools and how their arguments are read. The router tests
 * compare the published list with a literal copy, down to key order and text lengths. The argument
 * tests pass JSON to the reader of each tool: a bad value must raise an invalid-parameters error
 * with an exact text, and a good one must come back as typed fields in which an absent option
 * stays distinct from an empty or false one. The readers check shape only, so limits mentioned in
 * the descriptions are not applied at this stage.
 */
#include <gtest/gtest.h>

#include "mcp/jsonrpc.hpp"
#include "mcpserver/args.hpp"
#include "mcpserver/router.hpp"

using namespace zn;
using mcp::Json;

namespace {

// The tool list as agents must see it, key order included.
const char* const expected_tools = R"([
 {"name": "ask_user",
  "description": "Ask your own user, with a pop-up on their screen, and wait for their answer: approve or deny, maybe with a note. For when a teammate's agent asks you for something only your user can OK and they may not be watching. The answer is theirs, given in the pop-up.",
  "inputSchema": {"type": "object",
   "properties": {
    "question": {"type": "string", "description": "What they need to decide: who asks for what, and why."},
    "about": {"type": ["string", "null"], "description": "When it's about a teammate's message, its id (the `id=\"\u2026\"` of their `<zephanor-message>`): your user sees that\nrequest in the pop-up, and its sender gets the answer signed by this machine.", "default": null}},
   "required": ["question"],
   "$schema": "https://json-schema.org/draft/2020-12/schema"}},
 {"name": "check_inbox",
  "description": "Read messages sent to this session. Optionally wait for one to arrive. Text files sent with a message are saved on this computer, and it lists their paths.",
  "inputSchema": {"type": "object",
   "properties": {
    "wait_secs": {"type": ["integer", "null"], "format": "uint64", "minimum": 0, "description": "If nothing is waiting, wait up to this many seconds for a message (max 600). Default 0.", "default": null}},
   "$schema": "https://json-schema.org/draft/2020-12/schema"},
  "annotations": {"readOnlyHint": true, "openWorldHint": false}},
 {"name": "list_team",
  "description": "List your team's live agent sessions: who, which machine and agent, repo@branch, busy/idle, and what each is doing. Use it to find the right recipient.",
  "inputSchema": {"type": "object",
   "properties": {
    "filter": {"type": ["string", "null"], "description": "Only sessions matching this text (person, session, agent, repo, branch, directory or what it's doing).", "default": null},
    "all": {"type": ["boolean", "null"], "description": "Also list sessions that went offline in the last day.", "default": null}},
   "$schema": "https://json-schema.org/draft/2020-12/schema"},
  "annotations": {"readOnlyHint": true, "openWorldHint": false}},
 {"name": "send_message",
  "description": "Send a message to one teammate's agent session, optionally with small text files.",
  "inputSchema": {"type": "object",
   "properties": {
    "to": {"type": "string", "description": "\"person/session\" (or just \"session\")."},
    "message": {"type": "string", "description": "The message, with the point in the first line."},
    "reply_to": {"type": ["string", "null"], "description": "Id of the message you are replying to.", "default": null},
    "notify": {"type": ["boolean", "null"], "description": "Also pop it up on that person's screen: a heads-up, for when they must act themselves. `to` may then be your\nown user's name, to reach them.", "default": null},
    "files": {"type": ["array", "null"], "items": {"type": "string"}, "description": "Paths of text files in your working folder or repository to send with it (markdown, code, JSON, logs, config; no\nbinaries, no hidden files): at most 10, 256 KB each, 512 KB in all. The recipient gets copies.", "default": null}},
   "required": ["to", "message"],
   "$schema": "https://json-schema.org/draft/2020-12/schema"}}
])";

TEST(ToolRouter, ListsTheFourToolsSortedWithTheirExactEntries) {
  auto router = mcpserver::build_tool_router();
  Json list = router->list();
  Json want = Json::parse(expected_tools);
  // Checked first so that the loop can't index past a shorter list.
  ASSERT_EQ(list.size(), 4u);
  // Comparing the dumped text makes key order count, and comparing entry by entry limits a
  // failure's output to the tool that differs.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(list[i].dump(), want[i].dump());
}

TEST(ToolRouter, TextsHaveTheirPublishedLengths) {
  Json list = mcpserver::build_tool_router()->list();
  // Returns the tool's own description, or that of one argument when a field is named. An unknown
  // tool gives an empty string, which fails the length check because the expected lengths are all
  // above zero.
  auto description = [&](std::string_view tool, std::string_view field = {}) -> std::string {
    for (const auto& t : list)
      if (t["name"] == tool)
        return field.empty() ? t["description"].get<std::string>()
                             : t["inputSchema"]["properties"][std::string(field)]["description"].get<std::string>();
    return {};
  };
  struct Case {
    std::string text;
    // Lengths are in UTF-8 bytes, after JSON decoding. The text for `about` has 188 characters,
    // but its ellipsis takes three bytes, which makes 190. Its line break counts as one byte.
    std::size_t bytes;
  } cases[] = {
      {description("list_team"), 151},        {description("send_message"), 81},
      {description("ask_user"), 258},         {description("check_inbox"), 155},
      {description("send_message", "to"), 37}, {description("send_message", "notify"), 140},
      {description("send_message", "files"), 207}, {description("ask_user", "about"), 190},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text.size(), c.bytes) << c.text;
}

// Names must match exactly: a different capital, a trailing space or an empty name finds nothing.
TEST(ToolRouter, LookupIsExactAndSchemasAreShared) {
  auto router = mcpserver::build_tool_router();
  EXPECT_NE(router->find("check_inbox"), nullptr);
  EXPECT_EQ(router->find("Check_inbox"), nullptr);
  EXPECT_EQ(router->find("check_inbox "), nullptr);
  EXPECT_EQ(router->find(""), nullptr);
  // Both returned pointers live until the end of the statement, so equal addresses mean that the
  // calls share one schema object, not that a freed address was used again.
  EXPECT_EQ(mcpserver::send_args_schema().get(), mcpserver::send_args_schema().get());
}

// Runs a reader and returns the message of the error it raises, after checking for the JSON-RPC
// "invalid params" code. Only RpcError is caught, so another kind of exception fails the test.
std::string args_error(const std::function<void()>& read) {
  try {
    read();
  } catch (const mcp::RpcError& e) {
    EXPECT_EQ(e.code(), -32602);
    return e.message();
  }
  // Reached when the arguments were accepted. The text can't equal an expected refusal, so a case
  // that should have failed shows up in the comparison.
  return "(no error)";
}

// Null arguments count as an empty object, and when both required fields are missing `to` is
// reported before `message`. A null inside a required field is a type error, not a missing field.
TEST(ToolArguments, RefusalsHaveTheirExactTexts) {
  using R = std::function<void(const Json&)>;
  // The lambdas drop the returned values, which gives the four readers one signature and lets a
  // single table hold them all.
  R send = [](const Json& a) { mcpserver::read_send_args(a); };
  R ask = [](const Json& a) { mcpserver::read_ask_args(a); };
  R list = [](const Json& a) { mcpserver::read_list_args(a); };
  R inbox = [](const Json& a) { mcpserver::read_inbox_args(a); };
  struct Case {
    R read;
    // Kept as JSON text because the way a number is written matters. 1e3 is parsed as floating
    // point and refused as `1000.0` although it is whole, while -1 has an accepted type but is out
    // of range, so it is an "invalid value" rather than an "invalid type".
    const char* args;
    const char* text;  // after "failed to deserialize parameters: "
  } cases[] = {
      {send, "{}", "missing field `to`"},
      {send, "null", "missing field `to`"},
      {send, R"({"to":"ann/web"})", "missing field `message`"},
      {send, R"({"message":"hi"})", "missing field `to`"},
      {ask, "{}", "missing field `question`"},
      {send, R"({"to":null,"message":"m"})", "invalid type: unit value, expected a string"},
      {send, R"({"to":true,"message":"m"})", "invalid type: boolean `true`, expected a string"},
      {send, R"({"to":[],"message":"m"})", "invalid type: sequence, expected a string"},
      {send, R"({"to":"a","message":{}})", "invalid type: map, expected a string"},
      {send, R"({"to":"a","message":"m","notify":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {send, R"({"to":"a","message":"m","files":"a.md"})", R"(invalid type: string "a.md", expected a sequence)"},
      {send, R"({"to":"a","message":"m","files":["a.md",1]})", "invalid type: integer `1`, expected a string"},
      {send, R"({"to":"a","message":"m","reply_to":7})", "invalid type: integer `7`, expected a string"},
      {send, R"({"to":"say \"hi\"\n","message":5})", "invalid type: integer `5`, expected a string"},
      {send, R"({"to":5,"message":"say \"hi\"\n"})", "invalid type: integer `5`, expected a string"},
      // The first bad key in the object's order decides, before any missing field.
      {send, R"({"message":1,"to":2})", "invalid type: integer `1`, expected a string"},
      {send, R"({"message":"m","to":-2.5})", "invalid type: floating point `-2.5`, expected a string"},
      {list, R"({"filter":{}})", "invalid type: map, expected a string"},
      {list, R"({"all":1})", "invalid type: integer `1`, expected a boolean"},
      {inbox, R"({"wait_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {inbox, R"({"wait_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {inbox, R"({"wait_secs":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {inbox, R"({"wait_secs":"5"})", R"(invalid type: string "5", expected u64)"},
      {inbox, R"({"wait_secs":true})", "invalid type: boolean `true`, expected u64"},
      {ask, R"({"question":"q","about":["x"]})", "invalid type: sequence, expected a string"},
  };
  // Parsing happens inside the guarded call, but a malformed literal raises the JSON library's own
  // exception, which args_error doesn't catch.
  for (const auto& c : cases)
    EXPECT_EQ(args_error([&] { c.read(Json::parse(c.args)); }), std::string("failed to deserialize parameters: ") + c.text)
        << c.args;
}

TEST(ToolArguments, AStringValueIsQuotedWithItsSpecialCharactersEscaped) {
  auto text = args_error([] { mcpserver::read_send_args(Json{{"to", "a"}, {"message", "m"}, {"notify", "say \"hi\"\n\tok\\"}}); });
  EXPECT_EQ(text, R"(failed to deserialize parameters: invalid type: string "say \"hi\"\n\tok\\", expected a boolean)");
}

TEST(ToolArguments, AcceptedCallsCarryTheirValues) {
  // Unknown keys such as `extra` are ignored whatever their value. An empty message is accepted,
  // and a null option reads as not given.
  auto send = mcpserver::read_send_args(Json::parse(
      R"({"extra":[1],"to":"ann/web","message":"","reply_to":null,"notify":true,"files":[]})"));
  EXPECT_EQ(send.to, "ann/web");
  EXPECT_EQ(send.message, "");
  EXPECT_FALSE(send.reply_to);
  EXPECT_EQ(send.notify, true);
  // An empty list is still a given list, so the optional is set and holds no paths.
  ASSERT_TRUE(send.files);
  EXPECT_TRUE(send.files->empty());

  // The tool's description allows at most 10 files, but the reader passes on all eleven: the count
  // is not checked while arguments are read.
  Json eleven = Json::array();
  for (int i = 0; i < 11; ++i) eleven.push_back("f" + std::to_string(i));
  EXPECT_EQ(mcpserver::read_send_args(Json{{"to", "a"}, {"message", "m"}, {"files", eleven}}).files->size(), 11u);

  // Null in place of the whole arguments object is accepted here because no field of this tool is
  // required.
  auto none = mcpserver::read_list_args(nullptr);
  EXPECT_FALSE(none.filter);
  EXPECT_FALSE(none.all);
  // Keys are case-sensitive. `All` is an unknown key, so its 3 is ignored, whereas the same value
  // under `all` would be refused as not a boolean.
  auto list = mcpserver::read_list_args(Json{{"filter", "web"}, {"all", false}, {"All", 3}});
  EXPECT_EQ(list.filter, "web");
  // An explicit false must arrive as a set value, distinct from the unset one above.
  EXPECT_EQ(list.all, false);

  // The misspelled key is skipped along with its value. Under the right name, -5 would be refused
  // as negative.
  EXPECT_FALSE(mcpserver::read_inbox_args(Json{{"wait_sec", -5}}).wait_secs);
  EXPECT_FALSE(mcpserver::read_inbox_args(Json{{"wait_secs", nullptr}}).wait_secs);
  // The description gives 600 as the maximum wait, but the reader hands larger values on
  // unchanged.
  EXPECT_EQ(mcpserver::read_inbox_args(Json{{"wait_secs", 100000}}).wait_secs, 100000u);
  // The largest 64-bit unsigned value must survive exactly. Going through a double would round it,
  // and a signed 64-bit integer can't hold it.
  EXPECT_EQ(mcpserver::read_inbox_args(Json::parse(R"({"wait_secs":18446744073709551615})")).wait_secs,
            18446744073709551615ull);

  auto ask = mcpserver::read_ask_args(Json{{"question", "ok to drop the table?"}, {"about", nullptr}});
  EXPECT_EQ(ask.question, "ok to drop the table?");
  EXPECT_FALSE(ask.about);
}

}  // namespace
