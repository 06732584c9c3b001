/*
 * Pins the JSON form of a message in both directions: the exact text the writer gives, the
 * defaults the reader fills in, and the exact wording of its refusals. A small message with only
 * the required fields serves as the base; one test fills in everything else and sends it through
 * text and back, alone and inside a reply list. Comparing whole strings means that a change in
 * field order, or in null against absent, shows up as a failure.
 */
#include "store/message.hpp"

#include <gtest/gtest.h>

#include "json/writer.hpp"

namespace zn::store {
namespace {

// Turns the outcome of a read into one string, so that the table below can hold successes and
// failures alike. Parse errors give their bare text, other store errors their message, and a clean
// read gives "no error".
std::string bare_error(std::string_view text) {
  try {
    message_from_json(text);
  } catch (const json::ParseError& e) {
    return e.bare();
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

Message minimal() {
  Message m;
  m.id = "01HZX";
  m.from = "ann/x";
  m.to = "bob/y";
  m.body = "hi";
  m.sent_at = 5;
  return m;
}

TEST(MessageJson, OnlyRequiredFieldsWriteNullsAndFalseAndLeaveOutApprovalAndFiles) {
  EXPECT_EQ(serialize_message(minimal()),
            R"({"id":"01HZX","from":"ann/x","from_agent":null,"from_repo":null,"to":"bob/y","via":null,)"
            R"("reply_to":null,"body":"hi","wake":false,"notify":false,"sent_at":5})");
}

TEST(MessageJson, EveryFieldRoundTripsAndTheReplyElementIsTheSameText) {
  Message m = minimal();
  m.from_agent = "codex";
  // An empty string must come back as an empty string; if it turned into null, the equality check
  // after the round trip would fail.
  m.from_repo = "";
  m.via = "bob/*";
  m.reply_to = "00A";
  // Mixes characters that JSON must escape (newline, quote, backslash, control byte 1) with ones
  // that are expected to pass through as they are: the two-byte é, the slash and byte 0x7f.
  m.body = "line\nnext \"q\" \\ \x01 \xc3\xa9 / \x7f";
  m.wake = true;
  m.notify = true;
  m.sent_at = -42;
  team::Signed<team::Approval> a;
  a.body = {"01Q", "bob/y", "ann", true, "q?", "r", "n\n", -1};
  a.by = crypto::SigningKey::from_seed(crypto::Seed{9}).public_key();
  a.sig = "ab";
  m.approval = a;
  // The two files cover both shapes: content without a path, and a path with empty content.
  m.files = {{"a.txt", "x", std::nullopt}, {"b", "", "/p/b"}};
  const std::string text = serialize_message(m);
  EXPECT_NE(text.find(R"("body":"line\nnext \"q\" \\ \u0001 )" "\xc3\xa9 / \x7f\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("sent_at":-42,"approval":{"body":{"about":"01Q")"), std::string::npos) << text;
  EXPECT_NE(text.find(team::signed_approval_json(a)), std::string::npos);
  EXPECT_EQ(message_from_json(text), m);
  EXPECT_EQ(serialize_message(message_from_json(text)), text);
  auto reply = serialize_message_reply({m, minimal()});
  // An element of a reply, written compactly, has to equal the text of the message on its own, so
  // both writers must agree on field order and escaping.
  EXPECT_EQ(json::compact(reply[0]), text);
  EXPECT_EQ(messages_from_value(reply), (std::vector<Message>{m, minimal()}));
}

TEST(MessageJson, ReadersFillDefaultsAndRefuseWithExactTexts) {
  // Has no braces, so each case can append fields before closing the object. It already holds
  // `wake`, which is why appending "wake":"yes" reports a duplicate and not a wrong type; the type
  // error needs a case written out in full.
  const std::string req = R"("id":"1","from":"a/b","to":"c/d","body":"x","wake":true,"sent_at":1)";
  struct Case {
    std::string text;
    std::string error;  // "no error" when it reads
  };
  // Null is accepted for `approval` and `from_agent` but refused for `files` and `notify`,
  // although those two may be left out. Unknown fields are skipped even when repeated.
  const Case cases[] = {
      {"{" + req + "}", "no error"},
      {R"({"id":"1","from":"a/b","to":"c/d","body":"x","sent_at":1})", "missing field `wake`"},
      {R"({"id":"1","from":"a/b","to":"c/d","sent_at":1})", "missing field `body`"},
      {R"({"from":"a/b","to":"c/d","body":"x","wake":true,"sent_at":1})", "missing field `id`"},
      {R"({"id":"1","from":"a/b","to":"c/d","body":"x","wake":true})", "missing field `sent_at`"},
      {"{" + req + R"(,"body":"y"})", "duplicate field `body`"},
      {"{" + req + R"(,"notify":false,"notify":true})", "duplicate field `notify`"},
      {"{" + req + R"(,"files":[],"files":[]})", "duplicate field `files`"},
      {"{" + req + R"(,"extra":1,"extra":{"a":[1]}})", "no error"},
      {"{" + req + R"(,"approval":null,"from_agent":null})", "no error"},
      {"{" + req + R"(,"files":null})", "invalid type: null, expected a sequence"},
      {"{" + req + R"(,"notify":null})", "invalid type: null, expected a boolean"},
      {"{" + req + R"(,"wake":"yes"})", "duplicate field `wake`"},
      {R"({"id":"1","from":"a/b","to":"c/d","body":"x","wake":"yes","sent_at":1})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"id":"1","from":"a/b","to":"c/d","body":"x","wake":true,"sent_at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {"{" + req + R"(,"files":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
      {"{" + req + R"(,"files":[{"content":"a"}]})", "missing field `name`"},
      {"{" + req + "} x", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_error(c.text), c.error) << c.text;

  Message m = message_from_json("{" + req + R"(,"files":[{"name":"a","path":null}]})");
  EXPECT_FALSE(m.notify);
  ASSERT_EQ(m.files.size(), 1u);
  EXPECT_EQ(m.files[0].content, "");
  EXPECT_EQ(m.files[0].path, std::nullopt);
  // The null path is left out on writing, while the missing content comes back as an explicit
  // empty string.
  EXPECT_NE(serialize_message(m).find(R"("files":[{"name":"a","content":""}])"), std::string::npos);
  Message no_files = message_from_json("{" + req + R"(,"files":[]})");
  EXPECT_TRUE(no_files.files.empty());
  // An empty list is written like no list at all, so "files":[] doesn't survive a round trip as
  // text.
  EXPECT_EQ(serialize_message(no_files).find("files"), std::string::npos);
}

}  // namespace
}  // namespace zn::store
