// The real `agent` against the real dispatch-central through a loopback relay: pairing, a second use
// of the code, the run loop with its beats and orders, the switch, revocation, and the files and rows
// both sides leave; then the short subcommands.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "central_process.hpp"
#include "crypto/ed25519.hpp"
#include "dispatch/wire/actions.hpp"
#include "dispatch/wire/text.hpp"
#include "left_running.hpp"
#include "store/sqlite.hpp"
#include "tcp_listener.hpp"
#include "wait.hpp"

namespace zn::dispatch {
namespace {

using namespace std::chrono_literals;
using zn::test::eventually;
using Json = nlohmann::ordered_json;
using zn::test::CentralProcess;
using zn::test::LoopRelay;
namespace fs = std::filesystem;

// Both relay variables get the same loopback relay, so the agent meets the central there. Two
// different `home` folders under one `root` act as two PCs in one test, as in the second use of a
// pairing code.
std::map<std::string, std::string> agent_env(const std::string& root, const fs::path& home, const std::string& relay) {
  auto env = zn::testing::test_env(root);
  env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = relay;
  env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = relay;
  env["ZEPHANOR_AGENT_HOME"] = home.string();
  return env;
}

// `agent` with `args`, to its end.
zn::testing::Outcome run_agent(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  zn::testing::RunOptions o;
  o.args = std::move(args);
  // Callers give the subcommand and its arguments alone: {"pair", code} runs as `agent pair
  // <code>`.
  o.args.insert(o.args.begin(), "agent");
  o.env = env;
  return zn::testing::run_program(o);
}

// A long-running `agent` subcommand with its output in files.
class AgentProcess {
 public:
  // Sending the output to files rather than pipes lets out() and err() read the text so far again
  // and again while the agent runs, and the agent cannot stall on a full pipe that nobody reads.
  AgentProcess(const std::map<std::string, std::string>& env, const fs::path& logs, std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    proc::Command cmd(ZN_BINARY, args);
    cmd.clear_env = true;
    for (auto& [k, v] : env) cmd.env.emplace_back(k, v);
    // The counter is raised once here and reused for the error file, so the first process writes
    // agent.out.1 and agent.err.1, and several agents logging to one folder don't truncate each
    // other's files.
    out_ = logs / ("agent.out." + std::to_string(++count_));
    err_ = logs / ("agent.err." + std::to_string(count_));
    // These descriptors are needed here only until the spawn and are closed right after it.
    // Close-on-exec keeps this process's own copies out of the programs it starts.
    int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    cmd.in = proc::Stdio::null();
    cmd.out = proc::Stdio::file(o);
    cmd.err = proc::Stdio::file(e);
    child_ = proc::spawn(cmd);
    ::close(o);
    ::close(e);
  }
  // A failed ASSERT leaves the test early with the agent still running. The kill ends it, and the
  // wait reaps it so that no zombie stays behind.
  ~AgentProcess() {
    if (!child_.reaped()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
  }
  std::string out() const { return zn::test::slurp(out_); }
  std::string err() const { return zn::test::slurp(err_); }
  pid_t pid() const { return child_.pid(); }
  void signal(int sig) { child_.kill(sig); }
  // The exit status, or -1 when it still runs after `limit` (by default only the hang guard's).
  int wait(std::chrono::seconds limit = zn::test::kHangGuard) {
    // The limit is tested inside the polled condition, so one loop ends on whichever comes first,
    // the exit or the deadline.
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = -1;
    zn::test::eventually([&] {
      if (auto e = child_.try_wait()) {
        // An exit code is returned as it is, a death by signal as 128 plus the signal's number:
        // SIGINT (2) gives 130.
        status = e->code.value_or(128 + e->signal.value_or(0));
        return true;
      }
      // Reaching the limit also stops the polling but leaves `status` at -1. Tests use this the
      // other way round too: wait(1s) == -1 asserts that the agent is still up.
      return std::chrono::steady_clock::now() >= end;
    });
    return status;
  }

 private:
  static inline int count_ = 0;
  proc::Child child_;
  fs::path out_, err_;
};

// Reads a log of one JSON object per newline-ended line and gives each one's kind in file order.
// Text after a newline starts the next record, so the scan stops when `i` reaches the length of
// the text.
std::vector<std::string> audit_kinds(const fs::path& file) {
  std::vector<std::string> out;
  std::string text = zn::test::slurp(file);
  size_t i = 0;
  while (i < text.size()) {
    size_t nl = text.find('\n', i);
    out.push_back(Json::parse(text.substr(i, nl - i))["kind"]);
    i = nl + 1;
  }
  return out;
}

// One agent goes through its whole life against one central. The steps can't be reordered freely:
// the id learned while pairing is used for the orders and the revocation, and the two audit lists
// at the end record the sequence of what was done here.
TEST(AgentE2e, PairsRunsOrdersIsSwitchedOffAndIsRevoked) {
  // Locals are destroyed in reverse order: first the processes declared further down, then `ended`
  // while the folder still exists, then the folder, and last the relay that the processes talk to.
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  std::string root = dir.path.string();
  CentralProcess c(root, relay.url);
  ASSERT_TRUE(c.wait_serving()) << c.err();
  std::string central_fp = c.result(R"({"id":1,"op":"list"})")["central"]["fingerprint"];
  std::string code = c.result(R"({"id":2,"op":"pair_code"})")["code"];
  fs::path home = dir.path / "agent-home";

  // `pair` blocks until the central answers, and the answer comes from this same test, so it has
  // to run in the background. run_agent would wait here for an approval that is only given further
  // down.
  AgentProcess pair(agent_env(root, home, relay.url), dir.path, {"pair", code, "--name", "test-pc"});
  Json pending;
  // The request travels through the relay, so the central lists it some time after the start. The
  // last list read stays in `pending` for the checks below.
  ASSERT_TRUE(eventually([&] {
    pending = c.result(R"({"id":3,"op":"list"})")["pending"];
    return !pending.empty();
  })) << pair.err();
  std::string agent_id = pending[0]["id"];
  std::string agent_fp = pending[0]["fingerprint"];
  EXPECT_EQ(pending[0]["name"], "test-pc");
  EXPECT_EQ(pending[0]["os"], "linux");
  std::string shown = "이 PC의 지문:      " + agent_fp + "\n중앙 컴퓨터 지문:  " + central_fp +
                      "\n중앙 화면의 지문과 같은지 확인하고, 중앙에서 승인을 눌러 달라고 하세요. (최대 10분)\n";
  // Read once, without polling: the agent's text must already be complete when the central lists
  // the request, since the user compares the two fingerprints before anyone approves.
  EXPECT_EQ(pair.out(), shown);
  EXPECT_EQ(c.ask(R"({"id":4,"op":"answer","agent":")" + agent_id + R"(","allow":true})")["ok"], true);
  ASSERT_EQ(pair.wait(), 0) << pair.err();
  // The output file keeps growing, so the expected text is the earlier part plus the new line.
  // Anything extra printed in between would fail here.
  EXPECT_EQ(pair.out(), shown + "연결됐어요. 이제 `agent run`으로 켜 두세요.\n");
  auto central_json = Json::parse(zn::test::slurp(home / "central.json"));
  EXPECT_EQ(central_json["central_fingerprint"], central_fp);
  EXPECT_EQ(central_json["name"], "test-pc");
  EXPECT_TRUE(central_json["relay"].is_null());  // a plain-http relay is not named in codes
  struct stat st {};
  ASSERT_EQ(::stat((home / "agent.key").c_str(), &st), 0);
  // The mask drops the file-type bits that stat puts in the same field. The key is 32 bytes and
  // may be read and written by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);

  // The same code again, from another folder: refused, and no key is left there.
  fs::path other = dir.path / "other-home";
  // A new agent folder under the same root plays another PC that got hold of the code. It runs to
  // its end at once because the refusal needs no approval.
  auto again = run_agent(agent_env(root, other, relay.url), {"pair", code});
  EXPECT_EQ(again.status, 1);
  // The endpoint's relay-list fetch may log its line first; the error is the last line.
  EXPECT_TRUE(again.err.ends_with("\nError: refused: used_code\n") || again.err == "Error: refused: used_code\n")
      << again.err;
  EXPECT_FALSE(fs::exists(other / "agent.key"));

  // What this PC allows: a local listener and a log file outside the agent folder.
  zn::test::TcpListener listener;
  fs::path log = dir.write("logs/app.log", "first\nsecond\n");
  // The file must be there before `run` starts, because the first status checked below already
  // lists its names. Orders then refer to `local` and `pos`, the names given here.
  dir.write("agent-home/allow.toml", "[hosts]\nlocal = \"127.0.0.1:" + std::to_string(listener.port) +
                                         "\"\n[apps]\npos = '" + log.string() + "'\n");

  AgentProcess run(agent_env(root, home, relay.url), dir.path, {"run"});
  Json row;
  // Being online isn't enough: the link can be up before the first beat has brought a status.
  // Waiting for both keeps the checks below from reading a null status.
  ASSERT_TRUE(eventually([&] {
    row = c.result(R"({"id":5,"op":"list"})")["agents"][0];
    return row["online"] == true && !row["status"].is_null();
  })) << run.err();
  EXPECT_EQ(row["status"]["actions"], Json(wire::action_names()));
  // The status carries the names from allow.toml, not the address or the path behind them.
  EXPECT_EQ(row["status"]["choices"]["hosts"], Json::array({"local"}));
  EXPECT_EQ(row["status"]["choices"]["apps"], Json::array({"pos"}));
  EXPECT_EQ(row["status"]["off"], false);
  EXPECT_EQ(run.out(), "파견 에이전트 켜짐 — 중앙 " + central_fp + " (이 창을 닫으면 꺼져요; 지시를 막으려면 `agent off`)\n");

  // Makes an order and polls the central's list until that order is reported or failed, then
  // returns its row. If neither happens in time, the last row seen comes back, or one without a
  // state, and the caller's check on the state fails.
  auto order = [&](std::string action, std::string args) {
    std::string line = R"({"id":6,"op":"order","agent":")" + agent_id + R"(","action":")" + action + "\"";
    // `args` is JSON text put in as it stands. An empty string leaves the field out of the
    // request, as for system.summary.
    if (!args.empty()) line += ",\"args\":" + args;
    std::string id = c.result(line + "}")["id"];
    Json done;
    eventually([&] {
      Json listed = c.result(R"({"id":7,"op":"list"})");
      for (auto& o : listed["orders"])
        if (o["id"] == id) done = o;
      // Until the order turns up in the list `done` has no state, so both comparisons are false
      // and the polling goes on.
      return done["state"] == "reported" || done["state"] == "failed";
    });
    return done;
  };
  auto net = order("network.check", R"({"host":"local"})");
  EXPECT_EQ(net["state"], "reported") << net.dump();
  EXPECT_EQ(net["result"]["tcp_ok"], true);
  EXPECT_EQ(net["result"]["addresses"], Json::array({"127.0.0.1"}));
  auto sum = order("system.summary", "");
  EXPECT_EQ(sum["state"], "reported") << sum.dump();
  EXPECT_EQ(sum["result"]["os"], "linux");
  EXPECT_EQ(sum["result"]["agent_version"], "0.12.11");
  auto top = order("processes.top", "");
  EXPECT_EQ(top["state"], "reported") << top.dump();
  EXPECT_GT(top["result"]["count"].get<int>(), 0);
  // Five lines are asked for but the file has two, so both come back, in file order and without
  // their newlines.
  auto logs = order("app.logs", R"({"app":"pos","lines":5})");
  EXPECT_EQ(logs["state"], "reported") << logs.dump();
  EXPECT_EQ(logs["result"]["lines"], Json::array({"first", "second"}));
  // This action starts /usr/bin/log, which the test expects to be absent on its Linux machine. An
  // action that can't start comes back as a failed order with its reason, and the agent goes on
  // serving.
  auto events = order("events.recent", R"({"log":"System","count":5})");
  EXPECT_EQ(events["state"], "failed") << events.dump();
  EXPECT_EQ(events["error"], "failed: could not start /usr/bin/log: No such file or directory");

  // Switched off here: the order fails without running, and the next beat says so.
  auto off = run_agent(agent_env(root, home, relay.url), {"off"});
  EXPECT_EQ(off.out, "이 PC에서 지시를 받지 않아요. 다시 받으려면 `agent on`.\n");
  auto refused = order("system.summary", "");
  EXPECT_EQ(refused["state"], "failed");
  EXPECT_EQ(refused["error"], "off_here");
  EXPECT_TRUE(eventually([&] { return c.result(R"({"id":8,"op":"list"})")["agents"][0]["status"]["off"] == true; }));

  // Revoked: the agent says so, ends well and forgets the pairing.
  EXPECT_EQ(c.ask(R"({"id":9,"op":"revoke","agent":")" + agent_id + "\"}")["ok"], true);
  // No signal is sent: the agent has to leave its run loop on its own once it learns of the
  // revocation, and that counts as a normal end with status 0.
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_NE(run.out().find("중앙 컴퓨터가 이 에이전트를 끊었어요. 다시 쓰려면 새 코드로 `agent pair`를 하세요.\n"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / "central.json"));
  EXPECT_FALSE(fs::exists(home / "agent.key"));

  // The central is ended before its database is opened, so its audit rows are written by the time
  // they are read.
  c.close_input();
  EXPECT_EQ(c.wait(), 0);
  auto db = store::Connection::open((dir.path / "state" / "dispatch.db").string());
  // The inner query sorts by rowid, so the joined kinds come out in the order the rows were
  // inserted.
  auto q = db.prepare("SELECT group_concat(kind, ' ') FROM (SELECT kind FROM audit WHERE agent = ?1 ORDER BY rowid)");
  q.bind(1, agent_id);
  ASSERT_TRUE(q.step());
  std::string made = "order.made report ";
  // Six orders were made: five that the agent tried to run and the one refused while it was off.
  // The central records a report for the refused one as well.
  EXPECT_EQ(q.text(0), "pair.asked paired connected " + made + made + made + made + made + made + "revoked");
  std::string kinds;
  for (auto& k : audit_kinds(home / "audit.jsonl")) kinds += k + " ";
  // Five `order ran` pairs match the five orders tried, including events.recent, which failed. The
  // sixth order has `refused` in place of `ran`. The loop adds a space after each kind, hence the
  // one at the end.
  EXPECT_EQ(kinds, "paired connected order ran order ran order ran order ran order ran off order refused off.seen revoked ");
}

// Ctrl-C while the central's answer is awaited: the new key goes, and the central drops the waiting
// pairing at once, so an "allow" afterwards finds nothing to answer and records no agent.
TEST(AgentE2e, AnInterruptedPairLeavesNoKeyAndNothingToAllow) {
  // The relay is declared first and so outlives both processes. Dropping the waiting pairing
  // depends on the central noticing, through that relay, that the agent has gone.
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  std::string root = dir.path.string();
  CentralProcess c(root, relay.url);
  ASSERT_TRUE(c.wait_serving()) << c.err();
  std::string code = c.result(R"({"id":1,"op":"pair_code"})")["code"];
  fs::path home = dir.path / "agent-home";
  AgentProcess pair(agent_env(root, home, relay.url), dir.path, {"pair", code});
  Json pending;
  ASSERT_TRUE(eventually([&] {
    pending = c.result(R"({"id":2,"op":"list"})")["pending"];
    return !pending.empty();
  })) << pair.err();
  // The key is already on disk while the answer is awaited. Without this check, its absence after
  // the signal could also mean that it had never been written.
  ASSERT_TRUE(fs::exists(home / "agent.key"));
  pair.signal(SIGINT);
  // Both an agent that exits with 130 and one killed by the signal give this value. One still
  // running after ten seconds gives -1 and fails.
  EXPECT_EQ(pair.wait(10s), 128 + SIGINT) << pair.err();
  EXPECT_FALSE(fs::exists(home / "agent.key"));
  EXPECT_FALSE(fs::exists(home / "central.json"));
  EXPECT_TRUE(eventually([&] { return c.result(R"({"id":3,"op":"list"})")["pending"].empty(); }));
  // `pending` still holds the list from before the interrupt, so the id is at hand although the
  // central no longer lists it.
  EXPECT_EQ(c.ask(R"({"id":4,"op":"answer","agent":")" + pending[0]["id"].get<std::string>() + R"(","allow":true})")["error"],
            "no pairing waits for that agent");
  EXPECT_TRUE(c.result(R"({"id":5,"op":"list"})")["agents"].empty());
}

// A second `agent run` on a folder where one runs (a service and a console) ends at once and names the
// first, which keeps running; once the first is gone, another may start.
TEST(AgentE2e, ASecondRunOnOneFolderNamesTheFirst) {
  LoopRelay relay;
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  std::string root = dir.path.string();
  fs::path home = dir.path / "pc";
  auto env = agent_env(root, home, relay.url);
  // No central runs in this test. The id is a fresh public key that nobody answers for, which is
  // enough because `run` prints its first line and stays up without a link.
  const std::string central = quic::SecretKey::generate().public_key().hex();
  // The pairing is written by hand: central.json and a 32-byte key are what `run` needs to count
  // the folder as paired.
  dir.write("pc/central.json", R"({"central":")" + central +
                                   R"(","central_fingerprint":"FP","name":"pc","paired_at":1,"relay":null})");
  dir.write("pc/agent.key", std::string(32, '\x07'));
  AgentProcess first(env, dir.path, {"run"});
  // The first line of output shows that the first agent is up and holds the folder. Starting the
  // second earlier would leave open which of them gets it.
  ASSERT_TRUE(eventually([&] { return !first.out().empty(); })) << first.err();
  auto second = run_agent(env, {"run"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("Error: 이 폴더에서 에이전트가 이미 실행 중이에요(프로세스 " + std::to_string(first.pid()) +
                            "): " + home.string() + "\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(first.wait(1s), -1) << "the first agent ended";
  // SIGKILL gives the first agent no chance to clean up, so the third start also shows that
  // whatever a dead agent leaves in the folder doesn't block it. The wait below makes sure it is
  // gone before that start.
  first.signal(SIGKILL);
  first.wait();
  AgentProcess third(env, dir.path, {"run"});
  EXPECT_TRUE(eventually([&] { return !third.out().empty(); })) << third.err();
  EXPECT_EQ(third.wait(1s), -1) << third.err();
}

// The steps share one agent folder and build on each other: files written for one command are read
// by the next, and the audit log is checked for the sum of what came before. No central or relay
// is started.
TEST(AgentE2e, ShortSubcommandsPrintTheirTexts) {
  zn::test::TempDir dir;
  zn::test::AllEndedAtExit ended{dir.path, dir.path / "state"};
  std::string root = dir.path.string();
  fs::path home = dir.path / "pc";
  auto env = agent_env(root, home, "http://127.0.0.1:9/");
  auto agent = [&](std::vector<std::string> args) { return run_agent(env, std::move(args)); };

  // Commands that only look create nothing.
  auto st = agent({"status"});
  EXPECT_EQ(st.status, 0);
  EXPECT_EQ(st.out, "에이전트 폴더: " + home.string() +
                        "\n연결된 중앙 컴퓨터 없음\n지시 받기: 켜짐\n허용 목록(allow.toml): 호스트 [], 서비스 [], 앱 로그 []\n감사 기록: " +
                        (home / "audit.jsonl").string() + "\n");
  EXPECT_FALSE(fs::exists(home));
  auto run = agent({"run"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: 연결된 중앙 컴퓨터가 없어요. 먼저 `agent pair <코드>`를 하세요.\n");

  auto service = agent({"service"});
  EXPECT_EQ(service.status, 1);
  EXPECT_EQ(service.err, "Error: `agent service` is for the Windows service manager; on macOS launchd runs `agent run`\n");
  EXPECT_TRUE(fs::is_directory(home));

  auto init = agent({"init-allow"});
  EXPECT_EQ(init.status, 0);
  EXPECT_EQ(init.out, "");
  // The size stands in for the template's text, so changing the template by even one character
  // usually means changing this number.
  EXPECT_EQ(fs::file_size(home / "allow.toml"), 627u);
  dir.write("pc/allow.toml", "[hosts]\ngw = \"gw:0\"\n");
  // With an allow.toml already there the command checks it instead of writing the template: port 0
  // is turned down, and the file must keep its content.
  init = agent({"init-allow"});
  EXPECT_EQ(init.status, 1);
  EXPECT_EQ(init.err, "Error: allow.toml [hosts] gw: 'gw:0' is not host:port\n");
  EXPECT_EQ(zn::test::slurp(home / "allow.toml"), "[hosts]\ngw = \"gw:0\"\n");
  dir.write("pc/allow.toml", "[hosts]\ngw = \"gw:80\"\n[apps]\npos = '/var/log/pos.log'\n");

  // A damaged pairing reads as none; the key's fingerprint still shows; the switch shows off.
  dir.write("pc/central.json", "{\"central\":");
  std::string seed(32, '\x07');
  dir.write("pc/agent.key", seed);
  // The same 32 bytes of value 7 as in the key file written above, so the fingerprint worked out
  // here must equal the one `status` derives from that file.
  crypto::Seed sevens;
  sevens.fill(7);
  auto fp = wire::fingerprint(crypto::SigningKey::from_seed(sevens).public_key());
  EXPECT_EQ(agent({"off"}).out, "이 PC에서 지시를 받지 않아요. 다시 받으려면 `agent on`.\n");
  st = agent({"status"});
  EXPECT_EQ(st.out, "에이전트 폴더: " + home.string() + "\n연결된 중앙 컴퓨터 없음\n이 PC의 지문 " + fp +
                        "\n지시 받기: 꺼 둠 (`agent on`으로 켜기)\n허용 목록(allow.toml): 호스트 [\"gw\"], 서비스 [], 앱 로그 "
                        "[\"pos\"]\n감사 기록: " +
                        (home / "audit.jsonl").string() + "\n");
  EXPECT_EQ(agent({"on"}).out, "지시를 다시 받아요.\n");
  EXPECT_FALSE(fs::exists(home / "here" / "off"));
  auto pair = agent({"pair", "pc1-x"});
  EXPECT_EQ(pair.err, "Error: not a pairing code (wrong length)\n");
  auto forget = agent({"forget"});
  EXPECT_EQ(forget.status, 0);
  EXPECT_EQ(forget.out, "연결과 키를 지웠어요.\n");
  EXPECT_FALSE(fs::exists(home / "central.json"));
  EXPECT_FALSE(fs::exists(home / "agent.key"));
  std::string kinds;
  for (auto& k : audit_kinds(home / "audit.jsonl")) kinds += k + " ";
  // Three kinds for the three commands that changed something. The status calls, the failed `run`
  // and `service`, init-allow and the malformed pairing code add no record.
  EXPECT_EQ(kinds, "off on forgot ");
  // A forget that fails says so, and the audit log does not claim the pairing went.
  fs::create_directories(home / "agent.key" / "inside");
  forget = agent({"forget"});
  EXPECT_EQ(forget.status, 1);
  EXPECT_EQ(forget.out, "");
  EXPECT_EQ(forget.err, "Error: " + (home / "agent.key").string() + ": Is a directory\n");
  kinds.clear();
  for (auto& k : audit_kinds(home / "audit.jsonl")) kinds += k + " ";
  EXPECT_EQ(kinds, "off on forgot ");
  fs::remove_all(home / "agent.key");

  // The tray shows the stopped agent and a second tray of the same user leaves at once.
  env["TMPDIR"] = root;
  AgentProcess tray(env, dir.path, {"tray"});
  // The first entry speaks of the agent process, which isn't running here. The toggle offers to
  // switch off because `on` was the last switch command, so the two entries report different
  // things.
  EXPECT_TRUE(eventually([&] { return tray.out() == "icon: ring.grey\nmenu:\n  파견 에이전트가 꺼져 있어요 (disabled)\n  ---\n  원격 점검 끄기 [toggle]\n"; })) << tray.out() << tray.err();
  // The first tray is still running at this point; it is killed when `tray` is destroyed at the
  // end of the test.
  auto second = agent({"tray"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "");
}

}  // namespace
}  // namespace zn::dispatch
