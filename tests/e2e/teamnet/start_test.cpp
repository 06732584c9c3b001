// A team network's first seconds and its relay: the first commands after a start, a relay down, a
// move to a relay nobody runs.

#include "teamnet.hpp"

namespace {

// The first command after the daemon starts answers from the team once it has connected, not from the
// moment before: `who` lists the teammate's session, `team` shows the teammate online and the relay up,
// `doctor` gives no relay warning, and `leave` finds a teammate to tell.
TEST_F(TeamNet, TheFirstCommandsAfterAStartSeeTheTeamConnected) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  auto restart_a = [&] {
    ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
    a.daemon.wait();
    start(a);
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    restart_a();
    auto who = zn(a, {"who", "--json"});
    EXPECT_NE(who.out.find("\"bob/night\""), std::string::npos) << who.out << who.err;

    restart_a();
    auto team = zn(a, {"team", "--json"});
    ASSERT_EQ(team.exit.code, 0) << team.err;
    bool b1_online = false;
    const auto doc = nlohmann::json::parse(team.out);
    for (const auto& m : doc["members"])
      if (m["machine"] == "b1") b1_online = m["online"].get<bool>();
    EXPECT_TRUE(b1_online) << team.out;

    restart_a();
    auto doctor = zn(a, {"doctor"});
    EXPECT_EQ((doctor.out + doctor.err).find("can't reach the team's relay"), std::string::npos) << doctor.out;
  }
  restart_a();
  auto left = zn(a, {"leave"});
  EXPECT_EQ(left.exit.code, 0) << left.out << left.err;
  EXPECT_EQ(left.out.rfind("Left team crew.", 0), 0u) << left.out << left.err;
}

// The first `who` after a start waits for no teammate whose machine is off: the relay where the machines
// publish their addresses knows no such machine, and the first dial round counts it offline at once
// rather than at its dial's limit. A team that names no relay of its own publishes to the maker's
// address relay (here the test's relay); one that names its own publishes there, and never contacts the
// maker's address relay (here a listener that must hear from nobody).
struct FirstRoundCase {
  const char* name;
  bool own_relay;
};

class TeamNetFirstRound : public TeamNet, public ::testing::WithParamInterface<FirstRoundCase> {};

TEST_P(TeamNetFirstRound, TheFirstWhoAfterAStartWaitsForNoTeammateWhoseMachineIsOff) {
  test::TcpListener maker_relay;
  std::vector<std::string> args{"--id", team_id};
  if (GetParam().own_relay) {
    args.insert(args.end(), {"--relay", relay_url});
    for (auto* m : {&a, &b})
      m->env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = "http://127.0.0.1:" + std::to_string(maker_relay.port);
  }
  args.insert(args.end(), {a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"});
  auto ledger = run(ZN_TEST_LEDGER, args, a);
  ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  both_up();
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  const std::size_t logged_before = slurp(a.log_path()).size();
  start(a);
  const auto asked = std::chrono::steady_clock::now();
  auto who = zn(a, {"who", "--json"});
  const double took = seconds_since(asked);
  ASSERT_EQ(who.exit.code, 0) << who.err;
  const std::string b1 = quic::EndpointId{key_of(b).public_key()}.short_id();
  // Logged before the round ends, so before `who` answers: as a rule the relay's word that b1 is not
  // there; a relay link lost meanwhile (a starved machine) ends b1's dial at once, which counts the same.
  // Never the dial's handshake running out, nor its limit: what is left when no relay is asked.
  const std::string log = slurp(a.log_path());
  const std::string line = "first dial round: " + b1 + " counts as offline (";
  const auto at = log.find(line, logged_before);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string why = log.substr(at + line.size(), log.find(')', at + line.size()) - at - line.size());
  if (why == "its dial failed") {
    const auto dial = log.rfind("net: dialing " + b1 + ": ", at);
    ASSERT_TRUE(dial != std::string::npos && dial > logged_before) << log;
    EXPECT_EQ(log.substr(dial, log.find('\n', dial) - dial).find("timed out"), std::string::npos) << log;
  } else {
    EXPECT_EQ(why, "not on the relay") << log;
  }
  EXPECT_EQ(zn::test::listed_online(who.out, "b1"), std::optional<bool>(false)) << who.out;
  // Both machines' endpoints were bound long before: a contact would be in the listener's queue by now.
  pollfd contact{maker_relay.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&contact, 1, 0), 0) << "the maker's address relay was contacted";
  std::printf("first who after a start with b1 off (%s): %.2f s\n", GetParam().name, took);
}

INSTANTIATE_TEST_SUITE_P(Relays, TeamNetFirstRound,
                         ::testing::Values(FirstRoundCase{"the maker's relay", false},
                                           FirstRoundCase{"the team's own relay", true}),
                         [](const ::testing::TestParamInfo<FirstRoundCase>& info) {
                           return std::string(info.param.own_relay ? "OwnRelay" : "MakersRelay");
                         });

// With the relay down, `team --json` answers from what is known and `link` gives the link at once,
// saying that the relay is out of reach; neither waits for the relay to come back.
TEST_F(TeamNet, WithTheRelayDownTeamAndLinkAnswerAtOnceAndLinkSaysSo) {
  both_up();
  const std::size_t logged_before = slurp(a.log_path()).size();
  relay.kill(SIGKILL);
  relay.wait();
  std::size_t down_at = std::string::npos;
  ASSERT_TRUE(zn::test::eventually([&] {
    return (down_at = slurp(a.log_path()).find("net: relay unreachable: ", logged_before)) != std::string::npos;
  })) << slurp(a.log_path());

  auto team = zn(a, {"team", "--json"});
  ASSERT_EQ(team.exit.code, 0) << team.err;
  const auto doc = nlohmann::json::parse(team.out);
  EXPECT_EQ(doc["team_name"], "crew") << team.out;
  EXPECT_NE(doc["link"].get<std::string>().find("/join/#tl1-"), std::string::npos) << team.out;

  auto link = zn(a, {"link"});
  ASSERT_EQ(link.exit.code, 0) << link.err;
  EXPECT_NE(link.out.find("tl1-"), std::string::npos) << link.out;
  EXPECT_NE(link.err.find("This machine can't reach its relay " + relay_url + " right now"), std::string::npos)
      << link.err;

  // With the relay back, `link` says nothing of it.
  restart_relay({});
  ASSERT_TRUE(zn::test::eventually([&] {
    return slurp(a.log_path()).find("net: on relay " + relay_url, down_at) != std::string::npos;
  })) << slurp(a.log_path());
  auto again = zn(a, {"link"});
  ASSERT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.err.find("can't reach"), std::string::npos) << again.err;
}

// bob sends ann a ledger whose relay is a well-formed one nobody runs: ann restarts onto it and keeps
// working through the relay she had, while her link retries the new one; bob, who was away, hears of
// the move from her through that relay, follows, and the two still reach each other.
TEST_F(TeamNet, AMachineMovedToARelayItCannotReachKeepsWorkingThroughTheOneItHad) {
  both_up();
  ASSERT_TRUE(stored(a, "relays_reached")) << slurp(a.log_path());
  ASSERT_TRUE(stored(b, "relays_reached")) << slurp(b.log_path());
  stop(b);
  const std::string dead = "http://127.0.0.1:9/";
  {
    team::TeamState moved = ledger_of(a);
    team::set_meta_relay(moved, key_of(b), dead);
    auto bob = scripted_taken(key_of(b), key_of(a));
    bob->write(net::Wire{net::wire::State{moved}});
    ASSERT_TRUE(logged(a, "the team's relay changed; restarting to use it")) << slurp(a.log_path());
  }
  EXPECT_EQ(a.daemon.wait().code, 0);
  fs::remove(a.state() / "network.sock");
  start(a);
  const std::string kept = "working through " + relay_url;
  ASSERT_TRUE(logged(a, "net: the team's relay http://127.0.0.1:9")) << slurp(a.log_path());
  EXPECT_NE(slurp(a.log_path()).find(kept), std::string::npos) << slurp(a.log_path());
  // bob comes back on the old relay, takes the move from ann and follows it.
  start(b);
  ASSERT_TRUE(logged(b, "the team's relay changed; restarting to use it")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  const std::size_t before = slurp(b.log_path()).size();
  start(b);
  ASSERT_TRUE(logged(b, kept)) << slurp(b.log_path()).substr(before);
  zn::test::eventually([&] { return kv(b, "team") == kv(a, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(b, "team"));
  EXPECT_EQ(ledger_of(a).meta.body.relay, dead);
  listen_on_b();
  ASSERT_TRUE(a_knows_night()) << slurp(a.log_path()) << "----\n" << slurp(b.log_path());
  auto sent = zn(a, {"send", "bob/night", "still here"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), "→ bob/night: delivered: the session was waiting for messages");
  EXPECT_EQ(listener.wait().code, 0);
}

}  // namespace
