// Two machines of one team, each in a network namespace behind a router that only routes, on the team's
// relay: every path between them goes at once (the relay killed, all their traffic to each other
// dropped) for longer than what ends a connection, with mail sent both ways meanwhile, and comes back.
// Five rounds: after each the pair is connected again and all the mail, and mail sent then, arrives in
// the order it was sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "netns_lab.hpp"
#include "store/database.hpp"
#include "team_machines.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

class Outage : public ::testing::Test, protected NetnsLab, protected TeamMachines {
 protected:
  void SetUp() override {
    if (auto why = cannot_make_nat()) GTEST_SKIP() << *why;
    if (!make_internet("zo" + std::to_string(getpid() % 100000)))
      GTEST_SKIP() << "network namespaces cannot be made here; skipped";
    route_between_hosts();
    make_root("zn-e2e-outage");
    relay_netns = ns("r");
    relay_url = "http://" + internet_ + "3:3340";
    start_relay(ZN_RELAY, {"--listen", internet_ + "3:3340"});
    prepare(a, "a", "ann");
    prepare(b, "b", "bob");
    a.netns = ns("a");
    b.netns = ns("b");
    // Both meet the network's real limits: a teammate's silence, the wait for an ack.
    a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = b.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
    auto ledger = run(ZN_TEST_LEDGER, {"--relay", relay_url, a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"}, a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  }
  void TearDown() override {
    end_children({&a.daemon, &b.daemon, &relay});
    expect_nothing_left();
    remove_namespaces();
    if (!HasFailure() && !root.empty()) std::filesystem::remove_all(root);
  }
  // Every connection `m` logged as made has ended: its reading loop saw it close ("<id> disconnected:
  // why"), or it failed before that ("<id>: why").
  bool none_open(const Machine& m) {
    std::size_t made = 0, ended = 0;
    std::istringstream lines(slurp(m.log_path()));
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find("net: ");
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + 5);
      if (rest.rfind("connected to ", 0) == 0) ++made;
      const bool id = rest.size() > 12 && std::all_of(rest.begin(), rest.begin() + 10, [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
      if (id && (rest.compare(10, 14, " disconnected:") == 0 || rest.compare(10, 2, ": ") == 0)) ++ended;
    }
    return ended >= made;
  }
  // Both machines running and connected, with a session on each (day on a, night on b) whose mail it keeps.
  void meet() {
    start(b);
    ASSERT_TRUE(logged(b, "net: on relay " + relay_url)) << slurp(b.log_path());
    start(a);
    for (auto* m : {&a, &b}) ASSERT_TRUE(logged(*m, "net: connected to ")) << slurp(m->log_path());
    ASSERT_EQ(zn(a, {"listen", "--as", "day", "--wait", "0"}).exit.code, 0);
    ASSERT_EQ(zn(b, {"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
    // Each hears of the other's session by its presence before anything is sent to it.
    for (auto [m, address] : {std::pair{&a, "bob/night"}, std::pair{&b, "ann/day"}})
      ASSERT_TRUE(eventually([&] {
        return zn(*m, {"who", "--json"}).out.find(std::string("\"") + address + "\"") != std::string::npos;
      })) << slurp(a.log_path()) << slurp(b.log_path());
  }
  // The bodies stored on `m`, in the order they were stored.
  std::vector<std::string> stored(const Machine& m) {
    auto db = store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT body FROM messages ORDER BY rowid");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  void send(Machine& from, const std::string& to, const std::string& body, std::vector<std::string>& sent) {
    auto out = zn(from, {"send", to, body});
    EXPECT_EQ(out.exit.code, 0) << out.err;
    sent.push_back(body);
  }

  Machine a, b;
};

TEST_F(Outage, AfterEachOutageOfEveryPathThePairMeetsAgainAndAllItsMailArrivesInOrder) {
  ASSERT_NO_FATAL_FAILURE(meet());
  std::vector<std::string> to_a, to_b;
  auto all_arrived = [&] {
    return eventually([&] { return stored(a).size() >= to_a.size() && stored(b).size() >= to_b.size(); });
  };
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const std::string r = std::to_string(round);
    relay.kill(SIGKILL);
    relay.wait();
    cut("b", "10.215.1.2");
    send(a, "bob/night", "during outage " + r, to_b);
    send(b, "ann/day", "during outage " + r, to_a);
    // The outage lasts until every connection between them has ended on both machines (with the relay,
    // or at the transport's idle limit, past the silent limit), no dial getting through meanwhile.
    ASSERT_TRUE(eventually([&] { return none_open(a) && none_open(b); })) << slurp(a.log_path()) << slurp(b.log_path());
    lift("b");
    start_relay(ZN_RELAY, {"--listen", internet_ + "3:3340"});
    ASSERT_TRUE(all_arrived()) << slurp(a.log_path()) << slurp(b.log_path());
    send(a, "bob/night", "after outage " + r, to_b);
    send(b, "ann/day", "after outage " + r, to_a);
    ASSERT_TRUE(all_arrived()) << slurp(a.log_path()) << slurp(b.log_path());
  }
  EXPECT_EQ(stored(a), to_a);
  EXPECT_EQ(stored(b), to_b);
}

// A short outage of every path (the relay and the pair's own traffic dropped, nothing killed, shorter
// than the transport's idle limit): the pair's connection goes silent, mail sent meanwhile is queued, and
// once packets pass again that mail goes first, before what is sent then, whether the connection lived
// or a dial made during the silence replaced it after the lift (which of the two is printed). Mail goes each way before, during and after it, one
// message after another; all of it is stored once, in the order it was sent. How long after the lift the
// mail of before it was all stored is printed, not judged: a starved machine takes longer.
TEST_F(Outage, AfterAShortOutageTheMailQueuedMeanwhileGoesFirstInOrder) {
  ASSERT_NO_FATAL_FAILURE(meet());
  std::vector<std::string> to_a, to_b;
  auto both = [&](const std::string& body) {
    send(a, "bob/night", body, to_b);
    send(b, "ann/day", body, to_a);
  };
  for (int i = 0; i < 3; ++i) both("before " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return stored(a).size() >= to_a.size() && stored(b).size() >= to_b.size(); }));
  auto ended = [](const Machine& m) {
    std::size_t n = 0;
    std::istringstream lines(slurp(m.log_path()));
    for (std::string line; std::getline(lines, line);) n += line.find(" disconnected: ") != std::string::npos;
    return n;
  };
  const std::size_t ended_a = ended(a), ended_b = ended(b);
  // Every path cut: b's traffic to a and to the relay (its link is TCP) dropped by b's router.
  cut("b", "10.215.1.2");
  for (const char* way : {"saddr", "daddr"})
    nft("br", {"add", "rule", "inet", "zncut", "through", "ip", way, internet_ + "3", "drop"});
  // Sends go on until each machine reads the other offline (its send is queued, not awaited): the
  // connection has gone silent.
  bool a_queued = false, b_queued = false;
  for (int i = 0; i < 30 && !(a_queued && b_queued); ++i) {
    const std::string body = "during " + std::to_string(i);
    auto sa = zn(a, {"send", "bob/night", body});
    EXPECT_EQ(sa.exit.code, 0) << sa.err;
    to_b.push_back(body);
    a_queued = a_queued || sa.out.find("not connected") != std::string::npos;
    auto sb = zn(b, {"send", "ann/day", body});
    EXPECT_EQ(sb.exit.code, 0) << sb.err;
    to_a.push_back(body);
    b_queued = b_queued || sb.out.find("not connected") != std::string::npos;
  }
  ASSERT_TRUE(a_queued && b_queued) << slurp(a.log_path()) << slurp(b.log_path());
  lift("b");
  const auto lifted = std::chrono::steady_clock::now();
  const std::size_t before_lift_a = to_a.size(), before_lift_b = to_b.size();
  for (int i = 0; i < 3; ++i) both("after " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return stored(a).size() >= before_lift_a && stored(b).size() >= before_lift_b; }))
      << slurp(a.log_path()) << slurp(b.log_path());
  const auto late = std::chrono::steady_clock::now() - lifted;
  ASSERT_TRUE(eventually([&] { return stored(a).size() >= to_a.size() && stored(b).size() >= to_b.size(); }))
      << slurp(a.log_path()) << slurp(b.log_path());
  const bool lived = ended(a) == ended_a && ended(b) == ended_b;
  if (!lived)
    for (const auto* m : {&a, &b}) {
      std::istringstream lines(slurp(m->log_path()));
      for (std::string line; std::getline(lines, line);)
        if (line.find(" disconnected: ") != std::string::npos) std::printf("  %s\n", line.c_str());
    }
  std::printf("short outage: %zu and %zu messages sent during it; all stored %lld ms after the lift (the test's "
              "own sends of after included); the connection %s\n",
              before_lift_a - 3, before_lift_b - 3,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()),
              lived ? "lived" : "was replaced (a dial made while the peer was silent got through after the lift)");
  EXPECT_EQ(stored(a), to_a);
  EXPECT_EQ(stored(b), to_b);
}

}  // namespace
}  // namespace zn::test
