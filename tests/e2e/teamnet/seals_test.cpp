// What a key that is out signs, handed to real daemons by a machine that still counts: a second leave of
// a machine that left, sealed with lists of its choosing, and a removed senior machine's backdated
// removals, sealed to outweigh the seal of the junior that removed it. Whatever they hold and in
// whatever order it came, the machines end on one answer, and nobody a standing member let in is out.

#include "teamnet.hpp"

namespace {

class Seals : public TeamNet {
 protected:
  static bool active(const team::TeamState& t, const crypto::SigningKey& key) {
    return team::is_active_member(t, key.public_key());
  }
  // With ann's and carol's daemons up, bob (scripted while his daemon is off) lets `fresh` in; then his
  // daemon, once it holds that admission, leaves, sealing the leave with every record of his it holds.
  void bob_lets_in_then_leaves(const crypto::SigningKey& fresh, const std::string& person) {
    const auto bob = key_of(b);
    team::TeamState t = ledger_of(a);
    team::put_member(t, bob, fresh.public_key(), person, person.substr(0, 1) + "1", true);
    {
      auto scripted = scripted_taken(bob, key_of(a));
      scripted->write(net::Wire{net::wire::State{t}});
      ASSERT_TRUE(zn::test::eventually([&] { return active(ledger_of(c), fresh); })) << slurp(c.log_path());
    }
    start(b);
    ASSERT_TRUE(zn::test::eventually([&] { return active(ledger_of(b), fresh); })) << slurp(b.log_path());
    auto left = zn(b, {"leave"});
    ASSERT_EQ(left.exit.code, 0) << left.out << left.err;
    b.daemon.wait();
    ASSERT_TRUE(zn::test::eventually([&] { return !active(ledger_of(a), bob) && !active(ledger_of(c), bob); }))
        << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  }
  // `forged` handed to `to`'s daemon by `from` (a member there), and merged: `to` holds its link, which
  // a standing member signed for this purpose.
  void hand(const crypto::SigningKey& from, Machine& to, team::TeamState forged, const crypto::SigningKey& marker) {
    team::rotate_link(forged, marker);
    const auto link = forged.link;
    auto scripted = scripted_taken(from, key_of(to));
    scripted->write(net::Wire{net::wire::State{std::move(forged)}});
    ASSERT_TRUE(zn::test::eventually([&] { return ledger_of(to).link == link; })) << slurp(to.log_path());
  }
  // A new link made on `from`, once `to` holds it: `to` has merged the whole of `from`'s ledger.
  void synced(Machine& from, Machine& to) {
    auto made = zn(from, {"link", "--new"});
    ASSERT_EQ(made.exit.code, 0) << made.out << made.err;
    const auto link = ledger_of(from).link;
    ASSERT_TRUE(zn::test::eventually([&] { return ledger_of(to).link == link; }))
        << slurp(from.log_path()) << "----\n" << slurp(to.log_path());
  }
  // `m`'s `team --json` lists `person`, or does not.
  void shows(Machine& m, const std::string& person, bool listed) {
    auto shown = zn(m, {"team", "--json"});
    ASSERT_EQ(shown.exit.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\"" + person + "\"") != std::string::npos, listed) << shown.out;
  }
};

// bob lets erin in, then leaves. With ann away, bob's key signs a second leave dated now; erin hands
// carol that leave sealed with an empty list, and then, with carol away, hands ann the same leave sealed
// with all of bob's records. Once the two meet and each has merged the other's ledger, both hold erin
// in and one ledger: which seal came first decides nothing.
TEST_F(Seals, ASecondLeaveSealedTwoWaysSplitsNoTeam) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b), erin = crypto::SigningKey::generate();
  ASSERT_NO_FATAL_FAILURE(bob_lets_in_then_leaves(erin, "erin"));
  team::TeamState to_ann = ledger_of(a);
  team::leave(to_ann, bob, "bob", "b1");
  const auto second = to_ann.members.at(team::key_hex(bob.public_key()));
  ASSERT_NE(second, ledger_of(a).members.at(team::key_hex(bob.public_key())));

  stop(a);
  team::TeamState to_carol = ledger_of(c);
  to_carol.members[team::key_hex(bob.public_key())] = second;
  to_carol.seals[second.sig] = team::sign_seal(team::Seal{bob.public_key(), second.sig, {}}, bob, team_id);
  ASSERT_NO_FATAL_FAILURE(hand(erin, c, to_carol, key_of(a)));
  stop(c);
  start(a);
  ASSERT_NO_FATAL_FAILURE(hand(erin, a, to_ann, key_of(c)));
  start(c);
  ASSERT_NO_FATAL_FAILURE(synced(a, c));
  ASSERT_NO_FATAL_FAILURE(synced(c, a));
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_TRUE(active(held, erin));
    EXPECT_FALSE(active(held, bob));
    ASSERT_NO_FATAL_FAILURE(shows(*m, "erin", true));
  }
  // The wait is for ledgers still on their way; two that already disagree need none.
  if (HasFailure()) return;
  EXPECT_TRUE(zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
}

// Nothing offline: bob lets frank in, then leaves. frank hands ann bob's second leave, dated now and
// sealed with every record of bob's but frank's admission. frank stays in at ann and at carol, whom
// ann passes it on to.
TEST_F(Seals, ASecondLeaveSealedWithoutAnAdmissionRemovesNobody) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b), frank = crypto::SigningKey::generate();
  ASSERT_NO_FATAL_FAILURE(bob_lets_in_then_leaves(frank, "frank"));
  team::TeamState forged = ledger_of(a);
  const std::string admission = forged.admissions.at(team::key_hex(frank.public_key())).sig;
  team::leave(forged, bob, "bob", "b1");
  const auto& second = forged.members.at(team::key_hex(bob.public_key()));
  std::vector<std::string> held = forged.seals.at(second.sig).body.held;
  ASSERT_EQ(std::erase(held, admission), 1u);
  forged.seals[second.sig] = team::sign_seal(team::Seal{bob.public_key(), second.sig, held}, bob, team_id);
  ASSERT_NO_FATAL_FAILURE(hand(frank, a, forged, key_of(c)));
  const auto link = ledger_of(a).link;
  ASSERT_TRUE(zn::test::eventually([&] { return ledger_of(c).link == link; })) << slurp(c.log_path());
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    EXPECT_TRUE(active(ledger_of(*m), frank));
    EXPECT_FALSE(active(ledger_of(*m), bob));
    ASSERT_NO_FATAL_FAILURE(shows(*m, "frank", true));
  }
}

// carol removes bob, admitted before her, while ann is away. bob's key then hands ann, who has not heard,
// records all dated before that removal: a chain of machines of his (he lets the first in, each the
// next), his removals of each, sealed with an empty list, and the payload: eve let in and the team
// renamed. ann takes them; once carol and ann have merged each other's ledgers, carol's sealed removal
// stands at both, and the payload counts nowhere.
TEST_F(Seals, ARemovedSeniorMachineCannotOutweighTheSealOfTheJuniorThatRemovedIt) {
  // bob's records go between the newest record ann holds and carol's removal: the team's records are
  // dated a minute back to leave them room.
  ASSERT_NO_FATAL_FAILURE(three_in_team(60'000));
  const auto bob = key_of(b), eve = crypto::SigningKey::generate();
  std::int64_t newest = 0;
  for (const auto& [_, rec] : ledger_of(a).members) newest = std::max(newest, rec.body.ts);
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  auto removed = zn(c, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  const std::int64_t removed_at = ledger_of(c).members.at(team::key_hex(bob.public_key())).body.ts;
  stop(c);
  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());

  team::TeamState forged = ledger_of(a);
  ASSERT_TRUE(active(forged, bob));
  std::int64_t at = newest + 1;
  for (const auto& [_, rec] : forged.members) ASSERT_LT(rec.body.ts, at);
  auto admit = [&](const crypto::SigningKey& by, const crypto::SigningKey& who, const std::string& person,
                   const std::string& machine) {
    const auto rec = team::sign_member(team::Member{who.public_key(), person, machine, true, at++}, by, team_id);
    forged.admissions[team::key_hex(who.public_key())] = rec;
    forged.members[team::key_hex(who.public_key())] = rec;
  };
  std::vector<crypto::SigningKey> chain;
  for (int i = 0; i < 6; ++i) {
    chain.push_back(crypto::SigningKey::generate());
    admit(i ? chain[i - 1] : bob, chain.back(), "bob", "p" + std::to_string(i));
  }
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const auto removal = team::sign_member(
        team::Member{chain[i].public_key(), "bob", "p" + std::to_string(i), false, at++}, bob, team_id);
    forged.members[team::key_hex(chain[i].public_key())] = removal;
    forged.seals[removal.sig] = team::sign_seal(team::Seal{chain[i].public_key(), removal.sig, {}}, bob, team_id);
  }
  admit(bob, eve, "eve", "e1");
  forged.meta = team::sign_meta(team::Meta{"taken", forged.meta.body.relay, at++}, bob, team_id);
  ASSERT_LT(at, removed_at);
  {
    auto scripted = scripted_taken(bob, key_of(a));
    scripted->write(net::Wire{net::wire::State{forged}});
    ASSERT_TRUE(zn::test::eventually([&] { return active(ledger_of(a), eve); })) << slurp(a.log_path());
  }
  start(c);
  ASSERT_NO_FATAL_FAILURE(synced(c, a));
  ASSERT_NO_FATAL_FAILURE(synced(a, c));
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_FALSE(active(held, eve));
    EXPECT_FALSE(active(held, bob));
    EXPECT_EQ(held.meta.body.name, "crew");
    ASSERT_NO_FATAL_FAILURE(shows(*m, "eve", false));
  }
  // The wait is for ledgers still on their way; two that already disagree need none.
  if (HasFailure()) return;
  EXPECT_TRUE(zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
}

}  // namespace
