/*
 * Pins the text of the daemon's line protocol in both directions: requests read and written,
 * replies, events and the error texts for bad lines. A request goes through write_request to one
 * line, and read_request turns a line into a typed value or a BadRequest that carries an error and
 * an id. Many expected lines are compared whole, so key order, escapes and left-out members are
 * part of what is checked. The round-trip test joins both halves by writing, reading and writing
 * again one request of each op.
 */
#include <gtest/gtest.h>

#include "ipc/protocol.hpp"

using namespace zn::ipc;

namespace {

struct BadCase {
  std::string line;
  // The id the answer must carry: the line's own where it could be recovered, otherwise 0.
  std::uint64_t id;
  std::string error;  // the whole text, or its beginning when `prefix`
  bool prefix = false;
};

class BadLines : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadLines, AreAnsweredWithTheirTextAndRecoveredId) {
  const auto& c = GetParam();
  auto r = read_request(c.line);
  ASSERT_TRUE(std::holds_alternative<BadRequest>(r)) << c.line;
  const auto& bad = std::get<BadRequest>(r);
  EXPECT_EQ(bad.id, c.id) << c.line;
  // A prefix row leaves out the end of the text, such as the position, so only the stated part has
  // to match.
  if (c.prefix)
    EXPECT_EQ(bad.error.substr(0, c.error.size()), c.error) << bad.error;
  else
    EXPECT_EQ(bad.error, c.error);
}

const std::string kOps =
    "one of `register`, `set_status`, `wiring`, `prune_stale`, `who`, `send`, `inbox`, `unread`, `ask`, "
    "`stop_waiting`, `delivered`, `push_failed`, `hook`, `attach`, `create_team`, `join`, `auto_join`, `proof`, "
    "`invite`, `team`, `link`, `remove`, `leave`, `set_relay`, `held`, `settle`, `shutdown`, `hello`";

// The id is kept when the line is a whole object with a usable u64 id, so {"id":7} is answered as
// 7, while text after the object or an id of "5", -1 or 1.5 gives 0. That line has 8 characters,
// and its missing op is reported at column 8. 4294967296 is one more than a u32 holds and is
// refused as a pid; 18446744073709551615 is the largest u64 and is kept as an id.
INSTANTIATE_TEST_SUITE_P(
    Table, BadLines,
    ::testing::Values(
        BadCase{"", 0, "bad request: EOF while parsing a value at line 1 column 0"},
        BadCase{"   ", 0, "bad request: EOF while parsing a value at line 1 column 3"},
        BadCase{"hello there", 0, "bad request: expected value at line 1 column 1"},
        BadCase{"[1,2]", 0, "bad request: invalid type: sequence, expected ", true},
        BadCase{"{\"op\":\"held\"}", 0, "bad request: missing field `id` at line 1 column 13"},
        BadCase{"{\"id\":\"5\",\"op\":\"held\"}", 0, "bad request: invalid type: string \"5\", expected u64", true},
        BadCase{"{\"id\":-1,\"op\":\"held\"}", 0, "bad request: invalid value: integer `-1`, expected u64", true},
        BadCase{"{\"id\":1.5,\"op\":\"held\"}", 0, "bad request: invalid type: floating point `1.5`, expected u64",
                true},
        BadCase{"{\"id\":1,\"op\":\"held\"} x", 0, "bad request: trailing characters at line 1 column 22"},
        BadCase{"{\"id\":7}", 7, "bad request: missing field `op` at line 1 column 8"},
        BadCase{"{\"id\":7,\"Op\":\"held\"}", 7, "bad request: missing field `op`", true},
        BadCase{"{\"id\":7,\"op\":\"nope\"}", 7, "bad request: unknown variant `nope`, expected " + kOps, true},
        BadCase{"{\"id\":18446744073709551615,\"op\":\"nope\"}", 18446744073709551615ull, "bad request: unknown variant",
                true},
        BadCase{"{\"id\":7,\"op\":\"settle\"}", 7, "bad request: missing field `release`", true},
        BadCase{"{\"id\":7,\"op\":\"auto_join\",\"links\":[]}", 7, "bad request: missing field `proof`", true},
        BadCase{"{\"id\":7,\"op\":\"hello\",\"nonce\":\"a\",\"nonce\":\"b\"}", 7, "bad request: duplicate field `nonce`",
                true},
        BadCase{"{\"id\":7,\"op\":\"register\",\"session\":{\"key\":\"k\",\"agent\":\"a\",\"cwd\":\"/\"}}", 7,
                "bad request: missing field `tier`", true},
        BadCase{"{\"id\":7,\"op\":\"register\",\"session\":{\"key\":\"k\",\"agent\":\"a\",\"cwd\":\"/\",\"tier\":\"fast\"}}",
                7, "bad request: unknown variant `fast`, expected one of `push`, `turn`, `pull`, `none`", true},
        BadCase{"{\"id\":7,\"op\":\"send\",\"from\":\"a\",\"to\":\"b\",\"body\":\"c\",\"files\":[{\"content\":\"x\"}]}", 7,
                "bad request: missing field `name`", true},
        BadCase{"{\"id\":7,\"op\":\"inbox\",\"key\":\"k\",\"wait_secs\":null}", 7,
                "bad request: invalid type: null, expected u64", true},
        BadCase{"{\"id\":7,\"op\":\"inbox\",\"key\":\"k\",\"peek\":null}", 7, "bad request: invalid type: null", true},
        BadCase{"{\"id\":7,\"op\":\"hook\",\"agent\":\"a\",\"event\":\"e\",\"session_id\":\"s\",\"pid\":4294967296}", 7,
                "bad request: invalid value: integer `4294967296`, expected u32", true},
        BadCase{"{\"id\":7,\"op\":\"delivered\",\"key\":\"k\",\"ids\":\"x\"}", 7, "bad request: invalid type: string",
                true}));

// A request line holds at most the daemon's number of values (where the limit falls exactly is the
// JSON reader's to test); it is refused where it goes past them.
TEST(ReadRequest, ValuesPastTheLimitAreRefused) {
  std::string line = "[0";
  for (std::size_t i = 1; i < kMaxRequestValues; ++i) line += ",0";
  line += "]";  // the list and its zeros: one value too many
  auto over = read_request(line);
  ASSERT_TRUE(std::holds_alternative<BadRequest>(over));
  // The first zero is at column 2 and the others follow two apart, so the last of N zeros, the one
  // that goes past the limit, is at column 2N, here 2000000.
  EXPECT_EQ(std::get<BadRequest>(over).error,
            "bad request: more than 1000000 values at line 1 column " + std::to_string(2 * kMaxRequestValues));
}

TEST(ReadRequest, DefaultsApplyAndUnknownMembersAreSkipped) {
  // op may come before id, and the unknown newer is skipped with all it holds. Without the
  // members, wake is true and notify false, so a sender has to turn waking off by name.
  auto r = read_request(R"({"op":"send","id":3,"from":"a","to":"b","body":"c","newer":{"x":[1]}})");
  ASSERT_TRUE(std::holds_alternative<ReadRequest>(r));
  auto& ok = std::get<ReadRequest>(r);
  EXPECT_EQ(ok.id, 3u);
  auto& s = std::get<req::Send>(ok.request);
  EXPECT_TRUE(s.wake);
  EXPECT_FALSE(s.notify);
  EXPECT_TRUE(s.files.empty());
  EXPECT_FALSE(s.reply_to);

  auto h = std::get<ReadRequest>(read_request(R"({"id":1,"op":"hook","agent":"a","event":"e","session_id":"s"})"));
  EXPECT_TRUE(std::get<req::Hook>(h.request).mail);
  auto i = std::get<ReadRequest>(read_request(R"({"id":1,"op":"invite"})"));
  EXPECT_EQ(std::get<req::Invite>(i.request).hours, 24u);
  EXPECT_FALSE(std::get<req::Invite>(i.request).me);
  auto t = std::get<ReadRequest>(read_request(R"({"id":0,"op":"team","anything":[1,{"a":null}]})"));
  EXPECT_TRUE(std::holds_alternative<req::Team>(t.request));
  // Null is taken for doing, which is optional, though the table above refuses it for wait_secs
  // and peek.
  auto st = std::get<ReadRequest>(read_request(R"({"id":1,"op":"set_status","key":"k","doing":null})"));
  EXPECT_FALSE(std::get<req::SetStatus>(st.request).doing);
  // A file may come with its name alone; its content is then the empty text.
  auto a = std::get<ReadRequest>(
      read_request(R"({"id":1,"op":"send","from":"a","to":"b","body":"c","files":[{"name":"n.txt"}]})"));
  EXPECT_EQ(std::get<req::Send>(a.request).files.at(0).content, "");
}

TEST(WriteRequest, LeavesOutOnlyWhatTheFormatSays) {
  // Options without a value are written as null, but hidden is left out while it is false.
  SessionReg s{"codex:1", "codex", "/w", std::nullopt, std::nullopt, DeliveryTier::Pull, std::nullopt, false};
  EXPECT_EQ(write_request(1, req::Register{s}),
            R"({"id":1,"op":"register","session":{"key":"codex:1","agent":"codex","cwd":"/w","agent_session_id":null,)"
            R"("pid":null,"tier":"pull","name":null}})");
  s.hidden = true;
  s.pid = 42;
  EXPECT_NE(write_request(1, req::Register{s}).find(R"("pid":42,"tier":"pull","name":null,"hidden":true})"),
            std::string::npos);

  req::Hook h;
  h.agent = "cli";
  h.event = "prompt";
  h.session_id = "x";
  // An empty dirs list is left out altogether, unlike the empty files list of a send, which is
  // written as [].
  EXPECT_EQ(write_request(9, h).find("dirs"), std::string::npos);
  h.dirs = {"/a"};
  EXPECT_NE(write_request(9, h).find(R"("name":null,"dirs":["/a"]})"), std::string::npos);

  req::Send send;
  send.from = "a";
  send.to = "b";
  send.body = "line\nwith \"quotes\" \x01 and é";
  // The first file has no path and that member is left out; the second has empty content, which is
  // written all the same.
  send.files = {{"f.txt", "x", std::nullopt}, {"g.txt", "", "/p/g.txt"}};
  std::string line = write_request(2, send);
  EXPECT_EQ(line,
            "{\"id\":2,\"op\":\"send\",\"from\":\"a\",\"to\":\"b\",\"body\":\"line\\nwith \\\"quotes\\\" \\u0001 and é\","
            "\"reply_to\":null,\"wake\":true,\"notify\":false,\"files\":[{\"name\":\"f.txt\",\"content\":\"x\"},"
            "{\"name\":\"g.txt\",\"content\":\"\",\"path\":\"/p/g.txt\"}]}");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(write_request(5, req::Link{true}), R"({"id":5,"op":"link","new":true})");

  // A send's name goes last and only when there is one; it reads back.
  send.files.clear();
  send.send_id = "01JQ0000000000000000000000";
  line = write_request(3, send);
  EXPECT_NE(line.find(R"("files":[],"send_id":"01JQ0000000000000000000000"})"), std::string::npos) << line;
  EXPECT_EQ(std::get<req::Send>(std::get<ReadRequest>(read_request(line)).request).send_id, send.send_id);
}

TEST(WriteRequest, EveryOpReadsBackToTheSameLine) {
  // The entries stand in the order of the variant, one for each op. Several values differ from the
  // defaults: if the reader skipped wake false or 5 hours, true and 24 would come back and the
  // second line would differ.
  std::vector<Request> all = {
      req::Register{{"k", "a", "/", "sid", 7u, DeliveryTier::Push, "n", true}},
      req::SetStatus{"k", "doing", std::nullopt},
      req::Wiring{"/c", std::nullopt, "/w"},
      req::PruneStale{std::nullopt, "/g"},
      req::Who{"me", "f", true},
      req::Send{"a", "b", "c", "r", false, true, {{"n", "c", "/p"}}, std::nullopt},
      req::Inbox{"k", 30, true},
      req::Unread{"k"},
      req::Ask{"k", "q?", "id"},
      req::StopWaiting{"k"},
      req::Delivered{"k", {"1", "2"}},
      req::PushFailed{"k", {"3"}},
      req::Hook{"a", "e", "s", "/", 9u, false, "/t", "d", true, "n", {"/x"}},
      req::Attach{"a", "/", 4242u},
      req::CreateTeam{"t", "p", std::nullopt, "j"},
      req::Join{"ticket", "p", std::nullopt, true},
      req::AutoJoin{{"l1"}, "proof"},
      req::Proof{"jws"},
      req::Invite{true, 5},
      req::Team{},
      req::Link{false},
      req::Remove{"who"},
      req::Leave{true},
      req::SetRelay{std::nullopt},
      req::Held{},
      req::Settle{{}, true},
      req::Shutdown{},
      req::Hello{"0123456789abcdef"},
  };
  // Ties the list to the number of ops, so one that is missing here is noticed.
  ASSERT_EQ(all.size(), kOpCount);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Position and variant index must agree, which rules out an op listed twice in place of
    // another.
    ASSERT_EQ(all[i].index(), i);
    std::string line = write_request(100 + i, all[i]);
    auto back = read_request(line);
    ASSERT_TRUE(std::holds_alternative<ReadRequest>(back)) << line << " : " << std::get<BadRequest>(back).error;
    EXPECT_EQ(std::get<ReadRequest>(back).id, 100 + i);
    // A member that reading lost or changed shows up as a difference in the second line.
    EXPECT_EQ(write_request(100 + i, std::get<ReadRequest>(back).request), line);
  }
}

TEST(Reply, WritesResultOrErrorAndTheCodeWord) {
  Reply ok{1, true, Value(nullptr), std::nullopt, std::nullopt};
  EXPECT_EQ(write_reply(ok), R"({"id":1,"ok":true,"result":null})");
  // A missing result is written as null too, so the reply has a result member in both cases.
  ok.result.reset();
  EXPECT_EQ(write_reply(ok), R"({"id":1,"ok":true,"result":null})");
  // A result keeps its key order and escapes; the largest id is written whole.
  Value result = Value::object();
  // b goes in before a, and the reply must not sort them.
  result["b"] = 1;
  result["a"] = Value::array({"x\"\n", true});
  // The id is 2 to the 64th minus 1, which a double cannot hold exactly, so it must be handled as
  // an integer.
  Reply big{18446744073709551615ull, true, result, std::nullopt, std::nullopt};
  EXPECT_EQ(write_reply(big), R"({"id":18446744073709551615,"ok":true,"result":{"b":1,"a":["x\"\n",true]}})");
  // The code is the error's own, never read from its words; codes that are no reply code stay out.
  struct Case {
    std::string text;
    std::string code;
    std::string line;
  };
  // name_taken, same_account_needs_owner, not_registered and no_team reach the line; closed and
  // connection_closed are dropped. A text much like the name_taken one but with an empty code is
  // written without a code.
  for (const auto& c : std::vector<Case>{
           {"boom", "", R"x({"id":2,"ok":false,"error":"boom"})x"},
           {"'ann' is already in this team; join with another name (--as)", "name_taken",
            R"x({"id":2,"ok":false,"error":"'ann' is already in this team; join with another name (--as)","code":"name_taken"})x"},
           {"join: same_account_needs_owner", "same_account_needs_owner",
            R"x({"id":2,"ok":false,"error":"join: same_account_needs_owner","code":"same_account_needs_owner"})x"},
           {"this session isn't registered", "not_registered",
            R"x({"id":2,"ok":false,"error":"this session isn't registered","code":"not_registered"})x"},
           {"not in a team", "no_team", R"x({"id":2,"ok":false,"error":"not in a team","code":"no_team"})x"},
           {"'ann' is already in this team", "", R"x({"id":2,"ok":false,"error":"'ann' is already in this team"})x"},
           {"endpoint closed", "closed", R"x({"id":2,"ok":false,"error":"endpoint closed"})x"},
           {"network daemon connection closed", "connection_closed",
            R"x({"id":2,"ok":false,"error":"network daemon connection closed"})x"},
       })
    EXPECT_EQ(write_reply(failure_reply(2, c.text, c.code)), c.line) << c.text;
}

TEST(DaemonLines, TellsRepliesEventsAndNoise) {
  // The unknown member more does not stop the line from being read as a reply.
  auto r = read_daemon_line(R"({"id":4,"ok":false,"error":"x","code":"name_taken","more":1})");
  ASSERT_TRUE(std::holds_alternative<Reply>(r));
  EXPECT_EQ(std::get<Reply>(r).id, 4u);
  EXPECT_EQ(std::get<Reply>(r).error, "x");

  auto e = read_daemon_line(write_event(Deliver{"k", {"a", "b"}, "text"}));
  ASSERT_TRUE(std::holds_alternative<Deliver>(e));
  EXPECT_EQ(std::get<Deliver>(e), (Deliver{"k", {"a", "b"}, "text"}));
  EXPECT_EQ(write_event(Deliver{"k", {"a"}, "t"}), R"({"event":"deliver","key":"k","ids":["a"],"text":"t"})");

  // An id without ok, ok without an id and a deliver event lacking ids and text all come back as
  // Ignored, not as an exception or a half-filled value.
  for (std::string noise : {"not json", R"({"event":"other","key":"k","ids":[],"text":""})", R"({"id":1})",
                            R"({"ok":true})", "[1]", R"({"event":"deliver","key":"k"})"})
    EXPECT_TRUE(std::holds_alternative<Ignored>(read_daemon_line(noise))) << noise;
}

}  // namespace
