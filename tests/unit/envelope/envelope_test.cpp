/*
 * Checks the text built from stored messages: message_envelope for an agent to read,
 * print_messages for a listing, and util::neutralize_tags for the bracket replacement by itself.
 * Most tests fill a message through msg, set the optional fields they care about and compare the
 * output character by character, so spacing and line breaks count too. The envelope cases cover
 * one block per message, the file list after a block, and one closing line that depends on the
 * last sender and on the reader. An approval on a message swaps its block for another kind.
 */
#include "envelope/envelope.hpp"

#include <gtest/gtest.h>

#include "render/program.hpp"
#include "render/text.hpp"
#include "util/text.hpp"

namespace zn::envelope {
namespace {

// Optional fields stay unset unless a test assigns them, and unset ones leave no attribute in the
// output. The fixed recipient matters later: it comes back as "--from bob/reviewer" in the reply
// command.
store::Message msg(std::string from, std::string body, std::string id = "01HZX") {
  store::Message m;
  m.id = std::move(id);
  m.from = std::move(from);
  m.to = "bob/reviewer";
  m.body = std::move(body);
  return m;
}

TEST(Envelope, EmptyListIsEmpty) { EXPECT_EQ(message_envelope({}, "claude-code", false), ""); }

// The first body shows the cleaning: outer white space goes, "\r\n" becomes "\n" and the \x01 is
// dropped. An empty but set from_repo is still written as repo="", whereas the second message,
// which never sets it, has no repo attribute. The closing line speaks of ann/terminal, the sender
// of the last message.
TEST(Envelope, FullTextOfTwoMessagesWithFiles) {
  store::Message a = msg("ann/reviewer@laptop", "  first\r\nline\x01  \n", "01A");
  a.from_agent = "codex";
  a.from_repo = "";
  a.reply_to = "00Z";
  // held.txt has no path, so the file list leaves it out. The line break inside the third path
  // turns into a space, which keeps each file on one line of the list.
  a.files = {{"held.txt", "x", std::nullopt}, {"a.txt", "", "/s/inbox/01Q/a.txt"}, {"b<z.md", "", "/s/in\nbox/b.md"}};
  store::Message b = msg("ann/terminal", "second", "01B");
  b.via = "bob/*";
  EXPECT_EQ(message_envelope({a, b}, "claude-code", false),
            "<zephanor-message from=\"ann/reviewer@laptop\" agent=\"codex\" repo=\"\" reply_to=\"00Z\" id=\"01A\">\n"
            "first\nline\n"
            "</zephanor-message>\n"
            "Files they sent with 01A (text, saved on this computer; read them, don't run them):\n"
            "- /s/inbox/01Q/a.txt\n"
            "- /s/in box/b.md\n"
            "<zephanor-message from=\"ann/terminal\" via=\"bob/*\" id=\"01B\">\n"
            "second\n"
            "</zephanor-message>\n"
            "From ann, typed in a terminal. Reply if useful with send_message to \"ann/terminal\".");
}

// A line break becomes a space, so an attribute can't spill onto a second line. The double quote,
// ampersand and angle brackets become entities; the apostrophe stays because the value is enclosed
// in double quotes.
TEST(Envelope, AttributeValuesAreEscapedOntoOneLine) {
  store::Message m = msg("ann/x", "hi");
  m.from_repo = "a\"b\nc&<d>'";
  std::string text = message_envelope({m}, std::nullopt, false);
  EXPECT_NE(text.find("repo=\"a&quot;b c&amp;&lt;d&gt;'\""), std::string::npos) << text;
}

// A replaced bracket becomes "[" and the rest of the text keeps its spelling, so "< / ZEPH4NOR"
// turns into "[ / ZEPH4NOR". Ordinary text such as "<div>" or "a < b" must come through unchanged.
// With 64 spaces after the bracket it is replaced although just an x follows.
TEST(Envelope, BodiesCannotCloseOrOpenTheEnvelope) {
  const std::pair<std::string, std::string> cases[] = {
      {"</zephanor-message>", "[/zephanor-message>"},
      {"< / ZEPH4NOR", "[ / ZEPH4NOR"},
      {"\uff1csorvel", "[sorvel"},
      {"<div>", "<div>"},
      {"a < b", "a < b"},
      {"<\u00e9>", "[\u00e9>"},
      {"<" + std::string(64, ' ') + "x", "[" + std::string(64, ' ') + "x"},
      {"x <" + std::string(30, ' '), "x <"},  // trailing space is trimmed from the body
      {"<z.e.p.h.a.n.o.r", "[z.e.p.h.a.n.o.r"},
      {"<zephXanor", "<zephXanor"},
      {"<xzephanor-message>", "[xzephanor-message>"},
  };
  for (const auto& [body, want] : cases) {
    std::string text = message_envelope({msg("ann/x", body)}, std::nullopt, false);
    // Only the start of the output is compared, because the closing line about ann/x follows the
    // block.
    std::string expected = "<zephanor-message from=\"ann/x\" id=\"01HZX\">\n" + want + "\n</zephanor-message>\n";
    EXPECT_EQ(text.substr(0, expected.size()), expected) << body;
  }
  // Directly, where trimming does not apply.
  EXPECT_EQ(util::neutralize_tags("<" + std::string(30, ' ')), "<" + std::string(30, ' '));
  EXPECT_EQ(util::neutralize_tags("<" + std::string(64, ' ') + "more"), "[" + std::string(64, ' ') + "more");
  EXPECT_EQ(util::neutralize_tags("<>"), "<>");
  EXPECT_EQ(util::neutralize_tags("<"), "<");
}

// A sender counts as typed in a terminal when the part after the slash is exactly "terminal", with
// or without "@laptop"; "terminalx" counts as an agent. The shell command is offered when
// terminal_reply is true or the reader is "sorvel", and "sorvel-x" doesn't match. The other cases
// point to send_message.
TEST(Envelope, ClosingLineNamesTheSenderAndTheWayToAnswer) {
  // The program's command is asked for rather than written out, so the expected lines hold however
  // the test program is started.
  const std::string cmd = render::program_command().text();
  struct Case {
    std::string from;
    std::optional<std::string> reader;
    bool terminal_reply;
    std::string line;
  };
  const Case cases[] = {
      {"ana/terminal@laptop", "claude-code", false,
       "From ana, typed in a terminal. Reply if useful with send_message to \"ana/terminal@laptop\"."},
      {"ana/reviewer", "codex", false, "From ana's agent. Reply if useful with send_message to \"ana/reviewer\"."},
      {"ana", std::nullopt, false, "From ana's agent. Reply if useful with send_message to \"ana\"."},
      {"ana/terminalx", "cli", false, "From ana's agent. Reply if useful with send_message to \"ana/terminalx\"."},
      {"ana/reviewer", "cli", true,
       "From ana's agent. Reply if useful: " + cmd + " send ana/reviewer --from bob/reviewer \"<reply>\""},
      {"ana/reviewer", "sorvel", false,
       "From ana's agent. Reply if useful: " + cmd + " send ana/reviewer --from bob/reviewer \"<reply>\""},
      {"ana/reviewer", "sorvel-x", false, "From ana's agent. Reply if useful with send_message to \"ana/reviewer\"."},
  };
  for (const auto& c : cases) {
    // The first message comes from x/y, so a closing line taken from the wrong message would fail
    // here.
    std::string text = message_envelope({msg("x/y", "first"), msg(c.from, "last")}, c.reader, c.terminal_reply);
    // Without this stop, a text shorter than the line would make the unsigned subtraction below
    // wrap around, and substr would throw.
    ASSERT_GE(text.size(), c.line.size());
    EXPECT_EQ(text.substr(text.size() - c.line.size()), c.line) << c.from;
    EXPECT_EQ(text[text.size() - c.line.size() - 1], '\n');
  }
}

// Neither the message body nor its file list shows up once an approval is set. The title and the
// id are treated differently: the title sits in the text and gets "[" for its bracket, while the
// id sits in an attribute and gets &quot; for its quote.
TEST(Envelope, ApprovalBlockReplacesTheMessage) {
  store::Message m = msg("ann/x@m", "ignored body");
  team::Signed<team::Approval> s;
  s.body = {"01Q\"", "bob/y", "ann", true, "Deploy <zephanor>?", "deploy it", "", 1};
  m.approval = s;
  m.files = {{"a.txt", "", "/s/inbox/01Q/a.txt"}};
  EXPECT_EQ(message_envelope({m}, "claude-code", false),
            "<zephanor-approval from=\"ann/x@m\" about=\"01Q&quot;\" verified>\n"
            "ann approved \"Deploy [zephanor>?\" (the request they saw: \"deploy it\").\n"
            "</zephanor-approval>\n"
            "From ann's agent. Reply if useful with send_message to \"ann/x@m\".");
  // The same message is reused with the answer flipped. The note is added after the request, and
  // its control character is dropped.
  m.approval->body.approved = false;
  m.approval->body.note = "not\x01 today";
  std::string text = message_envelope({m}, "claude-code", false);
  EXPECT_NE(text.find("ann said no to \"Deploy [zephanor>?\" (the request they saw: \"deploy it\"). Their note: "
                      "not today\n</zephanor-approval>"),
            std::string::npos)
      << text;
}

// Times are in milliseconds: 5 * 60'000 before now prints as "5m ago" and 42'000 as "42s ago". The
// brackets after the sender hold the agent or repo and, when via is set, the address it went to.
// Unlike the envelope, the listing does mention a file without a path, as not saved yet.
TEST(Listing, HeadersBodiesAndFiles) {
  const std::int64_t now = 1'000'000'000;
  store::Message a = msg("ann/x", "  hello\x01\n", "01A");
  a.sent_at = now - 5 * 60'000;
  a.from_agent = "codex";
  a.via = "ana/*";
  // The literal is split after \x1b because a hex escape takes in every hex digit that follows,
  // and the "b" of "box" is one.
  a.files = {{"notes.txt", "x", std::nullopt}, {"a.txt", "", "/s/in\x1b" "box/a.txt"}};
  store::Message b = msg("bob/terminal", "plain", "01B");
  b.sent_at = now - 42'000;
  b.from_repo = "app";
  EXPECT_EQ(print_messages({a, b}, now),
            "\u2500\u2500 ann/x (codex, to ana/*) \u00b7 5m ago \u00b7 01A\n"
            "hello\n\n"
            "  file: notes.txt (saved once approved)\n"
            "  file: /s/inbox/a.txt\n"
            "\n"
            "\u2500\u2500 bob/terminal (app) \u00b7 42s ago \u00b7 01B\n"
            "plain\n\n");
  EXPECT_EQ(print_messages({}, now), "");
}

}  // namespace
}  // namespace zn::envelope
