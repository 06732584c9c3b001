/*
 * Drives central's request handling from the text of a line to the text of its reply, against a
 * database of agents, orders and audit rows. Tests make a `Central`, put rows in with SQL or
 * `seed_agent`, and send lines through `call`, `result` or `error`, the last of which gives "ok"
 * for a success. Time is the fixture's `clock`: a test expires orders by moving it and then
 * running `expire_pass`. Ops leave state behind for the next one, so the order of calls inside a
 * test matters. The request loop is run last, over real pipes.
 */
#include <gtest/gtest.h>

#include "central_fixture.hpp"
#include <unistd.h>

#include <set>
#include <thread>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "dispatch/wire/text.hpp"
#include "json/writer.hpp"
#include "text/unicode.hpp"

namespace zn::dispatch::central::testing {
namespace {

// The id of a refusal is recovered apart from its error: `{"id":1,"id":2,...}` fails at column 12,
// on the second key, yet answers with 2, which stands after that point. It is 0 when the line
// holds no id that reads as a u64, or is not one whole JSON value, as with the trailing `x`.
TEST(RequestLine, TableOfLines) {
  struct Case {
    const char* line;
    uint64_t id;
    const char* error;  // null: the line reads
  };
  // The column is where reading stopped. A missing field shows only once the object closes, so
  // `{"id":5}`, 8 characters long, reports column 8, while a bad value reports the column where
  // that value ends.
  const Case cases[] = {
      {R"({"id":7,"op":"list"})", 7, nullptr},
      {"", 0, "bad request: EOF while parsing a value at line 1 column 0"},
      {"  ", 0, "bad request: EOF while parsing a value at line 1 column 2"},
      {R"({"id":5})", 5, "bad request: missing field `op` at line 1 column 8"},
      {R"({"id":-1,"op":"list"})", 0, "bad request: invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":"9","op":"list"})", 0, "bad request: invalid type: string \"9\", expected u64 at line 1 column 9"},
      {R"({"op":"list"})", 0, "bad request: missing field `id` at line 1 column 13"},
      {R"({"id":1,"id":2,"op":"list"})", 2, "bad request: duplicate field `id` at line 1 column 12"},
      {R"([1])", 0, "bad request: invalid type: sequence, expected struct Line at line 1 column 1"},
      {R"({"id":3,"op":"nope"})", 3,
       "bad request: unknown variant `nope`, expected one of `list`, `pair_code`, `answer`, `revoke`, `order`, "
       "`settle`, `resend`, `alerts` at line 1 column 20"},
      {R"({"id":3,"op":8})", 3, "bad request: invalid value: integer `8`, expected variant index 0 <= i < 8 at line 1 column 15"},
      {R"({"id":3,"op":"answer","agent":"a"})", 3, "bad request: missing field `allow` at line 1 column 34"},
      {R"({"id":3,"op":"answer","agent":"a","allow":"yes"})", 3,
       "bad request: invalid type: string \"yes\", expected a boolean at line 1 column 48"},
      {R"({"id":3,"op":"revoke","agent":5})", 3, "bad request: invalid type: integer `5`, expected a string at line 1 column 32"},
      {R"({"id":3,"op":"settle","order":"a","to":"b","to":"c"})", 3, "bad request: duplicate field `to` at line 1 column 52"},
      {R"({"id":3,"op":"list"} x)", 0, "bad request: trailing characters at line 1 column 22"},
      {R"({"id":3,"op":"pair_code","minutes":-1})", 3, "bad request: invalid value: integer `-1`, expected u64 at line 1 column 38"},
      {R"( {"note":"x","op":"alerts","id":4} )", 4, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_line(c.line);
    if (c.error) {
      ASSERT_TRUE(std::holds_alternative<BadRequest>(r)) << c.line;
      EXPECT_EQ(std::get<BadRequest>(r).id, c.id) << c.line;
      EXPECT_EQ(std::get<BadRequest>(r).error, c.error) << c.line;
    } else {
      // The streamed message is evaluated only when the assertion fails, so `std::get<BadRequest>`
      // does not throw for a line that reads.
      ASSERT_TRUE(std::holds_alternative<Line>(r)) << c.line << " " << std::get<BadRequest>(r).error;
      EXPECT_EQ(std::get<Line>(r).id, c.id);
    }
  }
}

TEST(RequestLine, OrderArgsDefaultToAnObjectAndNullStaysNull) {
  // Both `std::get` calls throw if the line is refused or holds another op, which fails the test
  // instead of comparing a made-up value.
  auto args_of = [](std::string_view line) {
    auto r = read_line(line);
    return std::get<Op::Order>(std::get<Line>(r).op.kind).args;
  };
  // A number picks the op by its place among the variants: list is 0, pair_code 1, answer 2,
  // revoke 3 and order 4. Left-out args become an empty object, unlike the explicit null in the
  // next case.
  EXPECT_EQ(args_of(R"({"id":1,"op":4,"agent":"a","action":"b"})"), Json::object());
  EXPECT_EQ(args_of(R"({"id":1,"op":"order","agent":"a","action":"b","args":null})"), Json(nullptr));
  // Compared as text, because that also pins the key order: `b` was sent first and stays first.
  EXPECT_EQ(args_of(R"({"id":1,"op":"order","args":{"b":1,"a":2},"agent":"a","action":"b"})").dump(), R"({"b":1,"a":2})");
}

TEST(Replies, KeysInOrderWithoutSpaces) {
  // `reply_ok` takes its result as finished JSON text and puts it in unchanged, so the string
  // "null" comes out as a bare null. `reply_error` takes plain text and does the escaping itself.
  EXPECT_EQ(reply_ok(7, "null"), R"({"id":7,"ok":true,"result":null})");
  EXPECT_EQ(reply_ok(1, json::compact(Json{{"b", "é/"}, {"a", 1}})), R"({"id":1,"ok":true,"result":{"b":"é/","a":1}})");
  EXPECT_EQ(reply_error(2, "x\"y"), R"({"id":2,"ok":false,"error":"x\"y"})");
}

// When several checks would fail, the first decides the text. Arguments and action name come
// before the look-up of the agent, which is why a key without a row can still get bad_args or
// unknown_action; the agent's list of actions comes before its allowed names.
TEST(Orders, ChecksInOrder) {
  Central c;
  auto none = new_key();          // no row
  auto fresh = new_key();         // never sent a beat
  auto old = new_key();           // its status lists seven actions
  auto full = new_key();          // full status, host "gw", app "pos"
  auto gone = new_key();          // revoked
  c.seed_agent(fresh);
  wire::Status seven;
  seven.actions = wire::action_names();
  // The last name is `app.logs`, so this agent does everything but that.
  seven.actions.pop_back();
  c.seed_agent(old, "active", wire::status_text(seven));
  c.seed_agent(full, "active", status_with({"gw"}, {"pos"}));
  c.seed_agent(gone, "revoked");
  // `args` is pasted in as raw JSON, so callers pass an object's text and not a quoted string.
  auto order = [&](const AgentKey& k, std::string action, std::string args) {
    return c.error(R"({"id":1,"op":"order","agent":")" + key_hex(k) + R"(","action":")" + action + R"(","args":)" + args + "}");
  };
  EXPECT_EQ(order(none, "system.summary", "{\"x\":1}"), "refused: bad_args: system.summary takes no arguments");
  EXPECT_EQ(order(none, "nope", "{}"), "refused: unknown_action");
  EXPECT_EQ(order(none, "system.summary", "{}"), "refused: no such agent");
  EXPECT_EQ(order(gone, "system.summary", "{}"), "refused: that agent was revoked");
  // An agent that has sent no status can still be given an action without arguments. It has named
  // no hosts either, so the host check on the next line refuses it.
  EXPECT_EQ(order(fresh, "system.summary", "{}"), "ok");
  EXPECT_EQ(order(fresh, "network.check", R"({"host":"gw"})"), "refused: 'gw' is not in that agent's allow.toml");
  // This status lacks both the action and the app. The answer speaks of the action, which shows
  // that it is checked first.
  EXPECT_EQ(order(old, "app.logs", R"({"app":"pos","lines":5})"), "refused: that agent does not do app.logs (update it)");
  EXPECT_EQ(order(full, "app.logs", R"({"app":"pos","lines":5})"), "ok");
  // Names are compared with their case. The next line shows that an action looks in its own list:
  // `gw` is allowed as a host, which does not make it a service.
  EXPECT_EQ(order(full, "network.check", R"({"host":"GW"})"), "refused: 'GW' is not in that agent's allow.toml");
  EXPECT_EQ(order(full, "services.status", R"({"name":"gw"})"), "refused: 'gw' is not in that agent's allow.toml");
  // The length is still 64, so only the `G`, which is no hex digit, makes this id unreadable.
  EXPECT_EQ(c.error(R"({"id":1,"op":"order","agent":")" + crypto::hex(full).substr(0, 63) + "G" +
                    R"(","action":"system.summary"})"),
            "not an agent id: " + crypto::hex(full).substr(0, 63) + "G");
  // The same key in upper-case hex is refused rather than folded to lower case, and the answer
  // repeats the id as it was sent.
  std::string upper = key_hex(full);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c.error(R"({"id":1,"op":"order","agent":")" + upper + R"(","action":"system.summary"})"),
            "not an agent id: " + upper);
  // The base32 form of the key is read too.
  std::string b32 = zn::text::ascii_lower(crypto::base32(full));
  EXPECT_EQ(c.error(R"({"id":1,"op":"order","agent":")" + b32 + R"(","action":"system.summary"})"), "ok");
}

TEST(Orders, RowAndLifeCycle) {
  Central c;
  auto k = new_key();
  c.seed_agent(k);
  // Taken before the order is made, so that `created` and `deadline` can be compared exactly; the
  // clock stands still until a test moves it. 600,000 ms is ten minutes.
  int64_t t = c.clock.load();
  auto row = c.result(R"({"id":1,"op":"order","agent":")" + key_hex(k) + R"(","action":"system.summary"})");
  std::string id = row["id"];
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(row["args"], Json::object());
  EXPECT_EQ(row["state"], "sent");
  EXPECT_EQ(row["created"], t);
  EXPECT_EQ(row["deadline"], t + 600'000);
  EXPECT_EQ(row["attempt"], 1);
  EXPECT_EQ(c.scalar("SELECT args FROM orders"), "{}");

  // One millisecond short of the deadline the order is still sent; at the deadline itself it
  // expires, so the bound is inclusive.
  c.clock = t + 599'999;
  expire_pass(*c.s);
  EXPECT_EQ(c.scalar("SELECT state FROM orders"), "sent");
  c.clock = t + 600'000;
  expire_pass(*c.s);
  EXPECT_EQ(c.scalar("SELECT state FROM orders"), "expired");

  auto settle = [&](const std::string& order, const char* to) {
    return c.error(R"({"id":1,"op":"settle","order":")" + order + R"(","to":")" + to + "\"}");
  };
  // The wanted state is checked before the order's own: `reported` is turned down as a target, and
  // the answer does not mention that this order has expired.
  EXPECT_EQ(settle(id, "reported"), "an order can only be confirmed or closed");
  EXPECT_EQ(settle("nope", "closed"), "no such order");
  EXPECT_EQ(settle(id, "confirmed"), "a expired order can't become confirmed");

  // Sending again makes a new row with an id of its own and `retry_of` pointing back. The old row
  // stays expired, which is what lets it be closed further down.
  auto again = c.result(R"({"id":1,"op":"resend","order":")" + id + "\"}");
  EXPECT_EQ(again["attempt"], 2);
  EXPECT_EQ(again["retry_of"], id);
  EXPECT_EQ(again["state"], "sent");
  std::string second = again["id"];
  EXPECT_EQ(c.error(R"({"id":1,"op":"resend","order":")" + id + "\"}"), "refused: already sent again as " + second);
  EXPECT_EQ(c.error(R"({"id":1,"op":"resend","order":")" + second + "\"}"),
            "refused: only an order past its deadline is sent again (this one is sent)");
  // The second order was made at t + 600,000, so its deadline is t + 1,200,000, where this puts
  // the clock. It must expire before the last refusal can show: while it was still sent, the
  // answer spoke of its state and not of its being a second try.
  c.clock = c.clock + 600'000;
  expire_pass(*c.s);
  EXPECT_EQ(c.error(R"({"id":1,"op":"resend","order":")" + second + "\"}"), "refused: this order was itself a second try");

  // Closing works once; a closed order takes no further state, not even the same one.
  EXPECT_EQ(settle(id, "closed"), "ok");
  EXPECT_EQ(settle(id, "closed"), "a closed order can't become closed");
  // Written straight to the table because nothing in this test reports a result. Failed then
  // behaves as expired did: it can be closed but not confirmed.
  c.exec("UPDATE orders SET state = 'failed' WHERE id = '" + second + "'");
  EXPECT_EQ(settle(second, "confirmed"), "a failed order can't become confirmed");
  EXPECT_EQ(settle(second, "closed"), "ok");
}

// The row is already expired, so the resend gets past the state check. Its args do not parse, and
// the ordinary argument check then refuses them as not being an object, so no second order goes
// out.
TEST(Orders, ResendOfUnreadableArgsIsRefusedByTheArgumentCheck) {
  Central c;
  auto k = new_key();
  c.seed_agent(k);
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES ('X', '" + key_hex(k) +
         "', 'system.summary', '{bad', 'expired', 1, 1, 1)");
  EXPECT_EQ(c.error(R"({"id":1,"op":"resend","order":"X"})"), "refused: bad_args: arguments must be an object");
}

// There are 26 expired orders in all: 25 made at 1,000 to 1,024 and one put in by hand with time
// 0. They come out as 20, then 6, then none.
TEST(Alerts, EachExpiredOrderOnceOldestFirstAtMostTwenty) {
  Central c;
  auto k = new_key();
  c.seed_agent(k);
  for (int i = 0; i < 25; ++i) {
    c.clock = 1'000 + i;
    c.result(R"({"id":1,"op":"order","agent":")" + key_hex(k) + R"(","action":"system.summary"})");
  }
  // This order's agent has no row. It must still be reported, with a null name and state, and its
  // `created` of 0 puts it first.
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES ('Z', 'orphan', 'x', '{}', 'expired', 0, 0, 0)");
  // The latest deadline is 1,024 + 600,000 = 601,024, so one pass at this time expires all of the
  // sent orders.
  c.clock = 10'000'000;
  expire_pass(*c.s);
  // Asking for alerts uses them up: what one call returns is not returned again, so the calls
  // below depend on this one having run.
  auto first = c.result(R"({"id":1,"op":"alerts"})")["alerts"];
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first[0]["id"], "Z");
  EXPECT_EQ(first[0]["agent_name"], nullptr);
  EXPECT_EQ(first[0]["agent_state"], nullptr);
  EXPECT_EQ(first[1]["created"], 1'000);
  EXPECT_EQ(first[1]["agent_name"], "pc");
  EXPECT_EQ(first[1]["agent_state"], "active");
  // agent_name and agent_state come after the row's keys.
  auto keys = std::vector<std::string>{};
  for (auto& [key, v] : first[1].items()) keys.push_back(key);
  EXPECT_EQ(keys.back(), "agent_state");
  EXPECT_EQ(c.result(R"({"id":1,"op":"alerts"})")["alerts"].size(), 6u);
  EXPECT_EQ(c.result(R"({"id":1,"op":"alerts"})")["alerts"].size(), 0u);
}

TEST(List, FreshCentralThenAgentsAndTheNewestHundredOrders) {
  Central c;
  auto fresh = c.result(R"({"id":1,"op":"list"})");
  EXPECT_EQ(fresh["central"]["id"], c.s->endpoint.id().hex());
  EXPECT_EQ(fresh["central"]["fingerprint"], wire::fingerprint(c.s->own_key()));
  EXPECT_EQ(fresh["agents"], Json::array());
  EXPECT_EQ(fresh["pending"], Json::array());
  EXPECT_EQ(fresh["orders"], Json::array());

  auto k = new_key();
  c.seed_agent(k, "active", std::nullopt, 5);
  // An id that is not a key does not fail the list. The row is shown with a null fingerprint and
  // as offline.
  c.exec("INSERT INTO agents (id, name, os, version, state, paired_at) VALUES ('not-a-key', 'x', 'y', 'z', 'active', 9)");
  for (int i = 0; i < 150; ++i) {
    c.clock = 1'000 + i / 2;  // two orders share each millisecond
    c.result(R"({"id":1,"op":"order","agent":")" + key_hex(k) + R"(","action":"system.summary"})");
  }
  auto l = c.result(R"({"id":1,"op":"list"})");
  ASSERT_EQ(l["agents"].size(), 2u);
  EXPECT_EQ(l["agents"][0]["id"], "not-a-key");
  EXPECT_EQ(l["agents"][0]["fingerprint"], nullptr);
  EXPECT_EQ(l["agents"][0]["online"], false);
  EXPECT_EQ(l["agents"][1]["fingerprint"], wire::fingerprint(k));
  // The order of keys is part of the answer: `id` follows the other stored columns, and the two
  // computed values come last.
  std::vector<std::string> agent_keys;
  for (auto& [key, v] : l["agents"][1].items()) agent_keys.push_back(key);
  EXPECT_EQ(agent_keys, (std::vector<std::string>{"name", "os", "version", "state", "paired_at", "revoked_at", "last_seen",
                                                  "status", "id", "fingerprint", "online"}));
  // The newest hundred are orders 50 to 149. With whole-number division their times run from 1,000
  // + 50 / 2 = 1,025 to 1,000 + 149 / 2 = 1,074.
  ASSERT_EQ(l["orders"].size(), 100u);
  EXPECT_EQ(l["orders"][0]["created"], 1'074);
  EXPECT_EQ(l["orders"][99]["created"], 1'025);
  // These two share the time 1,074, so the id breaks the tie, the greater one first.
  EXPECT_GT(l["orders"][0]["id"].get<std::string>(), l["orders"][1]["id"].get<std::string>());
}

// The answer byte for byte: stored JSON texts written compactly (or null when they do not parse), the
// other texts escaped, absent values null.
TEST(List, ExactText) {
  Central c;
  auto k = new_key();
  std::string hex = key_hex(k);
  c.exec("INSERT INTO agents (id, name, os, version, state, paired_at, revoked_at, last_seen, status) VALUES ('" + hex +
         "', 'pc \"é\" /', 'macos', '1', 'revoked', 5, 7, NULL, '{ \"off\": true, \"x\": [1, 2.5, \"\\u0001\"] }')");
  // The args do not parse and so must come out as null. The result keeps `b` before `a`, and the
  // note holds a real line break that has to be escaped.
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, result, error, note) VALUES "
         "('A', 'ag', 'x', '{bad', 'reported', 1, 2, 3, '[1, {\"b\": 2, \"a\": -1}]', NULL, 'n\n')");
  auto own = c.s->own_key();
  std::string want = R"({"id":1,"ok":true,"result":{"central":{"id":")" + key_hex(own) + R"(","fingerprint":")" +
                     wire::fingerprint(own) + R"("},"agents":[{"name":"pc \"é\" /","os":"macos","version":"1","state":"revoked",)" +
                     R"("paired_at":5,"revoked_at":7,"last_seen":null,"status":{"off":true,"x":[1,2.5,"\u0001"]},"id":")" + hex +
                     R"(","fingerprint":")" + wire::fingerprint(k) + R"(","online":false}],"pending":[],"orders":[{"id":"A",)" +
                     R"("agent":"ag","action":"x","args":null,"state":"reported","created":1,"updated":2,"deadline":3,)" +
                     R"("result":[1,{"b":2,"a":-1}],"error":null,"note":"n\n","retry_of":null,"attempt":1}]}})";
  auto line = read_line(R"({"id":1,"op":"list"})");
  // Calls `handle_op` directly, since a comparison of parsed JSON would not notice changes in
  // spacing or escapes.
  EXPECT_EQ(reply_ok(1, handle_op(*c.s, std::get<Line>(line))), want);

  // A stored text that is not UTF-8 fails the op instead of making an unreadable line.
  c.exec("UPDATE agents SET name = CAST(X'FF' AS TEXT)");
  EXPECT_EQ(c.error(R"({"id":1,"op":"list"})"), "cannot write JSON: a stored text is not UTF-8");
}

// Open here means sent or received: S and R are cancelled, while P has been reported and keeps its
// state. The audit detail counts the two cancelled orders.
TEST(Revoke, CancelsOpenOrdersOnceAndIsQuietTheSecondTime) {
  Central c;
  auto k = new_key();
  c.seed_agent(k);
  std::string hex = key_hex(k);
  c.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES "
         "('S','" + hex + "','x','{}','sent',1,1,1), ('R','" + hex + "','x','{}','received',1,1,1), ('P','" + hex +
         "','x','{}','reported',1,1,1)");
  EXPECT_EQ(c.call(R"({"id":9,"op":"revoke","agent":")" + hex + "\"}").dump(), R"({"id":9,"ok":true,"result":null})");
  EXPECT_EQ(c.scalar("SELECT group_concat(id || ':' || state, ',') FROM orders"), "S:cancelled,R:cancelled,P:reported");
  EXPECT_EQ(c.scalar("SELECT detail FROM audit WHERE kind = 'revoked'"), R"({"cancelled":2})");
  // Joins the state and the time into one text, so a single value shows that both columns were
  // set.
  EXPECT_EQ(c.scalar("SELECT state || revoked_at FROM agents"), "revoked" + std::to_string(c.clock.load()));
  EXPECT_EQ(c.logs, (std::vector<std::string>{"dispatch: revoked " + hex.substr(0, 10)}));
  // Revoking again succeeds without doing anything: the checks below still find a single audit row
  // and a single log line.
  EXPECT_EQ(c.error(R"({"id":9,"op":"revoke","agent":")" + hex + "\"}"), "ok");
  EXPECT_EQ(c.audit_kinds(), (std::vector<std::string>{"revoked"}));
  EXPECT_EQ(c.logs.size(), 1u);
  EXPECT_EQ(c.error(R"({"id":9,"op":"revoke","agent":")" + key_hex(new_key()) + "\"}"), "no such agent");
  // Having a row is not enough for an answer; a pairing has to be waiting, and none was started
  // here.
  EXPECT_EQ(c.error(R"({"id":9,"op":"answer","agent":")" + hex + R"(","allow":true})"), "no pairing waits for that agent");
  EXPECT_EQ(c.error(R"({"id":9,"op":"revoke","agent":"zz"})"), "not an agent id: zz");
}

// Minutes are held between 1 and 10, and left out or null means 10: 0 gives 60,000 ms, 3 gives
// 180,000 and 60 gives 600,000.
TEST(PairCode, LifetimesAndTheCodeText) {
  Central c;
  int64_t now = c.clock.load();
  struct Case {
    const char* minutes;
    int64_t lifetime;
  };
  const Case cases[] = {{"", 600'000}, {",\"minutes\":null", 600'000}, {",\"minutes\":0", 60'000},
                        {",\"minutes\":3", 180'000}, {",\"minutes\":60", 600'000}};
  std::set<std::string> codes;
  for (const auto& cs : cases) {
    auto r = c.result(std::string(R"({"id":1,"op":"pair_code")") + cs.minutes + "}");
    EXPECT_EQ(r["expires_at"], now + cs.lifetime) << cs.minutes;
    EXPECT_EQ(r["central"], wire::fingerprint(c.s->own_key()));
    std::string code = r["code"];
    codes.insert(code);
    // No relay: the prefix and 77 lower-case base32 characters holding the key and the secret.
    ASSERT_EQ(code.size(), 81u);
    ASSERT_EQ(code.substr(0, 4), "pc1-");
    // The code's text is in lower case, so it is raised before decoding. 48 bytes are 384 bits,
    // which at 5 bits a character take 77 characters.
    std::string upper = code.substr(4);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto payload = crypto::unbase32(upper);
    ASSERT_TRUE(payload);
    ASSERT_EQ(payload->size(), 48u);
    EXPECT_TRUE(std::equal(payload->begin(), payload->begin() + 32, c.s->own_key().begin()));
    // `codes` is read under the state's mutex. The lock ends with each pass of the loop, before
    // the next request is made.
    util::MutexLock lock(c.s->mu);
    auto secret = std::span<const uint8_t>(payload->data() + 32, 16);
    // Entries are keyed by the hex BLAKE3 digest of the secret, so the look-up has to hash the 16
    // bytes first.
    EXPECT_TRUE(c.s->codes.count(crypto::hex(crypto::blake3(secret))));
  }
  EXPECT_EQ(codes.size(), 5u);
  // Expired entries go at the next pair_code.
  c.clock = now + 600'000;
  c.result(R"({"id":1,"op":"pair_code","minutes":1})");
  {
    util::MutexLock lock(c.s->mu);
    // The longest-lived codes expire exactly at now + 600,000, the present time, and are gone too.
    // Only the code just made is left.
    EXPECT_EQ(c.s->codes.size(), 1u);
  }
  EXPECT_EQ(c.audit_kinds(), std::vector<std::string>(6, "code.made"));
}

}  // namespace
}  // namespace zn::dispatch::central::testing

namespace zn::dispatch::central::testing {
namespace {

// The replies of request_loop to `input`, fed through a pipe by a thread of its own.
std::string loop_replies(Central& c, std::string input) {
  int in[2], out[2];
  // EXPECT and not ASSERT, because ASSERT returns without a value and would not compile in a
  // function that returns a string.
  EXPECT_EQ(::pipe(in), 0);
  EXPECT_EQ(::pipe(out), 0);
  // Writing needs its own thread: the input can be far larger than a pipe holds, so `write` blocks
  // until the loop reads. A call may also take only part of the data, hence the loop over `at`.
  // Closing the end tells `request_loop` that the input is over.
  std::thread writer([fd = in[1], input = std::move(input)] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  // The write end is closed once the loop returns; without that the `read` below would never see
  // the end and would wait for ever.
  std::thread loop([&] {
    request_loop(*c.s, in[0], out[1]);
    ::close(out[1]);
  });
  std::string got;
  char buf[4096];
  // Reads to the end before either join. Joining first could hang, as the loop may be blocked on a
  // full reply pipe.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  writer.join();
  loop.join();
  ::close(in[0]);
  ::close(out[0]);
  return got;
}

TEST(RequestLoop, LinesUpToTheLimitAreReadAndLongerOnesRefused) {
  Central c;
  // Makes a line of exactly `size` bytes: the head, enough `x`, and the two closing characters
  // that the subtraction leaves room for.
  auto padded = [](size_t size) {
    std::string head = R"({"id":1,"op":"alerts","pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // The limit counts the line without its line break. The line one byte over is answered with id 0
  // and does not stop the loop, and the last line is answered though no line break ends it.
  std::string input = padded(4'194'304) + "\n" + padded(4'194'305) + "\n" + R"({"id":2,"op":"alerts"})";
  EXPECT_EQ(loop_replies(c, input),
            "{\"id\":1,\"ok\":true,\"result\":{\"alerts\":[]}}\n"
            "{\"id\":0,\"ok\":false,\"error\":\"bad request: a line of more than 4194304 bytes\"}\n"
            "{\"id\":2,\"ok\":true,\"result\":{\"alerts\":[]}}\n");
  // The loop reuses one reply buffer: an op that fails after a long answer gets only its error, and a
  // failed list leaves nothing of its partial answer behind.
  c.exec("INSERT INTO agents (id, name, os, version, state, paired_at) VALUES ('a', 'pc', 'o', 'v', 'active', 1)");
  // Everything up to the first line break is the list's reply and is skipped; the rest must be the
  // settle error alone.
  std::string listed = loop_replies(c, R"({"id":3,"op":"list"})" "\n" R"({"id":4,"op":"settle","order":"X","to":"closed"})");
  EXPECT_EQ(listed.substr(listed.find('\n') + 1), "{\"id\":4,\"ok\":false,\"error\":\"no such order\"}\n");
  c.exec("UPDATE agents SET name = CAST(X'FF' AS TEXT)");
  EXPECT_EQ(loop_replies(c, R"({"id":5,"op":"list"})" "\n" R"({"id":6,"op":"alerts"})"),
            "{\"id\":5,\"ok\":false,\"error\":\"cannot write JSON: a stored text is not UTF-8\"}\n"
            "{\"id\":6,\"ok\":true,\"result\":{\"alerts\":[]}}\n");
  // Invalid UTF-8 ends the loop without a reply.
  EXPECT_EQ(loop_replies(c, "{\"id\":1,\"op\":\"list\",\"x\":\"\xc3\"}\n{\"id\":2,\"op\":\"alerts\"}\n"), "");
}

}  // namespace
}  // namespace zn::dispatch::central::testing
