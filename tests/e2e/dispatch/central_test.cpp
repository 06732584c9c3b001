// The real dispatch-central on pipes: its lock, key, request lines and ops, and a test agent that
// pairs, links and is revoked through a loopback relay.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "central_process.hpp"
#include "crypto/encoding.hpp"
#include "left_running.hpp"
#include "dispatch/wire/actions.hpp"
#include "store/sqlite.hpp"
#include "wait.hpp"

namespace zn::dispatch {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using zn::test::CentralProcess;
using zn::test::LoopRelay;
using zn::test::TestAgent;

// Gives an empty string when the start-up line isn't in the log; the check for 19 characters in
// the first test catches that.
std::string fingerprint_in(const std::string& err) {
  std::smatch m;
  static const std::regex re("serving agents as ([0-9A-F-]{19}) on udp \\[");
  return std::regex_search(err, m, re) ? m[1].str() : "";
}

// Starts four centrals on one state folder: two at the same time to test the lock, a third to show
// that the key is kept, and a fourth on a damaged key.
TEST(CentralE2e, LockKeyAndRestart) {
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  std::string root = dir.path.string();
  std::string key_fp;
  {
    CentralProcess first(root, relay.url);
    ASSERT_TRUE(first.wait_serving()) << first.err();
    key_fp = fingerprint_in(first.err());
    ASSERT_EQ(key_fp.size(), 19u);
    // The second starts only after the first has logged that it serves, so it is certain which of
    // them holds the lock.
    CentralProcess second(root, relay.url);
    second.close_input();
    // The id is 0 because this line answers no request. The central that lost the lock says so on
    // standard output, logs nothing and still ends with status 0.
    EXPECT_EQ(second.line(), R"({"id":0,"ok":false,"error":"another central holds dispatch.lock"})");
    EXPECT_EQ(second.line(2s), "");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.err(), "");
    // The first still answers; closing its input ends it with status 0.
    EXPECT_EQ(first.ask(R"({"id":7,"op":"list"})")["id"], 7);
    first.close_input();
    EXPECT_EQ(first.wait(), 0);
  }
  auto key = dir.path / "state" / "dispatch.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  {
    CentralProcess again(root, relay.url);
    ASSERT_TRUE(again.wait_serving());
    // An equal fingerprint means the key was read from the file, not made anew.
    EXPECT_EQ(fingerprint_in(again.err()), key_fp);
    again.close_input();
    EXPECT_EQ(again.wait(), 0);
  }
  // One byte short of the 32 a key has. The central must stop with status 1 and name the file
  // rather than replace the key, which would give it a new identity.
  std::filesystem::resize_file(key, 31);
  CentralProcess corrupt(root, relay.url);
  corrupt.close_input();
  EXPECT_EQ(corrupt.wait(), 1);
  EXPECT_NE(corrupt.err().find(key.string() + " is corrupt"), std::string::npos) << corrupt.err();
}

TEST(CentralE2e, RequestLinesInOrderAndTheEnds) {
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  CentralProcess c(dir.path.string(), relay.url);
  // Several lines at once, a CR-LF line, a blank line and a last line without its newline.
  c.send("{\"id\":1,\"op\":\"alerts\"}\n\n{\"id\":5}\r\n{\"id\":\"9\",\"op\":\"list\"}\n{\"id\":3,\"op\":7}");
  EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":{"alerts":[]}})");
  // The blank line counts as a request with nothing in it, and as no id could be read the reply
  // carries 0.
  EXPECT_EQ(c.line(), R"({"id":0,"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 0"})");
  // Column 8 is the length of {"id":5}, so the carriage return was removed before parsing. The id
  // had been read by then and is returned.
  EXPECT_EQ(c.line(), R"({"id":5,"ok":false,"error":"bad request: missing field `op` at line 1 column 8"})");
  // The id is a string here, so it can't be used in the reply, which carries 0. The error sits at
  // column 9, where the value "9" ends.
  EXPECT_EQ(c.line(), R"({"id":0,"ok":false,"error":"bad request: invalid type: string \"9\", expected u64 at line 1 column 9"})");
  c.close_input();
  // The last line had no newline, so it is complete only once the input ends; its reply must still
  // come before the exit. The number 7 as `op` is answered just as "alerts" is.
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":{"alerts":[]}})");
  EXPECT_EQ(c.line(2s), "");
  EXPECT_EQ(c.wait(), 0);
  // A line that is not UTF-8 ends the central without a reply.
  CentralProcess d(dir.path.string(), relay.url);
  d.send("{\"id\":1,\"op\":\"list\",\"x\":\"\xff\"}\n{\"id\":2,\"op\":\"alerts\"}\n");
  // The second line is valid and was sent in the same write, yet it gets no answer either: the
  // central stops at the first line that isn't UTF-8.
  EXPECT_EQ(d.line(), "");
  EXPECT_EQ(d.wait(), 0);
}

TEST(CentralE2e, OrderOpsAndRevokeOnSeededAgents) {
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  // Fresh public keys serve as agent ids. No agent runs in this test, so what it sees is the
  // central's own handling of its rows.
  auto a = quic::SecretKey::generate().public_key().hex();
  auto b = quic::SecretKey::generate().public_key().hex();
  {
    std::filesystem::create_directories(dir.path / "state");
    CentralProcess init(dir.path.string(), relay.url);  // creates the database
    init.close_input();
    ASSERT_EQ(init.wait(), 0);
    // The rows go in while no central runs, and the block closes this connection before the next
    // central opens the database.
    auto db = store::Connection::open((dir.path / "state" / "dispatch.db").string());
    db.exec("INSERT INTO agents (id, name, os, version, state, paired_at) VALUES ('" + a + "', 'A', 'macos', '1', 'active', 1), ('" +
            b + "', 'B', 'macos', '1', 'revoked', 2)");
  }
  CentralProcess c(dir.path.string(), relay.url);
  auto order = c.result(R"({"id":1,"op":"order","agent":")" + a + R"(","action":"system.summary"})");
  // Agent A never connects here, so `sent` doesn't mean that the agent has the order.
  EXPECT_EQ(order["state"], "sent");
  EXPECT_EQ(c.ask(R"({"id":2,"op":"order","agent":")" + b + R"(","action":"system.summary"})")["error"],
            "refused: that agent was revoked");
  EXPECT_EQ(c.ask(R"({"id":3,"op":"settle","order":")" + order["id"].get<std::string>() + R"(","to":"closed"})")["error"],
            "a sent order can't become closed");
  auto list = c.result(R"({"id":4,"op":"list"})");
  EXPECT_EQ(list["agents"].size(), 2u);
  EXPECT_EQ(list["orders"].size(), 1u);
  EXPECT_EQ(c.ask(R"({"id":5,"op":"revoke","agent":")" + a + "\"}").dump(), R"({"id":5,"ok":true,"result":null})");
  list = c.result(R"({"id":6,"op":"list"})");
  // Revoking an agent also closes its open orders, so the order above ends as cancelled with a
  // note that gives the reason.
  EXPECT_EQ(list["orders"][0]["state"], "cancelled");
  EXPECT_EQ(list["orders"][0]["note"], "끊김");
  EXPECT_EQ(list["agents"][1]["state"], "revoked");
  c.close_input();
  EXPECT_EQ(c.wait(), 0);
  EXPECT_NE(c.err().find("dispatch: revoked " + a.substr(0, 10)), std::string::npos);
}

// The agent here lives in the test and sends and reads single protocol frames, so their order and
// content can be checked one by one, which the real program's output wouldn't show.
TEST(CentralE2e, TestAgentPairsLinksAndIsRevokedThroughTheRelay) {
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  CentralProcess c(dir.path.string(), relay.url);
  auto listed = c.result(R"({"id":1,"op":"list"})");
  auto central_id = *quic::EndpointId::from_hex(listed["central"]["id"].get<std::string>());
  std::string central_fp = listed["central"]["fingerprint"];
  // The address holds the id alone, with neither a relay nor a direct address, so the dial has to
  // look up the rest.
  quic::EndpointAddr central{central_id, {}, {}};

  // A plain-http relay is not named in codes: the agent finds the central through the address relay.
  auto code = c.result(R"({"id":2,"op":"pair_code"})");
  std::string text = code["code"];
  // Four characters of prefix and 77 of base32: 48 bytes are 384 bits, and at five bits a
  // character that takes 77.
  ASSERT_EQ(text.size(), 81u);
  std::string upper = text.substr(4);
  // The code is turned to upper case for the decoder. The cast to unsigned char is needed because
  // toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto payload = crypto::unbase32(upper);
  ASSERT_TRUE(payload);
  // The secret is the 16 bytes after the first 32, so the 48 bytes are used up. The agent sends it
  // as 32 hex digits.
  std::string secret = crypto::hex(std::span<const uint8_t>(payload->data() + 32, 16));

  TestAgent agent({relay.relay_url()}, relay.relay_url());
  auto pairing = agent.dial(central);
  agent.send(pairing, wire::Up{wire::Up::Pair{1, secret, "front desk", "macos", "0.12.11"}});
  Json pending;
  // The result of the polling is not looked at: after a timeout `pending` is still empty and the
  // size check below fails.
  zn::test::eventually([&] { return !(pending = c.result(R"({"id":3,"op":"list"})")["pending"]).empty(); });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["name"], "front desk");
  EXPECT_EQ(c.ask(R"({"id":4,"op":"answer","agent":")" + agent.id().hex() + R"(","allow":true})").dump(),
            R"({"id":4,"ok":true,"result":null})");
  EXPECT_EQ(agent.read(pairing), (wire::Down{wire::Down::Paired{central_fp}}));
  // The connection is closed on the agent's own pool. It is passed as a parameter, not captured,
  // so the coroutine keeps it in its own frame.
  agent.pool().run([](quic::Connection x) -> asio::awaitable<void> {
    x.close(0, "done");
    co_return;
  }(pairing.conn));
  // A second test agent has its own key but uses the same secret. The code was used up by the
  // first pairing, so it is refused although the secret is right.
  TestAgent stranger({relay.relay_url()}, relay.relay_url());
  auto reuse = stranger.dial(central);
  stranger.send(reuse, wire::Up{wire::Up::Pair{1, secret, "x", "macos", "1"}});
  EXPECT_EQ(stranger.read(reuse), (wire::Down{wire::Down::Refused{"used_code"}}));

  // Two orders wait for the agent; the link gets them oldest first after the welcome.
  std::string hex = agent.id().hex();
  auto o1 = c.result(R"({"id":5,"op":"order","agent":")" + hex + R"(","action":"system.summary"})");
  auto o2 = c.result(R"({"id":6,"op":"order","agent":")" + hex + R"(","action":"processes.top"})");
  auto link = agent.dial(central);
  agent.send(link, wire::Up{wire::Up::Hello{1, "0.12.11", "macos"}});
  EXPECT_EQ(agent.read(link), (wire::Down{wire::Down::Welcome{1}}));
  EXPECT_EQ(std::get<wire::Down::Order>(agent.read(link).kind).id, o1["id"].get<std::string>());
  EXPECT_EQ(std::get<wire::Down::Order>(agent.read(link).kind).id, o2["id"].get<std::string>());

  wire::Status st;
  st.actions = wire::action_names();
  // The second name is there to be dropped: the central keeps `gw` and leaves out the one with a
  // space, as the check on the row below shows.
  st.choices.hosts = {"gw", "bad name"};
  agent.send(link, wire::Up{wire::Up::Beat{st}});
  agent.send(link, wire::Up{wire::Up::Ack{o1["id"]}});
  // Only the first order is acknowledged and reported. The second stays open on purpose, for the
  // newer link and the revocation below.
  agent.send(link, wire::Up{wire::Up::Report{o1["id"], true, Json{{"hostname", "pc"}}, std::nullopt}});
  Json agent_row, orders;
  zn::test::eventually([&] {
    auto l = c.result(R"({"id":7,"op":"list"})");
    agent_row = l["agents"][0];
    orders = l["orders"];
    // The beat and the report arrive on their own time, so both are awaited. The list has the
    // newest order first, which puts the first order at index 1.
    return !agent_row["status"].is_null() && orders[1]["state"] == "reported";
  });
  EXPECT_EQ(agent_row["online"], true);
  EXPECT_EQ(agent_row["status"]["choices"]["hosts"], Json::array({"gw"}));
  EXPECT_EQ(orders[1]["state"], "reported");
  EXPECT_EQ(orders[1]["result"], (Json{{"hostname", "pc"}}));

  // A newer link replaces this one.
  auto newer = agent.dial(central);
  agent.send(newer, wire::Up{wire::Up::Hello{1, "0.12.11", "macos"}});
  EXPECT_EQ(agent.read(newer), (wire::Down{wire::Down::Welcome{1}}));
  // The second order was delivered on the old link but never acknowledged, so the new link gets it
  // again. The first is already reported and doesn't come back.
  EXPECT_EQ(std::get<wire::Down::Order>(agent.read(newer).kind).id, o2["id"].get<std::string>());
  auto replaced = agent.closed(link);
  EXPECT_EQ(replaced.code, 4090u);
  EXPECT_EQ(replaced.reason, "replaced");

  // Revoked: the frame, the close, the open order cancelled, and no "disconnected" after it.
  EXPECT_EQ(c.ask(R"({"id":8,"op":"revoke","agent":")" + hex + "\"}")["ok"], true);
  // The frame has to be readable before the close arrives, so that an agent learns it was revoked
  // and didn't just lose its link.
  EXPECT_EQ(agent.read(newer), (wire::Down{wire::Down::Revoked{}}));
  auto revoked = agent.closed(newer);
  EXPECT_EQ(revoked.code, 4031u);
  EXPECT_EQ(revoked.reason, "revoked");
  auto l = c.result(R"({"id":9,"op":"list"})");
  // Index 0 is the newest order, the second one, which was still open when the agent was revoked.
  EXPECT_EQ(l["orders"][0]["state"], "cancelled");
  EXPECT_EQ(l["orders"][0]["note"], "끊김");
  EXPECT_EQ(l["agents"][0]["online"], false);
  c.close_input();
  EXPECT_EQ(c.wait(), 0);
  auto db = store::Connection::open((dir.path / "state" / "dispatch.db").string());
  auto q = db.prepare("SELECT group_concat(kind, ' ') FROM audit WHERE agent = ?1");
  q.bind(1, hex);
  ASSERT_TRUE(q.step());
  // There is one `connected` for each of the two links and nothing for the end of the replaced
  // one. The single `report` belongs to the first order.
  EXPECT_EQ(q.text(0), "pair.asked paired order.made order.made connected report connected revoked");
}

}  // namespace
}  // namespace zn::dispatch
