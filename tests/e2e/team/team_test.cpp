// State folders on one host, each its own machine, meeting through a loopback zephanor-relay that is
// their default relay and address lookup: ann makes a team, bob joins with the link, a third machine
// asking for bob's name is refused, and both members list each other online.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <sqlite3.h>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "left_running.hpp"
#include "proc/process.hpp"
#include "quic/relay_proto.hpp"
#include "run_program.hpp"
#include "tcp_listener.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct TeamE2e : ::testing::Test {
  testing::TempDir dir;
  std::string relay_url;
  proc::Fd relay_log;
  proc::Child relay;

  void SetUp() override {
    const std::uint16_t port = free_loopback_port();
    relay_url = "http://127.0.0.1:" + std::to_string(port);
    proc::Command cmd(ZN_RELAY_BINARY, {"--listen", "127.0.0.1:" + std::to_string(port)});
    relay_log = proc::Fd(::open((dir.path() + "/relay.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(relay_log.get());
    cmd.err = proc::Stdio::file(relay_log.get());
    relay = proc::spawn(cmd);
    wait_for_relay();
  }
  void wait_for_relay() {
    const auto port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
    bool ended = false;
    ASSERT_TRUE(eventually([&] { return (ended = relay.try_wait().has_value()) || tcp_answers(port); }));
    ASSERT_FALSE(ended) << "the relay ended: " << slurp(dir.path() + "/relay.log");
  }
  void TearDown() override {
    for (const char* m : {"a", "b", "c", "d", "e", "f"})
      if (fs::exists(fs::path(dir.path()) / m)) run(m, {"stop"});
    if (relay.pid() > 0 && !relay.reaped()) {
      relay.kill(SIGTERM);
      relay.wait();
    }
    // A daemon a command started is no child of the test.
    for (const char* m : {"a", "b", "c", "d", "e", "f"})
      EXPECT_TRUE(end_daemon_of(fs::path(dir.path()) / m / "state")) << m;
    expect_none_left_running(dir.path());
  }
  testing::Outcome run(const std::string& machine, std::vector<std::string> args,
                       const std::map<std::string, std::string>& extra = {}) {
    const std::string root = dir.path() + "/" + machine;
    fs::create_directories(root + "/home");
    testing::RunOptions o;
    o.args = std::move(args);
    o.env = testing::test_env(root);
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = relay_url;
    o.env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = relay_url;
    o.env["ZEPHANOR_NETWORK_MACHINE"] = machine + "1";
    // The daemons' real-time limits at the hang guard's scale, so that a starved one meets them.
    o.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = std::to_string(kHangGuard.count());
    o.timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard).count());
    return testing::run_program(o);
  }
  std::string daemon_log(const std::string& machine) { return slurp(dir.path() + "/" + machine + "/state/daemon.log"); }
  // The "code:" entries of a machine's store, read beside its running daemon.
  int stored_codes(const std::string& machine) {
    const std::string db_path = dir.path() + "/" + machine + "/state/network.db";
    sqlite3* db = nullptr;
    int n = -1;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, 5000);
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM kv WHERE key LIKE 'code:%'", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
  }
  // The line of `text` that starts with `prefix`, without the prefix.
  static std::string after(const std::string& text, const std::string& prefix) {
    const auto at = text.find(prefix);
    if (at == std::string::npos) return "";
    const auto from = at + prefix.size();
    return text.substr(from, text.find('\n', from) - from);
  }
};

TEST_F(TeamE2e, InitLinkJoinAndTheTeamOnBothMachines) {
  auto made = run("a", {"init", "alpha", "--as", "ann", "--no-setup"});
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("Created team alpha. You are ann on a1.\n"), std::string::npos) << made.out;
  const auto at = made.out.find("Join the zephanor-network: ");
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::string line = made.out.substr(at, made.out.find('\n', at) - at);

  auto joined = run("b", {"join", line, "--as", "bob", "--no-setup"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_NE(joined.out.find("Joined team alpha as bob on b1.\n"), std::string::npos) << joined.out;
  EXPECT_NE(daemon_log("b").find("joined team alpha as bob: let in by ann on a1"), std::string::npos)
      << daemon_log("b");
  EXPECT_NE(daemon_log("a").find(" joined as bob on b1"), std::string::npos) << daemon_log("a");

  for (const char* m : {"a", "b"}) {
    SCOPED_TRACE(m);
    nlohmann::json doc;
    testing::Outcome team;
    ASSERT_TRUE(eventually([&] {
      team = run(m, {"team", "--json"});
      if (team.status != 0) return true;
      doc = nlohmann::json::parse(team.out);
      return doc["members"].size() == 2 && doc["members"][1]["online"] == true;
    })) << daemon_log(m);
    ASSERT_EQ(team.status, 0) << team.err;
    EXPECT_EQ(doc["team_name"], "alpha");
    ASSERT_EQ(doc["members"].size(), 2u);
    EXPECT_EQ(doc["members"][0]["is_me"], true);
    EXPECT_EQ(doc["members"][1]["online"], true);
  }

  auto taken = run("c", {"join", line, "--as", "bob", "--no-setup"});
  EXPECT_NE(taken.status, 0);
  // A machine of bob's is told to come in as bob, with a code of bob's machines; anyone else, by another name.
  EXPECT_NE(taken.err.find("'bob' is already in this team; if this is another machine of bob's, run `zephanor-network "
                           "invite --me` on one of bob's machines in the team and join with its code, and if you are "
                           "someone else, join with another name (--as)"),
            std::string::npos)
      << taken.err;
  // The refusal's code word comes across the join wire, the daemon's reply and the client to --json.
  auto taken_json = run("c", {"join", line, "--as", "bob", "--no-setup", "--json"});
  EXPECT_NE(taken_json.status, 0);
  EXPECT_EQ(taken_json.out, "{\"error\":\"name_taken\"}\n") << taken_json.err;
  auto none = run("c", {"team"});
  EXPECT_NE(none.status, 0);
  EXPECT_NE(none.err.find("not in a team yet"), std::string::npos) << none.err;

  // dan joins and is removed: the link changes, and the old one no longer lets anyone in.
  auto dan = run("d", {"join", line, "--as", "dan", "--no-setup"});
  ASSERT_EQ(dan.status, 0) << dan.err;
  auto removed = run("a", {"remove", "dan"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_NE(removed.out.find("Removed dan on d1. The team link changed too ("), std::string::npos) << removed.out;
  auto late = run("e", {"join", line, "--as", "eve", "--no-setup"});
  EXPECT_NE(late.status, 0);
  EXPECT_NE(late.err.find("this team link was replaced; ask for the new one"), std::string::npos) << late.err;

  // bob leaves: his machine has no team, and ann's no longer lists it.
  auto left = run("b", {"leave"});
  ASSERT_EQ(left.status, 0) << left.err;
  EXPECT_EQ(left.out, "Left team alpha.\n");
  auto after = run("b", {"team"});
  EXPECT_NE(after.status, 0);
  EXPECT_NE(after.err.find("not in a team yet"), std::string::npos) << after.err;
  auto ann = run("a", {"team", "--json"});
  ASSERT_EQ(ann.status, 0) << ann.err;
  EXPECT_EQ(nlohmann::json::parse(ann.out)["members"].size(), 1u) << ann.out;
}

TEST_F(TeamE2e, AOneTimeCodeLetsOneMachineInAcrossARestart) {
  auto made = run("a", {"init", "alpha", "--as", "ann", "--no-setup"});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string line = "Join the zephanor-network: " + after(made.out, "Join the zephanor-network: ");
  auto who = run("a", {"who", "--json"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(nlohmann::json::parse(who.out)["invite_line"], line);

  auto mine = run("a", {"invite", "--me"});
  ASSERT_EQ(mine.status, 0) << mine.err;
  EXPECT_EQ(mine.out.rfind("One-time code for another machine of yours: ", 0), 0u) << mine.out;
  EXPECT_NE(mine.out.find("send it: join my zephanor-network team as ann: https://zephanor.net/join/#tl1-"),
            std::string::npos)
      << mine.out;

  auto made_code = run("a", {"invite", "--code", "--hours", "0"});
  ASSERT_EQ(made_code.status, 0) << made_code.err;
  EXPECT_EQ(made_code.err.find("can't reach"), std::string::npos) << made_code.err;  // the relay is up
  const std::string code = after(made_code.out, "One-time code for a teammate: ");
  EXPECT_TRUE(std::regex_match(code, std::regex("[a-z]+-[a-z]+-[a-z]+-[a-z]+"))) << made_code.out;
  EXPECT_NE(made_code.out.find("(or `zephanor-network join " + code +
                               "` if it's installed). Works once, within 1h, while this machine is online.\n"),
            std::string::npos)
      << made_code.out;
  EXPECT_EQ(made_code.out.find("For a cloud agent"), std::string::npos);
  EXPECT_EQ(stored_codes("a"), 2);

  // The daemon that made the code is restarted: the new one listens for the code again.
  ASSERT_EQ(run("a", {"stop"}).status, 0);
  ASSERT_EQ(run("a", {"team"}).status, 0);
  auto dan = run("d", {"join", code, "--as", "dan", "--no-setup"});
  ASSERT_EQ(dan.status, 0) << dan.err;
  EXPECT_NE(dan.out.find("Joined team alpha as dan on d1.\n"), std::string::npos) << dan.out;
  EXPECT_NE(daemon_log("a").find(" joined as dan on d1"), std::string::npos) << daemon_log("a");

  // A code lets one machine in: nothing answers for it any more, and the joiner soon says so.
  auto again = run("e", {"join", code, "--as", "eve", "--no-setup"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("nothing answers for this code: it may be mistyped, already used or expired, or the "
                           "machine that made it is offline; check the words, or ask for a new code"),
            std::string::npos)
      << again.err;
  EXPECT_NE(run("e", {"team"}).status, 0);

  // The used code's entry goes at the next start; the --me code still waits and stays.
  EXPECT_EQ(stored_codes("a"), 2);
  ASSERT_EQ(run("a", {"stop"}).status, 0);
  ASSERT_EQ(run("a", {"team"}).status, 0);
  int left = -1;
  zn::test::eventually([&] { return (left = stored_codes("a")) == 1; });
  EXPECT_EQ(left, 1);

  // The --me code, typed as printed on a machine whose user is someone else, joins as ann.
  const std::string own = after(mine.out, "One-time code for another machine of yours: ");
  ASSERT_TRUE(std::regex_match(own, std::regex("[a-z]+-[a-z]+-[a-z]+-[a-z]+"))) << mine.out;
  auto fay = run("f", {"join", own, "--no-setup"}, {{"USER", "bsmith"}});
  ASSERT_EQ(fay.status, 0) << fay.err;
  EXPECT_NE(fay.out.find("Joined team alpha as ann on f1.\n"), std::string::npos) << fay.out;
}

// Without --no-setup the agents found are wired once the team is made: the setup report in the text
// output, the wired hosts in the JSON document.
TEST_F(TeamE2e, InitSetsUpTheAgentsItFinds) {
  std::map<std::string, std::string> only_grok;
  for (const char* name : {"CLAUDE", "CODEX", "GROK", "CURSOR-AGENT", "GEMINI", "COPILOT", "OPENCODE", "PI", "DSH", "SORVEL"})
    only_grok[std::string("ZEPHANOR_NETWORK_") + name + "_BIN"] = dir.path() + "/absent";
  for (const char* m : {"a", "b"}) {
    fs::create_directories(dir.path() + "/" + m + "/home/.grok");
    std::ofstream(dir.path() + "/" + m + "/home/.grok/config.toml") << "model = \"grok-4\"\n";
  }

  auto made = run("a", {"init", "alpha", "--as", "ann"}, only_grok);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.out.find("Created team alpha. You are ann on a1.\n\nSetting up zephanor-network ("), std::string::npos)
      << made.out;
  EXPECT_NE(made.out.find("\nInvite people with this line:\nJoin the zephanor-network: "), std::string::npos) << made.out;
  EXPECT_EQ(made.err.find("not available"), std::string::npos) << made.err;
  EXPECT_NE(slurp(dir.path() + "/a/home/.grok/config.toml").find("zephanor-network"), std::string::npos);

  auto doc = run("b", {"init", "beta", "--as", "bob", "--json"}, only_grok);
  ASSERT_EQ(doc.status, 0) << doc.err;
  EXPECT_EQ(nlohmann::json::parse(doc.out)["set_up_for"], nlohmann::json::array({"Grok CLI"})) << doc.out;
}

// A client of the relay that logs in from 127.0.0.1 and then only looks up ids, as fast as it is answered.
struct LookupFlooder {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  LookupFlooder(std::uint16_t port, const std::string& url) {
    sock.connect({asio::ip::address_v4::loopback(), port});
    auto challenge = read();
    const auto nonce = std::span(challenge.payload).subspan(quic::relay::kMagic.size());
    const auto key = quic::SecretKey::generate();
    write(quic::relay::encode_frame(quic::relay::FrameType::auth,
                                    quic::relay::encode_login(quic::relay::make_login(key, *quic::RelayUrl::parse(url),
                                                                                      nonce, {}))));
    if (read().type != quic::relay::FrameType::accepted) throw std::runtime_error("flooder not accepted");
  }
  quic::relay::Frame read() {
    std::uint8_t head[5];
    asio::read(sock, asio::buffer(head));
    quic::relay::Frame f;
    f.type = static_cast<quic::relay::FrameType>(head[0]);
    f.payload.resize(static_cast<std::size_t>(head[1]) << 24 | head[2] << 16 | head[3] << 8 | head[4]);
    asio::read(sock, asio::buffer(f.payload));
    return f;
  }
  void write(const quic::Bytes& b) { asio::write(sock, asio::buffer(b)); }
  // Looks up 20 random ids; how many were answered "busy".
  int flood() {
    for (std::uint32_t i = 0; i < 20; ++i) {
      quic::Bytes req;
      quic::relay::put_u32(req, i);
      write(quic::relay::encode_frame(quic::relay::FrameType::lookup, req, quic::SecretKey::generate().public_key().bytes));
    }
    int busy = 0;
    for (int i = 0; i < 20; ++i) {
      auto answer = read();
      busy += answer.payload.size() == 5 && answer.payload[4] == quic::relay::kLookupBusy;
    }
    return busy;
  }
};

// With the team's relay out of reach, a four-word code is made all the same, and its maker is told that
// it cannot work yet and why: nobody finds this machine by it until the relay is back.
TEST_F(TeamE2e, ACodeMadeWithTheRelayOutOfReachSaysItCannotWorkYet) {
  auto made = run("a", {"init", "alpha", "--as", "ann", "--no-setup"});
  ASSERT_EQ(made.status, 0) << made.err;
  relay.kill(SIGKILL);
  relay.wait();
  ASSERT_TRUE(eventually([&] { return daemon_log("a").find("net: relay unreachable: ") != std::string::npos; }))
      << daemon_log("a");
  for (const char* flag : {"--code", "--me"}) {
    SCOPED_TRACE(flag);
    auto code = run("a", {"invite", flag});
    ASSERT_EQ(code.status, 0) << code.err;
    EXPECT_TRUE(std::regex_search(code.out, std::regex("One-time code for [a-z ]+: [a-z]+-[a-z]+-[a-z]+-[a-z]+\n")))
        << code.out;
    EXPECT_EQ(code.err,
              "This machine can't reach its relay Sorvel's (the default) right now: the code can't work yet: whoever "
              "uses it finds this machine only once it can (`zephanor-network doctor` checks).\n");
  }
}

// A team on its own relay, named by an address the relay does not go by (not its --url): the relay is
// reached and refuses, and says so in its log; `init` says what happened and the address to use, which
// the relay's start line gives too, and nothing of proxies or of a relay that cannot be reached.
TEST_F(TeamE2e, ATeamsOwnRelayNamedByAnotherAddressIsToldTheOneItGoesBy) {
  const std::uint16_t port = free_loopback_port();
  const std::string own = "http://127.0.0.1:" + std::to_string(port);
  testing::TempDir logs;
  proc::Command cmd(ZN_RELAY_BINARY, {"--listen", "127.0.0.1:" + std::to_string(port), "--url", own});
  proc::Fd out(::open((logs.path() + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  proc::Fd err(::open((logs.path() + "/err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  cmd.out = proc::Stdio::file(out.get());
  cmd.err = proc::Stdio::file(err.get());
  proc::Child team_relay = proc::spawn(cmd);
  // Its start line comes once it listens.
  ASSERT_TRUE(eventually([&] {
    return team_relay.try_wait().has_value() || slurp(logs.path() + "/out").find('\n') != std::string::npos;
  }));
  EXPECT_NE(slurp(logs.path() + "/out").find("; teams must name it " + own + " (`zephanor-network init <team> --relay " +
                                             own + "`)\n"),
            std::string::npos)
      << slurp(logs.path() + "/out");

  const std::string other = "http://localhost:" + std::to_string(port);
  auto refused = run("a", {"init", "alpha", "--as", "ann", "--no-setup", "--relay", other});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, "Error: the relay at " + other + " answered, but it goes by " + own +
                             " and refuses this machine by any other address: use " + own + " instead\n");
  EXPECT_NE(slurp(logs.path() + "/err").find("refused a login from 127.0.0.1: this relay goes by " + own +
                                             " only, not by " + other + "/"),
            std::string::npos)
      << slurp(logs.path() + "/err");

  auto made = run("a", {"init", "alpha", "--as", "ann", "--no-setup", "--relay", own});
  EXPECT_EQ(made.status, 0) << made.err;
  run("a", {"stop"});
  team_relay.kill(SIGTERM);
  team_relay.wait();
}

// Sixteen relay clients flooding lookups from the joiner's address (together past the address's rate)
// made its code join fail after 26 s: its lookup of the code's machine was answered "busy", and the
// failed attempt was not made again before the join's limit. Here the relay takes 2 lookups a second
// from the address and eight clients behind it ask 1,600 a second, so a joiner of old would almost
// never find a token left. Now a failed attempt goes again 2 s later, and the joiner has its own
// share of the address's rate (here 2 a second over eleven clients), so it joins.
TEST_F(TeamE2e, AJoinerBehindAnAddressThatFloodsLookupsStillJoinsByCode) {
  relay.kill(SIGTERM);
  relay.wait();
  proc::Command again(ZN_RELAY_BINARY, {"--listen", relay_url.substr(relay_url.rfind('/') + 1), "--lookups-per-client",
                                        "1000", "--lookups-per-address", "2"});
  again.out = proc::Stdio::file(relay_log.get());
  again.err = proc::Stdio::file(relay_log.get());
  relay = proc::spawn(again);
  wait_for_relay();
  auto made = run("a", {"init", "alpha", "--as", "ann", "--no-setup"});
  ASSERT_EQ(made.status, 0) << made.err;
  auto made_code = run("a", {"invite", "--code"});
  ASSERT_EQ(made_code.status, 0) << made_code.err;
  const std::string code = after(made_code.out, "One-time code for a teammate: ");
  ASSERT_FALSE(code.empty()) << made_code.out;

  const auto port = static_cast<std::uint16_t>(std::stoi(relay_url.substr(relay_url.rfind(':') + 1)));
  std::atomic<bool> flooding{true};
  std::atomic<int> busy{0}, failed{0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 8; ++i)
    flooders.emplace_back([&] {
      try {
        LookupFlooder f(port, relay_url);
        // 200 a second each: far past the address's rate, and not so many that the relay falls behind.
        while (flooding) {
          busy += f.flood();
          std::this_thread::sleep_for(100ms);
        }
      } catch (const std::exception&) {
        ++failed;
      }
    });
  // The address is past its rate before the join starts.
  zn::test::eventually([&] { return busy != 0 || failed != 0; });
  const auto start = std::chrono::steady_clock::now();
  auto joined = run("d", {"join", code, "--as", "dan", "--no-setup"});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  flooding = false;
  for (auto& t : flooders) t.join();
  EXPECT_EQ(failed, 0);
  ASSERT_EQ(joined.status, 0) << joined.err << daemon_log("d") << "----\n" << daemon_log("a") << "----\n"
                              << slurp(dir.path() + "/relay.log");
  EXPECT_NE(joined.out.find("Joined team alpha as dan on d1.\n"), std::string::npos) << joined.out;
  std::printf("joined by code in %lld ms beside 8 clients flooding lookups\n", static_cast<long long>(took.count()));
}

}  // namespace
}  // namespace zn::test
