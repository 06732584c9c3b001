// The order runner's checks and reports on a recording link, and the run loop against an in-process
// central: a long action keeps the link beating past the central's idle limit and runs once; revocation
// and an unknown PC end the loop.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../central/central_fixture.hpp"
#include "dispatch/agent/loop.hpp"
#include "rt/runtime.hpp"
#include "stderr_file.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zn::dispatch::agent {
namespace {

using namespace std::chrono_literals;
using zn::test::eventually;
using Json = nlohmann::ordered_json;

// Returns the log's entries in file order. It relies on every line ending in a newline: without
// the last one, nl + 1 would wrap to 0 and the file would be read again from the start.
std::vector<Json> audit_lines(const fs::path& folder) {
  std::vector<Json> out;
  std::string text = zn::test::slurp(folder / "audit.jsonl");
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    out.push_back(Json::parse(text.substr(i, nl - i)));
    i = nl + 1;
  }
  return out;
}

// Each kind is followed by a space, the last one too, so expected strings end in a space.
std::string kinds(const fs::path& folder) {
  std::string out;
  for (auto& l : audit_lines(folder)) out += l["kind"].get<std::string>() + " ";
  return out;
}

// An order run on a link that records what it would send.
struct Recorder {
  zn::test::TempDir dir;
  rt::Runtime runtime{1, 2};
  std::vector<std::string> sent;
  std::atomic<int> runs{0};
  ActionRunner runner = [this](const wire::Action&, const Target&, Json) -> ActionOutcome {
    ++runs;
    return ActionResult{Json{{"ok", 1}}, {"x"}};
  };

  // Runs one order to its end with a fresh context. block_on returns when the order is finished,
  // so sent and the audit log can be read straight afterwards without waiting.
  void run(const std::string& id, const std::string& action, Json args) {
    OrderContext ctx;
    ctx.home = AgentHome{dir.path, kAuditLimit};
    ctx.link_summary = [] { return Json{{"relay", nullptr}, {"direct_addrs", 0}}; };
    ctx.send = [this](const wire::Up& up) -> asio::awaitable<void> {
      // Kept in wire form, so the tests compare the very text a central would receive.
      sent.push_back(wire::write_up(up));
      co_return;
    };
    ctx.run_action = runner;
    runtime.block_on(run_order(wire::Down::Order{id, action, args}, ctx));
  }
};

// An id of the accepted form: 26 characters, upper case. The next test breaks it by one character
// less, one more, and lower case.
const std::string kId = "01HZZZZZZZZZZZZZZZZZZZZZZZ";

TEST(OrderRunner, IdsOfTheWrongFormAreOnlyAudited) {
  Recorder r;
  for (std::string id : std::vector<std::string>{kId.substr(0, 25), kId + "Z", "01hzzzzzzzzzzzzzzzzzzzzzzz"}) r.run(id, "system.summary", Json::object());
  // Neither an ack nor a report goes out for such an id; the audit log is the one trace it leaves.
  EXPECT_TRUE(r.sent.empty());
  EXPECT_EQ(kinds(r.dir.path), "order.ignored order.ignored order.ignored ");
  EXPECT_EQ(audit_lines(r.dir.path)[0]["why"], "bad order id");
  EXPECT_EQ(r.runs, 0);
}

TEST(OrderRunner, RefusalsAndTheirReports) {
  struct Case {
    std::string action;
    Json args;
    std::string allow;  // allow.toml
    bool off;
    std::string report, why;
  };
  // The cases also fix the order of the checks. Arguments that are not an object are refused
  // before the unknown action is noticed, and bad arguments before the switch is looked at. A
  // broken allow.toml refuses even system.summary, which names nothing from the list. Being
  // switched off is reported as off_here, without the "refused: " prefix.
  const std::vector<Case> cases = {
      {"disk.wipe", Json::object(), "", false, R"({"t":"report","order":"ID","ok":false,"error":"refused: unknown_action"})",
       "unknown_action"},
      {"disk.wipe", Json::array(), "", false,
       R"({"t":"report","order":"ID","ok":false,"error":"refused: bad_args: arguments must be an object"})",
       "bad_args: arguments must be an object"},
      {"network.check", Json{{"host", "gw"}}, "", false,
       R"({"t":"report","order":"ID","ok":false,"error":"refused: not_allowed"})", "not_allowed"},
      {"system.summary", Json::object(), "[hosts\n", false,
       R"({"t":"report","order":"ID","ok":false,"error":"refused: not_allowed"})", "not_allowed"},
      {"system.summary", Json::object(), "", true, R"({"t":"report","order":"ID","ok":false,"error":"off_here"})",
       "off_here"},
      {"system.summary", Json{{"x", 1}}, "", true,
       R"({"t":"report","order":"ID","ok":false,"error":"refused: bad_args: system.summary takes no arguments"})",
       "bad_args: system.summary takes no arguments"},
  };
  for (const auto& c : cases) {
    Recorder r;
    if (!c.allow.empty()) r.dir.write("allow.toml", c.allow);
    if (c.off) switch_off(r.dir.path);
    r.run(kId, c.action, c.args);
    std::string want = c.report;
    // ID stands for the real order id, which is put in once the case is known.
    want.replace(want.find("ID"), 2, kId);
    // One message in all: a refused order gets its report with no ack before it.
    EXPECT_EQ(r.sent, std::vector<std::string>{want}) << c.action;
    auto lines = audit_lines(r.dir.path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["kind"], "order");
    // The order is logged with its arguments as they arrived, before any check, so even a
    // malformed array can be found in the log.
    EXPECT_EQ(lines[0]["args"], c.args);
    EXPECT_EQ(lines[1]["kind"], "refused");
    EXPECT_EQ(lines[1]["why"], c.why);
    EXPECT_EQ(r.runs, 0);
  }
}

TEST(OrderRunner, OutcomesOfARun) {
  Recorder r;
  // A host added to allow.toml counts from the next order on; the same id runs again.
  r.dir.write("allow.toml", "[hosts]\ngw = \"127.0.0.1:1\"\n");
  r.run(kId, "network.check", Json{{"host", "gw"}});
  r.run(kId, "network.check", Json{{"host", "gw"}});
  EXPECT_EQ(r.runs, 2);
  // An ack and a report for each of the two runs; a repeated id is not filtered out here.
  ASSERT_EQ(r.sent.size(), 4u);
  EXPECT_EQ(r.sent[0], R"({"t":"ack","order":")" + kId + "\"}");
  EXPECT_EQ(r.sent[1], R"({"t":"report","order":")" + kId + R"(","ok":true,"result":{"ok":1}})");
  // Entry 0 is the order and entry 1 its outcome. The comparison stops before the time stamp, and
  // result_bytes is 8 because {"ok":1} has 8 characters.
  auto ran = audit_lines(r.dir.path)[1];
  EXPECT_EQ(ran.dump().substr(0, ran.dump().find(",\"ts\"")),
            R"({"order":")" + kId + R"(","action":"network.check","read":["x"],"result_bytes":8,"ok":true)");

  struct Case {
    ActionOutcome outcome;
    bool throws;
    std::string report;
    std::string audit_tail;
  };
  // {"v":""} takes 8 bytes, so these give results of exactly 65536 bytes, the largest accepted,
  // and 65537, one too many.
  std::string big_ok(65'536 - 8, 'v'), too_big(65'537 - 8, 'v');
  // An error text of 600 characters is cut to 500 plus an ellipsis, and "failed: " is not counted
  // in the 500. For the case that throws, the outcome is a filler that is never returned, and the
  // log and the report use different words for it.
  const std::vector<Case> cases = {
      {ActionResult{Json{{"v", big_ok}}, {}}, false, "\"ok\":true", R"("result_bytes":65536,"ok":true)"},
      {ActionResult{Json{{"v", too_big}}, {}}, false, R"("ok":false,"error":"result_too_large")",
       R"("result_bytes":65537,"ok":false)"},
      {Error(std::string(600, 'e')), false, R"("ok":false,"error":"failed: )" + std::string(500, 'e') + "…\"",
       R"("ok":false,"error":")" + std::string(500, 'e') + "…\""},
      {Error(std::string()), true, R"("ok":false,"error":"failed: the read stopped")", R"("ok":false,"error":"panicked")"},
  };
  for (const auto& c : cases) {
    Recorder q;
    q.runner = [&](const wire::Action&, const Target&, Json) -> ActionOutcome {
      // Deliberately not the project's Error: run_order has to turn any standard exception into a
      // report, or the central would be left waiting with just an ack.
      if (c.throws) throw std::runtime_error("boom");
      return c.outcome;
    };
    q.run(kId, "processes.top", Json::object());
    ASSERT_EQ(q.sent.size(), 2u);
    EXPECT_NE(q.sent[1].find(c.report), std::string::npos) << q.sent[1].substr(0, 200);
    auto line = audit_lines(q.dir.path).back().dump();
    EXPECT_NE(line.find(c.audit_tail), std::string::npos) << line.substr(0, 200);
    auto shown = read_shown(q.dir.path);
    ASSERT_TRUE(shown);
    // Whatever way the run ended, the display must no longer show it as busy.
    EXPECT_EQ(shown->busy, std::nullopt);
  }
}

// The loop in a thread of its own against an in-process central.
struct LoopRun {
  zn::test::TempDir dir;
  // Declared ahead of the endpoint and the sender, so it is destroyed after them and they never
  // outlive the runtime they were made on.
  rt::Runtime runtime{2, 4};
  quic::Endpoint endpoint;
  std::thread thread;
  // Written by the loop's thread before it sets ended, so read it only once ended is true.
  std::optional<Error> ended_with;
  std::atomic<bool> ended{false};
  // Dropping this sender is the stop signal; no value is ever sent.
  rt::Sender<int> stop;

  LoopRun(const quic::SecretKey& key, quic::EndpointAddr central, LoopOptions o) {
    endpoint = runtime.block_on(quic::EndpointBuilder(key).bind(runtime.executor()));
    save_pairing(dir.path, Paired{central.id.hex(), "FP", "pc", 1, std::nullopt});
    // The endpoint already has a key of its own and these bytes do not match it. The revocation
    // test checks that the file is gone.
    dir.write("agent.key", std::string(32, 'k'));
    auto [tx, rx] = rt::channel<int>(runtime.executor());
    stop = std::move(tx);
    // The thread uses the members through this, so a LoopRun must not move. The lambda is mutable
    // because the receiver is moved on out of it into serve.
    thread = std::thread([this, central, o, rx = std::move(rx)]() mutable {
      try {
        runtime.block_on(serve(AgentHome{dir.path, kAuditLimit}, endpoint, central, std::move(rx), o));
      } catch (const Error& e) {
        // Only Error is kept. Any other exception would leave the thread function and terminate
        // the whole test program.
        ended_with = e;
      }
      ended = true;
    });
  }
  ~LoopRun() {
    // The stop has to come before the join: a loop that is still dialling or serving ends on it,
    // and joining first would wait forever.
    stop.reset();
    if (thread.joinable()) thread.join();
  }
  bool wait_end() {
    return eventually([&] { return ended.load(); });
  }
};

TEST(AgentLoop, ALongActionKeepsBeatingAndRunsOnce) {
  central::testing::Central c;
  auto key = quic::SecretKey::generate();
  // Registers the PC with the central by its public key. Without it the loop would end as in the
  // unknown-PC test.
  c.seed_agent(key.public_key().bytes);
  std::atomic<int> runs{0};
  LoopOptions o;
  o.beat = 300ms;
  // Captures the central and the counter by reference; both are declared before the loop, so they
  // outlive its thread.
  o.run_action = [&](const wire::Action&, const Target&, Json) -> ActionOutcome {
    ++runs;
    // The action lasts until the central has stored beats sent while it runs: three, each stamped with a
    // central time set after the one before it was seen.
    for (int beat = 0; beat < 3; ++beat) {
      // A beat stored earlier carries an older time, so an exact match proves that a new one
      // arrived after this step. The SQL appends an empty string to get the number as text.
      const auto stamp = std::to_string(c.clock += 1000);
      if (!eventually([&] { return c.scalar("SELECT last_seen || '' FROM agents") == stamp; })) return Error("no beat came while the action ran");
    }
    return ActionResult{Json{{"done", true}}, {"x"}};
  };
  LoopRun loop(key, c.addr(), o);
  auto hex = key.public_key().hex();
  // The order is given once the central lists the PC as online, so the link is known to be up.
  ASSERT_TRUE(eventually([&] { return c.result(R"({"id":1,"op":"list"})")["agents"][0]["online"] == true; }));
  std::string id = c.result(R"({"id":2,"op":"order","agent":")" + hex + R"(","action":"system.summary"})")["id"];
  Json order;
  bool busy_seen = false;
  ASSERT_TRUE(eventually(
      [&] {
        auto shown = read_shown(loop.dir.path);
        // The flag sticks once set, because the busy field is cleared again when the action ends.
        // The action waits for three beats, which leaves this polling time to catch it.
        busy_seen = busy_seen || (shown && shown->busy == "system.summary");
        Json listed = c.result(R"({"id":3,"op":"list"})");
        order = listed["orders"][0];
        return order["state"] == "reported";
      }))
      << order.dump();
  EXPECT_EQ(order["id"], id);
  EXPECT_EQ(order["result"], (Json{{"done", true}}));
  // The action outlasted several beats, yet the order was neither sent again nor started twice.
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(busy_seen);
  EXPECT_EQ(kinds(loop.dir.path), "connected order ran ");  // one link throughout

  // Revoked while serving: the loop forgets the pairing and ends without an error.
  EXPECT_EQ(c.error(R"({"id":4,"op":"revoke","agent":")" + hex + "\"}"), "ok");
  ASSERT_TRUE(loop.wait_end());
  EXPECT_FALSE(loop.ended_with);
  EXPECT_FALSE(fs::exists(loop.dir.path / "central.json"));
  EXPECT_FALSE(fs::exists(loop.dir.path / "agent.key"));
  // Exactly one line is added: the revocation is logged, and the loop does not connect again
  // afterwards.
  EXPECT_EQ(kinds(loop.dir.path), "connected order ran revoked ");
  auto shown = read_shown(loop.dir.path);
  ASSERT_TRUE(shown);
  EXPECT_FALSE(shown->connected);
}

TEST(AgentLoop, AnUnknownPcEndsTheLoopAndTheStopSignalEndsItQuietly) {
  central::testing::Central c;
  // This key was never registered with the central, so the refusal is final: the loop ends with an
  // error instead of dialling again.
  LoopRun unknown(quic::SecretKey::generate(), c.addr(), LoopOptions{});
  ASSERT_TRUE(unknown.wait_end());
  ASSERT_TRUE(unknown.ended_with);
  EXPECT_EQ(unknown.ended_with->message(), "중앙 컴퓨터가 이 PC를 몰라요. 새 코드로 다시 연결하세요.");
  // No "connected" line, since the central never accepted the PC.
  EXPECT_EQ(kinds(unknown.dir.path), "");

  // A central nobody answers for: the loop waits between dials until it is stopped.
  auto nowhere = quic::SecretKey::generate().public_key();
  LoopOptions o;
  o.dial = 300ms;
  o.retry_first = 100ms;
  // Made before the loop starts so that no early message is missed, and destroyed after the loop's
  // thread has been joined.
  zn::test::StderrFile said;
  LoopRun waiting(quic::SecretKey::generate(), quic::EndpointAddr{nowhere, {}, {}}, o);
  // Two failed dials: it waited after the first, and dialled again rather than ending.
  ASSERT_TRUE(eventually([&] { return said.count("중앙 컴퓨터에 닿지 못했어요") >= 2; })) << said.text();
  EXPECT_FALSE(waiting.ended);
  waiting.stop.reset();
  ASSERT_TRUE(waiting.wait_end());
  EXPECT_FALSE(waiting.ended_with);
  // Stopping is not revocation: the pairing stays, so a later start can use it again.
  EXPECT_TRUE(fs::exists(waiting.dir.path / "central.json"));
}

}  // namespace
}  // namespace zn::dispatch::agent
