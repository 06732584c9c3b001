/*
 * Pins the JSON form of the messages that peers exchange, both as written by serialize_wire and as
 * accepted by read_wire. The first tests feed hand-written text to the reader and compare the
 * value or the error; later ones write a value, read it back and expect an equal one. The last
 * test compares whole frames, length included, with a file of golden bytes, so a change of form
 * shows up even when writer and reader change together. Its inputs are fixed values and fixture
 * files, because the output has to be the same on each run.
 */
#include "net/wire.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/encoding.hpp"

#include "crypto/ed25519.hpp"
#include "team/sign.hpp"

namespace zn::net {
namespace {

// The address is built from the person and the name, so session("ann", "a", "m") gets ann/a.
// Fields not set here keep their defaults, and the golden test fills in more of them.
PeerSession session(std::string person, std::string name, std::string machine) {
  PeerSession si;
  si.address = person + "/" + name;
  si.name = name;
  si.person = person;
  si.machine = machine;
  si.agent = "claude";
  si.cwd = "/home/" + person + "/app";
  si.status = "working";
  return si;
}

// Only a ParseError becomes text. An exception of another type leaves the function and fails the
// test.
std::string error_of(std::string_view text) {
  try {
    read_wire(text);
  } catch (const json::ParseError& e) {
    return e.bare();
  }
  return "no error";
}

TEST(Wire, TaggedFormsAndTheirRefusals) {
  const std::string team(32, 'a');
  // The tag t comes last here: the reader must find it wherever it stands in the object.
  EXPECT_EQ(read_wire(R"({"proto":1,"team":")" + team + R"(","t":"hello"})"), (Wire{wire::Hello{team, 1}}));
  // The array form has no keys: the tag comes first and the fields follow in a fixed order.
  EXPECT_EQ(read_wire(R"(["ack","i","s","n"])"), (Wire{wire::Ack{"i", "s", "n"}}));
  // The unknown key x is skipped with all it holds. An empty note is accepted, while a missing one
  // is an error in the cases below.
  EXPECT_EQ(read_wire(R"({"t":"ack","id":"i","state":"s","note":"","x":{"y":[1]}})"), (Wire{wire::Ack{"i", "s", ""}}));
  // 4294967295 is the largest value of 32 bits; one more is refused below.
  EXPECT_EQ(read_wire(R"({"t":"hello","team":"x","proto":4294967295})"), (Wire{wire::Hello{"x", 4294967295u}}));

  const std::string variants = "expected one of `hello`, `state`, `presence`, `msg`, `ack`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"t":"hello","team":"x"})", "missing field `proto`"},
      {R"({"t":"hello","team":"x","proto":4294967296})", "u32"},
      {R"({"t":"hello","team":"x","proto":-1})", "u32"},
      {R"({"t":"bye"})", "unknown variant `bye`, " + variants},
      {R"({"t":"Hello"})", "unknown variant `Hello`, " + variants},
      {R"({"t":7})", "invalid type: integer `7`"},
      {R"({"team":"x","proto":1})", "missing field `t`"},
      {R"({"t":"ack","t":"ack","id":"i","state":"s","note":"n"})", "duplicate field `t`"},
      {R"({"t":"ack","id":"i","state":"s"})", "missing field `note`"},
      {R"({"t":"ack","id":"i","id":"j","state":"s","note":"n"})", "duplicate field `id`"},
      {R"({"t":"ack","id":1,"state":"s","note":"n"})", "invalid type: integer `1`"},
      {R"("hello")", "expected internally tagged enum Wire"},
      {R"({"t":"presence","presence":{"sessions":[]}})", "missing field `known`"},
      {R"({"t":"presence","presence":{"sessions":[],"known":[1]}})", "invalid type: integer `1`"},
      {R"({"t":"state","state":{"id":"x"}})", "missing field `founder`"},
      {R"({"t":"msg","msg":{"id":"x"}})", "missing field `from`"},
      {R"({"t":"ack","id":"i","state":"s","note":"n"} x)", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  // Looks for the expected words anywhere in the message, so a case need not spell out the whole
  // text.
  for (const auto& [text, want] : cases) EXPECT_NE(error_of(text).find(want), std::string::npos) << text << " -> " << error_of(text);
}

TEST(Wire, NestingIsLimitedToBelow128Levels) {
  auto nested = [](int levels) {
    // The frame object is the first level; x holds the rest.
    return R"({"t":"ack","id":"i","state":"s","note":"n","x":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  // The object counts as one level and x adds 126 arrays, which makes 127 and passes. One more
  // array reaches 128 and is refused, although x is a key the reader would skip.
  EXPECT_EQ(error_of(nested(127)), "no error");
  EXPECT_NE(error_of(nested(128)).find("recursion limit exceeded"), std::string::npos);
}

TEST(Wire, EveryKindRoundTrips) {
  // A fixed seed, its first byte 7 and the rest zero, gives the same key and signature on each
  // run.
  auto key = crypto::SigningKey::from_seed(crypto::Seed{7});
  team::TeamState st;
  st.id = std::string(32, 'b');
  st.founder = key.public_key();
  st.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, key, st.id);
  Msg m;
  m.id = "01HX";
  m.from = "ann/a";
  m.to = "bob/b";
  m.body = "hi \"there\"\n";
  m.sent_at = 5;
  // The lists after the sessions are known, kept and features, in that order; kept stays empty so
  // that the round trip covers a list that is left out.
  Presence p{{session("ann", "a", "m")}, {"a", "b"}, {}, {"files", "terminals"}};
  for (const Wire& w : {Wire{wire::Hello{"t", 1}}, Wire{wire::State{st}}, Wire{wire::PresenceFrame{p}},
                        Wire{wire::MsgFrame{m}}, Wire{wire::Ack{"01HX", "delivered", ""}}}) {
    const std::string text = serialize_wire(w);
    // The writer puts the tag first, although the reader takes it in another place too.
    EXPECT_EQ(text.rfind(R"({"t":)", 0), 0u) << text;
    EXPECT_EQ(read_wire(text), w) << text;
  }
  EXPECT_EQ(serialize_wire(Wire{wire::Hello{"t", 1}}), R"({"t":"hello","team":"t","proto":1})");
  EXPECT_EQ(serialize_wire(Wire{wire::Ack{"i", "s", "n"}}), R"({"t":"ack","id":"i","state":"s","note":"n"})");
}

// A hello may name the ledger its sender holds; a peer that does not know the key reads the hello
// without it, and this reader ignores a value that is not a digest rather than refuse the frame.
TEST(Wire, AHelloNamesTheLedgerHeldOnlyWithAWellFormedDigest) {
  const std::string digest(64, 'a');
  const Wire with{wire::Hello{"t", 1, digest}};
  EXPECT_EQ(serialize_wire(with), R"({"t":"hello","team":"t","proto":1,"ledger":")" + digest + R"("})");
  EXPECT_EQ(read_wire(serialize_wire(with)), with);
  const Wire without{wire::Hello{"t", 1}};
  // Each value breaks one rule of the digest, which is 64 lower-case hex digits: too short, upper
  // case, 63 or 65 digits, a letter g, or not a string at all. The result must equal the hello
  // without a ledger.
  for (const std::string& ledger : {std::string(R"("ABCD")"), "\"" + std::string(64, 'A') + "\"",
                                    "\"" + std::string(63, 'a') + "\"", "\"" + std::string(65, 'a') + "\"",
                                    "\"" + std::string(63, 'a') + "g\"", std::string("7"), std::string("null"),
                                    std::string("[]")})
    EXPECT_EQ(read_wire(R"({"t":"hello","team":"t","proto":1,"ledger":)" + ledger + "}"), without) << ledger;
  // the array form holds only the hello's own fields
  EXPECT_EQ(read_wire(R"(["hello","t",1])"), without);
}

TEST(Presence, OptionalListsAreLeftOutWhenEmpty) {
  Presence p = deserialize_presence(R"({"sessions":[],"known":["a"]})");
  EXPECT_TRUE(p.kept.empty());
  EXPECT_TRUE(p.features.empty());
  EXPECT_EQ(serialize_presence(p), R"({"sessions":[],"known":["a"]})");
  p.kept = {"k"};
  EXPECT_EQ(serialize_presence(p), R"({"sessions":[],"known":["a"],"kept":["k"]})");
  // The array form may stop after the two required lists; kept and features are then empty.
  EXPECT_EQ(deserialize_presence(R"([[],["a"]])"), (Presence{{}, {"a"}, {}, {}}));
}

}  // namespace
}  // namespace zn::net

// Golden frames, one of each kind, as frame bytes in hex; the state frame carries the golden ledger.
// ZN_WRITE_GOLDEN=1 rewrites the file.
namespace zn::net {
namespace {

// A missing file reads as an empty string, so without its golden file the last test fails on the
// comparison.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Wire, GoldenFrames) {
  const std::filesystem::path fixtures = std::filesystem::path(ZN_SOURCE_DIR) / "tests" / "fixtures";
  auto ledger = team::team_state_from_json(read_file(fixtures / "team" / "ledger.json"));
  Msg m;
  m.id = "01HZX5Q7Y8ABCDEFGHJKMNPQRS";
  m.from = "fay/desk-1@desk";
  m.from_agent = "claude";
  m.to = "bob/laptop-1";
  // The quotes and the line end need escapes in JSON; the last two bytes are é in UTF-8.
  m.body = "hello \"bob\"\n\xc3\xa9";
  m.wake = true;
  m.sent_at = 1700000002000;
  m.approval = team::signed_approval_from_json(read_file(fixtures / "team" / "approval.json"));
  PeerSession si = session("fay", "desk-1", "desk");
  si.repo = "app";
  si.since = 1700000000000;
  // Every optional member set, and text the writer escapes: these frames pin the whole form.
  Msg full = m;
  full.id = "01HZX5Q7Y8ABCDEFGHJKMNPQRT";
  full.from_repo = "app";
  full.via = "bob";
  full.reply_to = m.id;
  // A tab, a control character, the delete character, a check mark of three bytes, a backslash and
  // a slash: the golden bytes fix which of them are escaped and how.
  full.body = "tab\tbell\x07 del\x7f \xe2\x9c\x93 \\ /";
  full.wake = false;
  full.notify = true;
  // One file leaves out the optional third member, the other has empty content and a quote in its
  // name.
  full.files = {{"notes.md", "# notes\n", std::nullopt}, {"a\"b.txt", "", "/tmp/a.txt"}};
  PeerSession busy = session("fay", "desk-2", "desk");
  busy.branch = "main";
  busy.doing = "reading \"wire\"\n";
  busy.tier = tier::DeliveryTier::Push;
  busy.unread = 3;
  busy.is_me = true;
  // The order here is the order of the lines in the golden file, so a frame put in the middle
  // shifts the lines after it.
  const std::vector<Wire> frames = {
      Wire{wire::Hello{ledger.id, 1}}, Wire{wire::State{ledger}},
      Wire{wire::PresenceFrame{Presence{{si}, {"desk-1"}, {"old-1"}, {"files", "terminals"}}}}, Wire{wire::MsgFrame{m}},
      Wire{wire::Ack{m.id, "delivered", ""}}, Wire{wire::MsgFrame{full}},
      Wire{wire::PresenceFrame{Presence{{si, busy}, {}, {}, {}}}},
      Wire{wire::Hello{ledger.id, 1, std::string(64, 'c')}}};
  std::string out;
  for (const auto& w : frames) {
    std::string text = serialize_wire(w);
    // Each line is the length in hex followed by the text in hex: a text of 34 bytes would start
    // its line with 00000022.
    auto len = encode_frame_length(static_cast<uint32_t>(text.size()));
    out += crypto::hex(std::span<const uint8_t>(len)) + crypto::hex(crypto::bytes_of(text)) + "\n";
    EXPECT_EQ(read_wire(text), w);
  }
  const auto path = fixtures / "wire" / "frames.hex";
  // Only the value 1 rewrites the file. Such a run compares nothing with the old bytes; the round
  // trip above is still checked.
  if (const char* w = std::getenv("ZN_WRITE_GOLDEN"); w && std::string(w) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << out;
  } else {
    EXPECT_EQ(out, read_file(path));
  }
}

}  // namespace
}  // namespace zn::net
