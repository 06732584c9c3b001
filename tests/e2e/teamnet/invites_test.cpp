// Invites and joins around removals and leaves, and what a removed machine is told.

#include "quic/router.hpp"
#include "team/invite.hpp"
#include "teamnet.hpp"

namespace {

// bob makes a code while ann is online, so ann holds his invite; then bob leaves, and carol hears of
// the leave alone (from bob, scripted, whose ledger lacks the invite). When ann and carol meet they
// hold one ledger, and the invite of a machine that left is in neither.
TEST_F(TeamNet, AnInviteMadeBeforeItsMakerLeftEndsTheSameEverywhere) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  const auto bob = key_of(b);
  both_up();
  auto made = zn(b, {"invite", "--code"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  auto bobs_invite = [&](const team::TeamState& t) -> std::optional<std::string> {
    for (const auto& [hash, rec] : t.invites)
      if (rec.by == bob.public_key() && !rec.body.reusable) return hash;
    return std::nullopt;
  };
  std::optional<std::string> invite;
  ASSERT_TRUE(zn::test::eventually([&] { return (invite = bobs_invite(ledger_of(a))).has_value(); }))
      << slurp(a.log_path());
  stop(a);
  stop(b);
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  team::TeamState leaving = ledger_of(c);
  ASSERT_FALSE(bobs_invite(leaving));
  team::put_member(leaving, bob, bob.public_key(), "bob", "b1", false);
  {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{leaving}});
    ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
        << slurp(c.log_path());
  }
  start(a);
  ASSERT_TRUE(zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  const auto held = ledger_of(a);
  EXPECT_FALSE(held.invites.contains(*invite));
  EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
}

// bob (scripted) hands ann a ledger holding 4,998 invites he signed, half of them expired for over a
// week: ann keeps none of the stale ones and no more of his than his share. carol still leaves, ann
// still removes bob and makes a code: no edit is refused for the ledger's size, and bob's invites
// go with him.
TEST_F(TeamNet, InvitesOneMemberPilesUpNeverBlockALeaveOrARemoval) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  constexpr std::int64_t kWeek = 7 * 86'400'000;
  team::TeamState piled = ledger_of(a);
  for (int i = 0; i < 4998; ++i) {
    const std::string hash = team::invite_hash("pile-" + std::to_string(i));
    const std::int64_t expires = i % 2 ? now + kWeek : now - kWeek - 86'400'000;
    piled.invites[hash] =
        team::sign_invite(team::Invite{hash, expires, std::nullopt, std::nullopt, now, false}, bob, team_id);
  }
  auto bobs = [&](const team::TeamState& t) {
    return std::count_if(t.invites.begin(), t.invites.end(), [&](const auto& e) { return e.second.by == bob.public_key(); });
  };
  {
    auto scripted = scripted_taken(bob, key_of(a));
    scripted->write(net::Wire{net::wire::State{piled}});
    ASSERT_TRUE(zn::test::eventually([&] { return bobs(ledger_of(a)) > 0 && bobs(ledger_of(c)) > 0; }))
        << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  }
  const auto taken = ledger_of(a);
  EXPECT_LE(bobs(taken), static_cast<long>(team::kMaxLedgerInvites / 3));
  for (const auto& [hash, rec] : taken.invites) EXPECT_GT(rec.body.expires, now - kWeek) << hash;

  auto left = zn(c, {"leave"});
  EXPECT_EQ(left.exit.code, 0) << left.out << left.err;
  EXPECT_EQ(left.out.rfind("Left team crew.", 0), 0u) << left.out << left.err;
  for (const std::vector<std::string>& edit :
       {std::vector<std::string>{"remove", "bob"}, {"invite", "--code"}, {"link", "--new"}}) {
    auto done = zn(a, edit);
    EXPECT_EQ(done.exit.code, 0) << edit[0] << ": " << done.out << done.err;
  }
  // c's leave reached a once a has merged it, which may be after a's own edits on a starved machine.
  EXPECT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), key_of(c).public_key()); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  const auto after = ledger_of(a);
  EXPECT_FALSE(team::is_active_member(after, bob.public_key()));
  EXPECT_EQ(bobs(after), 0);
}

// bob (scripted) hands ann a ledger where he let in 150 machines of his own. ann keeps his share of
// them, removes bob, and carol's fresh machine still joins with ann's code.
TEST_F(TeamNet, AfterRemovingAMemberWhoLetManyInAJoinStillWorks) {
  prepare(c, "c", "carol");
  both_up();
  const auto bob = key_of(b);
  team::TeamState crowded = ledger_of(a);
  for (int i = 0; i < 150; ++i)
    team::put_member(crowded, bob, crypto::SigningKey::generate().public_key(), "bob", "m" + std::to_string(i), true);
  stop(b);
  {
    auto scripted = scripted_taken(bob, key_of(a));
    scripted->write(net::Wire{net::wire::State{crowded}});
    ASSERT_TRUE(zn::test::eventually([&] { return ledger_of(a).admissions.size() > 2; })) << slurp(a.log_path());
  }
  EXPECT_EQ(ledger_of(a).admissions.size(), 2 + team::kAdmissionShare);
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  std::string joined;
  ASSERT_NO_FATAL_FAILURE(carol_joins_by_code(&joined));
  EXPECT_NE(joined.find("Joined team crew as carol"), std::string::npos) << joined;
  EXPECT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(a), key_of(c).public_key()); }));
}

// ann makes a code, then removes bob; bob's machine, out of the team, types the code: refused with a
// sentence that says why, and every ledger still holds bob out.
TEST_F(TeamNet, ARemovedMachineCannotComeBackWithACodeMadeBeforeItsRemoval) {
  both_up();
  const std::string code = code_of(a);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  auto again = zn(b, {"join", code, "--as", "bob", "--no-setup"});
  EXPECT_NE(again.exit.code, 0) << again.out;
  EXPECT_NE(again.err.find("this machine was removed from the team after this invite was made; ask for a new one"),
            std::string::npos)
      << again.out << again.err;
  EXPECT_FALSE(kv(b, "team").has_value());
  EXPECT_FALSE(team::is_active_member(ledger_of(a), key_of(b).public_key()));
}

// ann removes bob; bob's machine, once it has heard, joins with the link `remove` names (`link`, as
// ann then shows it): the link made with the removal lets bob back in, and both ledgers count him.
TEST_F(TeamNet, ARemovedMachineComesBackByTheLinkRemoveNames) {
  both_up();
  auto removed = zn(a, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("`zephanor-network link` shows the new one"), std::string::npos) << removed.out;
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  auto shown = zn(a, {"link"});
  const auto from = shown.out.find("\n\n");
  ASSERT_TRUE(shown.exit.code == 0 && from != std::string::npos) << shown.out << shown.err;
  const std::string link = shown.out.substr(from + 2, shown.out.find('\n', from + 2) - from - 2);
  auto joined = zn(b, {"join", link, "--as", "bob", "--no-setup"});
  ASSERT_EQ(joined.exit.code, 0) << joined.out << joined.err << slurp(a.log_path());
  EXPECT_NE(joined.out.find("Joined team crew as bob"), std::string::npos) << joined.out;
  EXPECT_TRUE(team::is_active_member(ledger_of(b), key_of(b).public_key()));
  EXPECT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(a), key_of(b).public_key()); }));
}

// Whether bob's machine was removed before it types ann's fresh link of their team.
class InvitedBack : public TeamNet, public ::testing::WithParamInterface<bool> {};

// bob's b1 is off while ann removes it (or not) and makes a fresh link; b1 then runs with a copy whose
// network reaches nobody (its relay is dead: the news cannot come), so it still counts itself in with
// ann. Removed, it asks ann, learns its removal from her and joins at once; still a member, it is
// refused as before and keeps its team.
TEST_P(InvitedBack, AMachineThatHasNotHeardOfItsRemovalJoinsByAFreshLinkAtOnce) {
  const bool removed = GetParam();
  const auto bob = key_of(b).public_key();
  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  if (removed) ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  const std::string link = code_of(a);
  ASSERT_FALSE(link.empty());
  // b1's copy names no relay of the team (the founder's first meta), and its own relay answers nothing.
  team::TeamState copy = ledger_of(b);
  copy.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, key_of(a), team_id);
  {
    auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
    store::kv_put(db, "team", team::team_state_json(copy));
  }
  const auto dead = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
  b.env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = dead;
  b.env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = dead;
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  ASSERT_TRUE(team::is_active_member(ledger_of(b), bob));
  auto joined = zn(b, {"join", link, "--as", "bob", "--no-setup"});
  if (!removed) {
    EXPECT_NE(joined.exit.code, 0) << joined.out;
    EXPECT_NE(joined.err.find("already in team 'crew' (with ann)"), std::string::npos) << joined.err;
    EXPECT_TRUE(team::is_active_member(ledger_of(b), bob));
    EXPECT_EQ(slurp(b.log_path()).find("this machine was removed from the team"), std::string::npos);
    return;
  }
  ASSERT_EQ(joined.exit.code, 0) << joined.out << joined.err << slurp(b.log_path());
  EXPECT_NE(joined.out.find("Joined team crew as bob"), std::string::npos) << joined.out;
  EXPECT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_TRUE(team::is_active_member(ledger_of(b), bob));
  EXPECT_FALSE(kv(b, "removed_from").has_value());
  EXPECT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(a), bob); })) << slurp(a.log_path());
}

INSTANTIATE_TEST_SUITE_P(Ways, InvitedBack, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Removed" : "StillAMember"; });

// An outsider that has seen a link of the team writes one naming its own endpoint; bob, a member, runs
// `join` with it. Only a machine bob counts in is asked whether bob was removed: the outsider is never
// dialled and learns nothing of the ledger (it used to get bob's hello and whole ledger, link secret
// with it), and the join is refused as any join of a team bob is in.
TEST_F(TeamNet, ALinkNamingAnOutsiderAsItsMakerTellsTheOutsiderNothing) {
  start(b);
  ASSERT_TRUE(logged(b, "net: on relay " + relay_url)) << slurp(b.log_path());
  // The outsider, on the team's relay, reads what comes to it on the team protocol and hangs up.
  struct Listening : quic::ProtocolHandler {
    std::atomic<int> connections{0}, frames{0};
    asio::awaitable<void> accept(quic::Connection conn) override {
      ++connections;
      try {
        quic::BiStream stream = co_await conn.accept_bi();
        // a hello, then what else comes before the dialler would wait for an answer
        while (frames < 2) {
          (void)co_await net::read_frame_text(stream.recv);
          ++frames;
        }
      } catch (...) {
        // the stream ended first
      }
      conn.close(0, "bye");
    }
  };
  asio::thread_pool pool{2};
  const auto outsider = crypto::SigningKey::from_seed(std::array<std::uint8_t, 32>{77});
  quic::EndpointBuilder builder(quic::SecretKey::from_seed(outsider.seed()));
  builder.relays({*quic::RelayUrl::parse(relay_url)});
  quic::Endpoint ep = run_on(pool, builder.bind(pool.get_executor()));
  auto listening = std::make_shared<Listening>();
  quic::Router router = quic::RouterBuilder(ep).accept("vantor/1", listening).spawn(pool.get_executor());
  team::TeamLinkContents forged;
  forged.team_id = team_id;
  forged.secret = std::string(32, 'a');
  forged.name = "crew";
  forged.team_relay = relay_url;
  forged.endpoints = {outsider.public_key()};
  auto joined = zn(b, {"join", team::encode_team_link(forged), "--as", "bob", "--no-setup"});
  EXPECT_NE(joined.exit.code, 0) << joined.out;
  EXPECT_NE(joined.err.find("already in team 'crew' (with ann)"), std::string::npos) << joined.err;
  EXPECT_EQ(listening->connections.load(), 0);
  EXPECT_EQ(listening->frames.load(), 0);
  EXPECT_TRUE(team::is_active_member(ledger_of(b), key_of(b).public_key()));
  run_on(pool, router.shutdown());
}

// ann removes bob's b1. On b1, after the restart that follows, `who`, `team` and a send to ann say
// that this machine was removed, by whom, and what to do next, instead of "not in a team yet"; making a
// team of its own clears that.
TEST_F(TeamNet, ARemovedMachineIsToldItWasRemovedByWhomAndWhatToDoNext) {
  both_up();
  ASSERT_EQ(zn(a, {"remove", "b1"}).exit.code, 0);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());

  const std::string said = "his machine (b1) was removed from the team 'crew' by ann on a1; to come back, ask a "
                           "teammate for a new invite and run `zephanor-network join <invite>`";
  auto who = zn(b, {"who"});
  EXPECT_EQ(who.exit.code, 0) << who.err;
  EXPECT_NE(who.out.find("no team (this machine only)"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("T" + said), std::string::npos) << who.out;
  auto team = zn(b, {"team"});
  EXPECT_NE(team.exit.code, 0);
  EXPECT_NE(team.err.find("t" + said), std::string::npos) << team.err;
  auto send = zn(b, {"send", "ann/terminal", "are you there?"});
  EXPECT_NE(send.exit.code, 0);
  EXPECT_NE(send.err.find("t" + said), std::string::npos) << send.err;

  auto made = zn(b, {"init", "solo", "--as", "bob", "--no-setup"});
  ASSERT_EQ(made.exit.code, 0) << made.out << made.err;
  EXPECT_FALSE(kv(b, "removed_from").has_value());
}

}  // namespace
