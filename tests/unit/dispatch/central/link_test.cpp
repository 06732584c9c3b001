/*
 * Drives a real central over loopback with test agents that dial in, send frames and read the
 * replies, while the test plays the operator through JSON request lines. An agent's first frame
 * decides its path: a hello leads to a link that carries orders down and beats, acks and reports
 * up, and a pair request waits for an answer. What happened is then read from three places: the
 * frames and close code the agent sees, the orders and agents tables, and the audit and log lines.
 * The central works on its own threads, so results without a reply are polled for, and time limits
 * run out only when a test passes them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "central_fixture.hpp"
#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dispatch/wire/text.hpp"

namespace zn::dispatch::central::testing {
namespace {

using namespace std::chrono_literals;
using zn::test::AgentConn;
using zn::test::TestAgent;

// Version 1 is the one the central welcomes; the greeting test passes 2 to be refused.
wire::Up hello(uint32_t v = 1) { return wire::Up{wire::Up::Hello{v, "0.12.11", "macos"}}; }

// A refusal arrives twice: as a frame, then as the reason of the close. The frame has to be read
// first, and both must carry the same text.
void expect_refused(TestAgent& agent, AgentConn& c, const std::string& reason, uint64_t code) {
  EXPECT_EQ(agent.read(c), (wire::Down{wire::Down::Refused{reason}}));
  auto info = agent.closed(c);
  EXPECT_EQ(info.code, code);
  EXPECT_EQ(info.reason, reason);
}

// The secret of a fresh code, as an agent sends it.
std::string new_secret(Central& c) {
  // The code's first four characters are a prefix and are cut off before decoding. The secret is
  // the 16 bytes at offset 32 of the payload, sent as 32 hex digits.
  std::string code = c.result(R"({"id":1,"op":"pair_code"})")["code"];
  std::string upper = code.substr(4);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto payload = crypto::unbase32(upper);
  return crypto::hex(std::span<const uint8_t>(payload->data() + 32, 16));
}

TEST(Link, SilentLinkIsClosedIdleAndDisconnected) {
  Central c;
  TestAgent agent;
  c.seed_agent(agent.id().bytes);
  auto conn = agent.dial(c.addr());
  agent.send(conn, hello());
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Welcome{1}}));
  // The idle wait ends here at once, so the test needs no real silence.
  c.pass_limit(kIdleLimit);
  auto info = agent.closed(conn);
  EXPECT_EQ(info.code, wire::kCloseIdle);
  EXPECT_EQ(info.reason, "idle");
  // The agent can see the close before the central has written its audit row. The result of the
  // poll is ignored on purpose: after a timeout the comparison below fails and shows the rows that
  // are there.
  zn::test::eventually([&] { return c.audit_kinds().size() >= 2; });
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"connected", "disconnected"}));
  EXPECT_EQ(c.scalar("SELECT detail FROM audit WHERE kind = 'disconnected'"), R"({"link":1})");
}

TEST(Link, WelcomeOpenOrdersBeatsAcksAndReports) {
  Central c;
  TestAgent agent;
  auto key = agent.id().bytes;
  std::string hex = key_hex(key);
  c.seed_agent(key);
  // B is inserted first, but A was created earlier and must be sent first. B was already received
  // and is sent again, with its broken args as an empty object. C is finished and must not be
  // sent.
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES "
         "('B','" + hex + "','printers.list','{bad','received',2,2,9999999999999), ('A','" + hex +
         "','system.summary','{}','sent',1,1,9999999999999), ('C','" + hex + "','x','{}','reported',0,0,0)");
  auto conn = agent.dial(c.addr());
  agent.send(conn, hello());
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Welcome{1}}));
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Order{"A", "system.summary", Json::object()}}));
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Order{"B", "printers.list", Json::object()}}));

  // A beat: its status cleaned and stored.
  wire::Status st;
  // Each part of this status breaks one limit: a name of 40 characters is cut to 32, at least 70
  // actions are cut to 64, two malformed hosts are dropped and only "gw" stays, and an error text
  // of 400 characters is cut to 300 plus an ellipsis.
  st.actions.push_back(std::string(40, 'a'));
  for (const auto& name : wire::action_names()) st.actions.push_back(name);
  while (st.actions.size() < 70) st.actions.push_back("x");
  st.choices.hosts = {"gw", "-bad", "has space"};
  st.choices.apps = {"x"};
  st.allow_error = std::string(400, 'e');
  agent.send(conn, wire::Up{wire::Up::Beat{st}});
  // An order made while linked goes down the link.
  zn::test::eventually([&] { return c.scalar("SELECT status FROM agents") != "<null>"; });
  auto stored = wire::parse_status(c.scalar("SELECT status FROM agents"));
  EXPECT_EQ(stored.actions.size(), 64u);
  EXPECT_EQ(stored.actions[0], std::string(32, 'a'));
  EXPECT_EQ(stored.choices.hosts, (std::vector<std::string>{"gw"}));
  EXPECT_EQ(*stored.allow_error, std::string(300, 'e') + "\u2026");
  auto list = c.result(R"({"id":1,"op":"list"})");
  EXPECT_EQ(list["agents"][0]["online"], true);
  EXPECT_EQ(list["agents"][0]["os"], "macos");
  // The targets used here, app "x" and host "gw", are the ones that the stored status offers, so
  // the beat has to be in the database before these orders are made.
  auto row = c.result(R"({"id":1,"op":"order","agent":")" + hex + R"(","action":"app.logs","args":{"app":"x","lines":3}})");
  EXPECT_EQ(c.error(R"({"id":1,"op":"order","agent":")" + hex + R"(","action":"network.check","args":{"host":"gw"}})"), "ok");
  // Orders go down in the order they were made, so the first frame must be the app.logs one. The
  // second is read only to clear it from the stream.
  auto d = agent.read(conn);
  EXPECT_EQ(std::get<wire::Down::Order>(d.kind).id, row["id"].get<std::string>());
  agent.read(conn);

  // Acks move only this agent's "sent" orders; reports only open ones, once.
  agent.send(conn, wire::Up{wire::Up::Ack{"A"}});
  agent.send(conn, wire::Up{wire::Up::Ack{"C"}});
  // A report that claims success but brings no result ends the order as failed with no_result.
  agent.send(conn, wire::Up{wire::Up::Report{"B", true, std::nullopt, std::nullopt}});
  agent.send(conn, wire::Up{wire::Up::Report{"A", true, Json{{"ok", 1}}, std::nullopt}});
  // A was closed by the report just before, so this one must change nothing and is audited as
  // report.dropped.
  agent.send(conn, wire::Up{wire::Up::Report{"A", false, std::nullopt, "late"}});
  std::string big(1'500, 'x');
  agent.send(conn, wire::Up{wire::Up::Report{row["id"], false, std::nullopt, big}});
  // The pattern also matches report.dropped, so four rows mean that all four reports have been
  // handled. Frames on a link are handled in order, so the acks are done by then too.
  zn::test::eventually([&] { return c.scalar("SELECT count(*) || '' FROM audit WHERE kind LIKE 'report%'") == "4"; });
  EXPECT_EQ(c.scalar("SELECT state || ' ' || result FROM orders WHERE id = 'A'"), R"(reported {"ok":1})");
  EXPECT_EQ(c.scalar("SELECT state || ' ' || error FROM orders WHERE id = 'B'"), "failed no_result");
  EXPECT_EQ(c.scalar("SELECT state FROM orders WHERE id = 'C'"), "reported");
  // The error text of 1,500 characters is stored cut to 1,000.
  EXPECT_EQ(c.scalar("SELECT length(error) || '' FROM orders WHERE id = '" + row["id"].get<std::string>() + "'"), "1000");
  // The beat and both acks leave no audit row.
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"connected", "order.made", "order.made", "report", "report",
                                                       "report.dropped", "report"}));
}

TEST(Link, ResultSizeLimit) {
  Central c;
  TestAgent agent;
  auto key = agent.id().bytes;
  std::string hex = key_hex(key);
  c.seed_agent(key);
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES "
         "('A','" + hex + "','x','{}','sent',1,1,9999999999999), ('B','" + hex + "','x','{}','sent',2,2,9999999999999)");
  auto conn = agent.dial(c.addr());
  agent.send(conn, hello());
  // Clears the welcome and the two open orders.
  for (int i = 0; i < 3; ++i) agent.read(conn);
  agent.send(conn, wire::Up{wire::Up::Report{"A", true, Json(std::string(65'534, 'x')), std::nullopt}});  // 65,536 bytes
  // The limit counts the JSON text with its two quotes: 65,534 + 2 = 65,536 bytes still fits, and
  // this one at 65,537 fails the order without storing the result.
  agent.send(conn, wire::Up{wire::Up::Report{"B", true, Json(std::string(65'535, 'x')), std::nullopt}});
  zn::test::eventually([&] { return c.scalar("SELECT count(*) || '' FROM orders WHERE state != 'sent'") == "2"; });
  EXPECT_EQ(c.scalar("SELECT state FROM orders WHERE id = 'A'"), "reported");
  EXPECT_EQ(c.scalar("SELECT state || ' ' || error FROM orders WHERE id = 'B'"), "failed result_too_large");
}

TEST(Link, NewerLinkReplacesTheOlder) {
  Central c;
  TestAgent agent;
  c.seed_agent(agent.id().bytes);
  auto first = agent.dial(c.addr());
  agent.send(first, hello());
  agent.read(first);
  auto second = agent.dial(c.addr());
  agent.send(second, hello());
  // The newer link is welcomed while the older one is still open; the older is closed because of
  // it, not the other way round.
  EXPECT_EQ(agent.read(second), (wire::Down{wire::Down::Welcome{1}}));
  auto info = agent.closed(first);
  EXPECT_EQ(info.code, wire::kCloseReplaced);
  EXPECT_EQ(info.reason, "replaced");
  zn::test::eventually([&] { return c.audit_kinds().size() >= 2; });
  // A replaced link leaves no "disconnected" row, since the agent itself is still connected. The
  // link numbers 1 and 2 tell the two apart.
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"connected", "connected"}));
  EXPECT_EQ(c.scalar("SELECT group_concat(detail, ' ') FROM audit"), R"({"link":1} {"link":2})");
}

TEST(Link, RevokeSendsRevokedClosesAndDropsLateFrames) {
  Central c;
  TestAgent agent;
  auto key = agent.id().bytes;
  std::string hex = key_hex(key);
  c.seed_agent(key);
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES ('A','" + hex +
         "','system.summary','{}','received',1,1,9999999999999)");
  auto conn = agent.dial(c.addr());
  agent.send(conn, hello());
  // Clears the welcome and order A, so that the next frame read is the revoked one.
  agent.read(conn);
  agent.read(conn);
  EXPECT_EQ(c.error(R"({"id":1,"op":"revoke","agent":")" + hex + "\"}"), "ok");
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Revoked{}}));
  agent.send(conn, wire::Up{wire::Up::Beat{wire::Status{}}});
  // The revoke has already cancelled A, so this report must not turn it into a reported order.
  agent.send(conn, wire::Up{wire::Up::Report{"A", true, Json(1), std::nullopt}});
  // The link stays open for its grace until the late report has been read and dropped.
  zn::test::eventually([&] { return c.audit_kinds().size() >= 3; });
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"connected", "revoked", "late.dropped"}));
  // The grace ends only with this call, so the close can't overtake the late frames.
  c.pass_limit(kRevokeGrace);
  auto info = agent.closed(conn);
  EXPECT_EQ(info.code, wire::kCloseRevoked);
  EXPECT_EQ(info.reason, "revoked");
  // A had been received, so its note says it may have been running.
  EXPECT_EQ(c.scalar("SELECT state || ' ' || note FROM orders"), "cancelled 끊김 — 실행 중이었을 수 있음");
  // A revoked agent's hello is refused from then on.
  auto again = agent.dial(c.addr());
  agent.send(again, hello());
  expect_refused(agent, again, "revoked", wire::kCloseRevoked);
}

TEST(Greeting, RefusesBadFirstFrames) {
  Central c;
  TestAgent agent;
  struct Case {
    wire::Up first;
    std::string reason;
    uint64_t code;
  };
  // The version is checked before anything else: this agent is not known and the secrets match no
  // code, yet version 2 is answered with "version". A secret must be 32 lower-case hex digits.
  // Wrong length, upper case and a well-formed secret that no code has all get the same answer.
  const Case cases[] = {
      {wire::Up{wire::Up::Beat{wire::Status{}}}, "expected pair or hello", wire::kCloseRefused},
      {hello(2), "version", wire::kCloseVersion},
      {wire::Up{wire::Up::Pair{2, std::string(32, 'a'), "n", "o", "v"}}, "version", wire::kCloseVersion},
      {hello(), "unknown", wire::kCloseRefused},
      {wire::Up{wire::Up::Pair{1, std::string(31, 'a'), "n", "o", "v"}}, "unknown_code", wire::kCloseRefused},
      {wire::Up{wire::Up::Pair{1, std::string(33, 'a'), "n", "o", "v"}}, "unknown_code", wire::kCloseRefused},
      {wire::Up{wire::Up::Pair{1, std::string(32, 'A'), "n", "o", "v"}}, "unknown_code", wire::kCloseRefused},
      {wire::Up{wire::Up::Pair{1, std::string(32, 'a'), "n", "o", "v"}}, "unknown_code", wire::kCloseRefused},
  };
  for (const auto& cs : cases) {
    // Each case needs a new connection because the refusal closes the old one.
    auto conn = agent.dial(c.addr());
    agent.send(conn, cs.first);
    expect_refused(agent, conn, cs.reason, cs.code);
  }
  // Only the code refusals are audited (throttled: one row for this agent).
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"pair.refused"}));
}

TEST(Greeting, OversizedFirstFrameEndsTheGreetingWithALogLine) {
  Central c;
  TestAgent agent;
  auto conn = agent.dial(c.addr());
  // 4,194,305 is 4 MiB plus one byte. Only the length is sent, so the central has to refuse on the
  // length alone, without waiting for a body.
  auto len = net::encode_frame_length(4'194'305);
  agent.pool().run(conn.bi.send.write_all(std::span<const uint8_t>(len)));
  agent.closed(conn);
  // The log is read without polling: the line has to be written before the agent can see the
  // close.
  std::lock_guard lock(c.log_mu);
  ASSERT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.logs[0], "dispatch: " + agent.id().short_id() + ": frame of 4194305 bytes is too large");
}

// Two silent peers at once: one never opens a stream (a stream the peer has not written to is not
// seen), one sends half a frame length and stops. Each is dropped after its 10 s with a log line,
// and nothing is audited.
TEST(Greeting, SilentPeersAreDroppedAtTheLimit) {
  Central c;
  TestAgent quiet, stalled;
  auto none = quiet.dial(c.addr());
  auto half = stalled.dial(c.addr());
  const uint8_t two[] = {0, 0};
  stalled.pool().run(half.bi.send.write_all(std::span<const uint8_t>(two)));
  // Three waits: one for each peer's stream, then the stalled one's first frame.
  ASSERT_TRUE(zn::test::eventually([&] { return c.waits_begun(kGreetingLimit) == 3; }));
  // Passing the limit before the third wait has begun could catch the stalled peer while it still
  // waits for its stream, and it would then log the other message.
  c.pass_limit(kGreetingLimit);
  auto a = quiet.closed(none);
  auto b = stalled.closed(half);
  EXPECT_EQ(a.code, 0u);
  EXPECT_EQ(b.code, 0u);
  zn::test::eventually([&] {
    std::lock_guard lock(c.log_mu);
    return c.logs.size() >= 2;
  });
  std::lock_guard lock(c.log_mu);
  std::vector<std::string> logs = c.logs;
  // The two peers can be dropped in either order, so both lists are sorted before they are
  // compared.
  std::sort(logs.begin(), logs.end());
  std::vector<std::string> want = {"dispatch: " + quiet.id().short_id() + ": no stream within 10 s",
                                   "dispatch: " + stalled.id().short_id() + ": no first frame within 10 s"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(logs, want);
  EXPECT_TRUE(c.audit_kinds().empty());
}

TEST(Pairing, AllowedOnceThenTheCodeIsUsed) {
  Central c;
  TestAgent agent;
  std::string secret = new_secret(c);
  auto conn = agent.dial(c.addr());
  // The name holds only spaces and a text direction mark, so nothing is left after cleaning and a
  // default name takes its place. The empty os becomes "?".
  agent.send(conn, wire::Up{wire::Up::Pair{1, secret, " \u202E ", "", "0.12.11"}});
  Json pending;
  // The assignment inside the condition keeps the last list read, so the checks below look at the
  // same reply that ended the wait.
  zn::test::eventually([&] { return !(pending = c.result(R"({"id":1,"op":"list"})")["pending"]).empty(); });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0]["id"], agent.id().hex());
  EXPECT_EQ(pending[0]["name"], "에이전트");
  EXPECT_EQ(pending[0]["os"], "?");
  EXPECT_EQ(c.error(R"({"id":1,"op":"answer","agent":")" + agent.id().hex() + R"(","allow":true})"), "ok");
  // The paired frame carries the fingerprint of the central's own key, which the agent can compare
  // with the one it expects.
  EXPECT_EQ(agent.read(conn), (wire::Down{wire::Down::Paired{wire::fingerprint(c.s->own_key())}}));
  // The lambda captures nothing and takes the connection as a parameter, so the coroutine holds
  // its own copy after the lambda object is gone.
  agent.pool().run([](quic::Connection x) -> asio::awaitable<void> {
    x.close(0, "done");
    co_return;
  }(conn.conn));
  // No polling here: the agent must be stored before the paired frame is sent.
  EXPECT_EQ(c.scalar("SELECT name || ' ' || os || ' ' || version || ' ' || state FROM agents"), "에이전트 ? 0.12.11 active");
  EXPECT_EQ(c.result(R"({"id":1,"op":"list"})")["pending"], Json::array());

  // The same code again, from another PC: used. From the paired PC: already paired.
  TestAgent other;
  auto second = other.dial(c.addr());
  other.send(second, wire::Up{wire::Up::Pair{1, secret, "n", "o", "v"}});
  expect_refused(other, second, "used_code", wire::kCloseRefused);
  auto third = agent.dial(c.addr());
  // The code is fresh, so the only ground for refusing it is that this agent is already paired.
  agent.send(third, wire::Up{wire::Up::Pair{1, new_secret(c), "n", "o", "v"}});
  expect_refused(agent, third, "already_paired", wire::kCloseRefused);
}

TEST(Pairing, DeniedAndLeftAreDeniedAndTheCodeStaysUsed) {
  Central c;
  TestAgent agent;
  std::string secret = new_secret(c);
  auto conn = agent.dial(c.addr());
  agent.send(conn, wire::Up{wire::Up::Pair{1, secret, "pc", "macos", "1"}});
  zn::test::eventually([&] { return !c.result(R"({"id":1,"op":"list"})")["pending"].empty(); });
  EXPECT_EQ(c.error(R"({"id":1,"op":"answer","agent":")" + agent.id().hex() + R"(","allow":false})"), "ok");
  expect_refused(agent, conn, "denied", wire::kCloseRefused);
  // The first answer took the request out of the waiting list, so a second one finds nothing to
  // answer.
  EXPECT_EQ(c.error(R"({"id":1,"op":"answer","agent":")" + agent.id().hex() + R"(","allow":false})"),
            "no pairing waits for that agent");

  // An agent that leaves before an answer: denied, and its code is spent.
  std::string s2 = new_secret(c);
  // A denial does not bar the agent: with a new code its request waits for an answer like the
  // first one.
  auto left = agent.dial(c.addr());
  agent.send(left, wire::Up{wire::Up::Pair{1, s2, "pc", "macos", "1"}});
  zn::test::eventually([&] { return !c.result(R"({"id":1,"op":"list"})")["pending"].empty(); });
  agent.pool().run([](quic::Connection x) -> asio::awaitable<void> {
    x.close(0, "bye");
    co_return;
  }(left.conn));
  // Each attempt adds three rows: code.made, pair.asked and pair.denied. The sixth shows that the
  // central has noticed the agent leaving, which must come before the same code is tried again.
  zn::test::eventually([&] { return c.audit_kinds().size() >= 6; });
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"code.made", "pair.asked", "pair.denied", "code.made",
                                                       "pair.asked", "pair.denied"}));
  auto again = agent.dial(c.addr());
  agent.send(again, wire::Up{wire::Up::Pair{1, s2, "pc", "macos", "1"}});
  expect_refused(agent, again, "used_code", wire::kCloseRefused);
}

}  // namespace
}  // namespace zn::dispatch::central::testing

namespace zn::dispatch::central::testing {
namespace {

TEST(Greeting, DatabaseErrorOnHelloIsLoggedNotRefusedAsUnknown) {
  Central c;
  TestAgent agent;
  // With the table renamed, looking up the agent fails with an SQL error instead of finding no
  // row. The two must stay apart, or a database fault would tell a paired agent that it is
  // unknown.
  c.exec("ALTER TABLE agents RENAME TO agents_gone");
  auto conn = agent.dial(c.addr());
  agent.send(conn, wire::Up{wire::Up::Hello{1, "0.12.11", "macos"}});
  EXPECT_THROW(agent.read(conn), Error);  // no "refused" frame: the stream just ends
  agent.closed(conn);
  std::lock_guard lock(c.log_mu);
  ASSERT_EQ(c.logs.size(), 1u);
  // rfind from position 0 tests for a prefix, so the database may add more text after the message.
  EXPECT_EQ(c.logs[0].rfind("dispatch: " + agent.id().short_id() + ": no such table: agents", 0), 0u) << c.logs[0];
}

}  // namespace
}  // namespace zn::dispatch::central::testing

namespace zn::dispatch::central::testing {
namespace {

// The request loop's ops, agent links on the endpoint's threads and the expiry pass all at once: each
// agent takes its orders, acks and reports them while the ops and a second lister run. Built for the
// ThreadSanitizer tree; it checks that every order ends reported exactly once.
TEST(Link, OpsAndLinksAtOnce) {
  Central c;
  constexpr int kAgents = 3, kOrders = 15;
  std::vector<std::unique_ptr<TestAgent>> agents;
  std::vector<AgentConn> conns;
  // All links are up and both vectors are full before a worker starts. The workers hold references
  // into them, so growing them later would not be safe.
  for (int i = 0; i < kAgents; ++i) {
    agents.push_back(std::make_unique<TestAgent>());
    c.seed_agent(agents.back()->id().bytes);
    conns.push_back(agents.back()->dial(c.addr()));
    agents.back()->send(conns.back(), wire::Up{wire::Up::Hello{1, "0.12.11", "macos"}});
    EXPECT_EQ(agents.back()->read(conns.back()), (wire::Down{wire::Down::Welcome{1}}));
  }
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kAgents; ++i) {
    workers.emplace_back([&, i] {
      try {
        wire::Status st;
        st.actions = wire::action_names();
        for (int got = 0; got < kOrders;) {
          // A beat goes up before each read, so status writes keep mixing with the orders going
          // down. Only orders count towards the 15.
          agents[i]->send(conns[i], wire::Up{wire::Up::Beat{st}});
          auto d = agents[i]->read(conns[i], std::chrono::seconds(20));
          auto* o = std::get_if<wire::Down::Order>(&d.kind);
          if (!o) continue;
          ++got;
          agents[i]->send(conns[i], wire::Up{wire::Up::Ack{o->id}});
          agents[i]->send(conns[i], wire::Up{wire::Up::Report{o->id, true, Json{{"n", got}}, std::nullopt}});
        }
      } catch (const std::exception&) {
        // An exception that leaves a thread's function ends the whole program, so a failed read is
        // counted here and checked after the join.
        ++failures;
      }
    });
  }
  std::atomic<bool> done{false};
  std::thread lister([&] {
    while (!done) {
      c.call(R"({"id":1,"op":"list"})");
      c.call(R"({"id":2,"op":"alerts"})");
    }
  });
  for (int n = 0; n < kOrders; ++n) {
    for (int i = 0; i < kAgents; ++i)
      EXPECT_EQ(c.error(R"({"id":3,"op":"order","agent":")" + agents[i]->id().hex() + R"(","action":"system.summary"})"),
                "ok");
    // The fixture's clock stands still, so the pass competes for the database but must not expire
    // any of the new orders.
    expire_pass(*c.s);
    c.call(R"({"id":4,"op":"pair_code"})");
  }
  // The workers are joined first, so the lister keeps reading until the last order has been taken.
  for (auto& w : workers) w.join();
  done = true;
  lister.join();
  EXPECT_EQ(failures, 0);
  // A report gets no reply, so the last ones can still be on their way when the workers end.
  zn::test::eventually([&] {
    return c.scalar("SELECT count(*) || '' FROM orders WHERE state = 'reported'") == std::to_string(kAgents * kOrders);
  });
  EXPECT_EQ(c.scalar("SELECT count(*) || '' FROM orders WHERE state = 'reported'"), std::to_string(kAgents * kOrders));
  // 3 agents with 15 orders each give 45 report rows. A report handled twice or dropped would show
  // here as a different count or kind.
  EXPECT_EQ(c.scalar("SELECT count(*) || '' FROM audit WHERE kind = 'report'"), std::to_string(kAgents * kOrders));
  // A revoke while the link is busy ends it the usual way.
  EXPECT_EQ(c.error(R"({"id":5,"op":"revoke","agent":")" + agents[0]->id().hex() + "\"}"), "ok");
  // Ends the grace after the revoke. Frames still unread on the agent's side don't matter, because
  // only the close code is checked.
  c.pass_limit(kRevokeGrace);
  EXPECT_EQ(agents[0]->closed(conns[0]).code, wire::kCloseRevoked);
}

}  // namespace
}  // namespace zn::dispatch::central::testing
