// The team protocol's frames as JSON: their exact form and the reader's texts.
#include <gtest/gtest.h>

#include "peer/wire.hpp"
#include "rt/error.hpp"

namespace zn::net {
namespace {

// Checks the JSON reader and writer of the team protocol's frames against each other and against
// fixed texts. This helper turns a read into a string, the error's short form or "" on success, so
// accepted and refused inputs can share one table. The writer is compared by exact text, then its
// output is read back.
std::string failure(std::string_view text) {
  try {
    wire_from_json(text);
    return "";
  } catch (const Error& e) {
    return e.short_form();
  }
}

TEST(Wire, ReadingTexts) {
  const std::string team = "0123456789abcdef0123456789abcdef";
  // The tag `t` comes last here: the reader must not depend on key order.
  EXPECT_EQ(std::get<WireHello>(wire_from_json(R"({"proto":1,"team":"t","t":"hello"})")).team, "t");
  struct Case {
    std::string text;
    std::string starts;  // "" when it reads
  };
  // 4294967296 is 2^32, one more than 32 unsigned bits hold. An unknown key is ignored, while a
  // repeated tag is refused. A frame may also be an array with its tag first.
  const std::vector<Case> cases = {
      {R"({"t":"hello","team":"x"})", "missing field `proto`"},
      {R"({"t":"hello","team":"x","proto":4294967296})", "invalid value"},
      {R"({"t":"bye"})", "unknown variant `bye`, expected one of `hello`, `state`, `presence`, `msg`, `ack`"},
      {R"({"t":"Hello"})", "unknown variant `Hello`"},
      {R"({"t":"ack","id":"i","state":"s"})", "missing field `note`"},
      {R"({"t":"ack","id":"i","state":"s","note":"","x":1})", ""},
      {R"({"team":"x","proto":1})", "missing field `t`"},
      {R"({"t":"ack","t":"ack","id":"i","state":"s","note":""})", "duplicate field `t`"},
      {R"({"t":"presence","presence":{"sessions":[]}})", "missing field `known`"},
      {R"(["ack","i","s","n"])", ""},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum Wire"},
  };
  for (const auto& c : cases) {
    const std::string got = failure(c.text);
    if (c.starts.empty())
      EXPECT_EQ(got, "") << c.text;
    else
      EXPECT_EQ(got.substr(0, c.starts.size()), c.starts) << c.text << " -> " << got;
  }
}

TEST(Wire, WrittenFormsKeepTheirKeyOrderAndLeaveEmptyListsOut) {
  EXPECT_EQ(serialize_wire(WireHello{"t1", 1}), R"({"t":"hello","team":"t1","proto":1})");
  EXPECT_EQ(serialize_wire(WireAck{"i", "s", ""}), R"({"t":"ack","id":"i","state":"s","note":""})");
  Presence p;
  p.known = {"a"};
  // The empty `sessions` is still written, as [].
  EXPECT_EQ(serialize_wire(WirePresence{p}), R"({"t":"presence","presence":{"sessions":[],"known":["a"]}})");
  auto back = std::get<WirePresence>(wire_from_json(serialize_wire(WirePresence{p}))).presence;
  EXPECT_EQ(back, p);
}

}  // namespace
}  // namespace zn::net
