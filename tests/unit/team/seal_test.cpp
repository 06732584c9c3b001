// What a removed or departed key can still do with what it signs once it knows it is out: a seal moves
// records only where its own record counts, the founder's admission never moves, and a leave seals
// what its machine signed as a removal does.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "standing_fixture.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"

namespace zn::team {
namespace {

using namespace testing;

// The team of the standing tests, with a removal's or a leave's record and seal written by hand.
struct SealTest : StandingTest {
  Signed<Member> record(const crypto::SigningKey& by, const crypto::SigningKey& who, bool on, std::int64_t ts) {
    const auto& held = team.members.at(k(who)).body;
    return member_record(by, who, held.person, held.machine, on, ts, team.id);
  }
  Signed<Seal> seal(const crypto::SigningKey& by, const Signed<Member>& rec, std::vector<std::string> held) {
    std::sort(held.begin(), held.end());
    return sign_seal(Seal{rec.body.endpoint, rec.sig, std::move(held)}, by, team.id);
  }
};

// ann (the founder) removes bob. bob, told so, signs a removal of ann dated later with a seal of his
// own choosing and offers it, with his old admission as his record, in the exchange with a former
// member. Whatever the seal lists, at ann's and at carol's bob stays out and nothing changes.
TEST_F(SealTest, ARemovedMachineCannotPutItselfBackWithASealOfItsOwn) {
  TeamState removed = team;
  remove_member(removed, ann, bob.public_key(), "bob", "b1", ctx());
  const Signed<Member> anns = removed.members.at(k(bob));
  const Signed<Member> founding = team.admissions.at(k(ann));
  const Signed<Member> admitted = team.admissions.at(k(bob));
  struct Case {
    const char* what;
    std::vector<std::string> held;
  };
  const std::vector<Case> cases = {
      {"a list of ann's removal of bob alone", {anns.sig}},
      {"an empty list", {}},
      {"a list of ann's founding admission and her removal of bob", {founding.sig, anns.sig}},
      {"a list of his own admission", {admitted.sig}},
  };
  for (const auto& c : cases)
    for (const std::int64_t when : {kAt + 5, kAt - 5, std::int64_t{2500}}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(when));
      TeamState bobs = removed;
      const Signed<Member> counter = record(bob, ann, false, when);
      bobs.members[k(ann)] = counter;
      bobs.seals[counter.sig] = seal(bob, counter, c.held);
      bobs.members[k(bob)] = admitted;
      TeamState held = removed;
      merge_state(held, from_former_member(held, bobs, bob.public_key()), ctx());
      EXPECT_FALSE(active(held, bob));
      EXPECT_TRUE(active(held, ann));
      EXPECT_TRUE(active(held, carol));
      EXPECT_EQ(held.members.at(k(bob)), anns);
      EXPECT_EQ(held.members.at(k(ann)), removed.members.at(k(ann)));
      // The whole of it, as a machine that never heard of the removal takes it: once ann's removal
      // arrives, the same.
      TeamState other = team, anns_copy = removed;
      merge_state(other, bobs, ctx());
      merge_state(other, removed, ctx());
      merge_state(anns_copy, other, ctx());
      EXPECT_FALSE(active(other, bob));
      EXPECT_TRUE(active(other, ann));
      EXPECT_EQ(team_state_json(other), team_state_json(anns_copy));
    }
}

// A seal holds only where its record counts: a removal by a machine already out (its own seal moving
// everything of the founder's but what made it out) moves nothing, and the founder's own admission is
// never moved, whoever seals what.
TEST_F(SealTest, ASealMovesRecordsOnlyWhereItsRecordCounts) {
  TeamState t = team;
  remove_member(t, ann, bob.public_key(), "bob", "b1", ctx());
  const Signed<Member> counter = record(bob, ann, false, kAt + 5);
  t.members[k(ann)] = counter;
  t.seals[counter.sig] = seal(bob, counter, {t.members.at(k(bob)).sig});
  const Standing standing(t, {}, nullptr);
  EXPECT_FALSE(standing.counts(counter));
  EXPECT_FALSE(standing.seals_holding().contains(counter.sig));
  EXPECT_TRUE(standing.seals_holding().contains(t.members.at(k(bob)).sig));
  const auto founding = team.admissions.at(k(ann));
  EXPECT_FALSE(standing.placed(ann.public_key(), founding.sig, founding.body.ts).late);
  EXPECT_TRUE(standing.counts(founding));
  EXPECT_TRUE(standing.counts(t.members.at(k(bob))));
  EXPECT_FALSE(standing.active(bob.public_key()));
}

// carol removes dave; dave, told so, lets a machine of his own in (dated before his removal) and that
// machine removes carol, dated before it too; a machine that has not heard of the removal takes them.
// Once the removal arrives, carol's seal (which does not list dave's admission of that machine) holds:
// the machine never counts, nor its removal of carol.
TEST_F(SealTest, ASealHoldsAgainstAMachineTheRemovedOneLetInUnseen) {
  TeamState removed = team;
  remove_member(removed, carol, dave.public_key(), "dave", "d1", ctx());
  const std::int64_t at = removed.members.at(k(dave)).body.ts;
  TeamState daves = team;
  admit(daves, dave, fresh, "fay", "f1", at - 20);
  daves.members[k(carol)] = member_record(fresh, carol, "carol", "c1", false, at - 10, team.id);
  TeamState other = team;
  merge_state(other, daves, ctx());
  ASSERT_FALSE(active(other, carol));
  merge_state(other, removed, ctx());
  EXPECT_TRUE(active(other, carol));
  EXPECT_TRUE(active(other, eve));
  EXPECT_FALSE(active(other, dave));
  EXPECT_FALSE(active(other, fresh));
}

// bob leaves while carol is away; carol never hears of it, and bob's key brings her records dated 1 ms
// before his leave: a machine let in, dave removed, the team renamed. She takes them until the leave
// reaches her, then drops every one: the leave is sealed with what bob had signed.
TEST_F(SealTest, WhatADepartedKeySignsCountsNowhereOnceItsLeaveIsHeld) {
  TeamState left = team;
  leave(left, bob, "bob", "b1", ctx());
  const Signed<Member> leaving = left.members.at(k(bob));
  ASSERT_TRUE(left.seals.contains(leaving.sig));
  ASSERT_FALSE(active(left, bob));
  const std::int64_t before = leaving.body.ts - 1;
  TeamState bobs = team;
  admit(bobs, bob, fresh, "fay", "f1", before);
  bobs.members[k(dave)] = record(bob, dave, false, before);
  bobs.meta = sign_meta(Meta{"pwned", std::nullopt, before}, bob, team.id);
  TeamState carols = team;
  merge_state(carols, bobs, ctx());
  ASSERT_TRUE(active(carols, fresh));
  ASSERT_FALSE(active(carols, dave));
  ASSERT_EQ(carols.meta.body.name, "pwned");
  // The leave arrives: from ann, and the other way round (bob's records reaching a machine holding it).
  TeamState anns = left;
  merge_state(carols, left, ctx());
  merge_state(anns, carols, ctx());
  for (const TeamState* t : {&carols, &anns}) {
    EXPECT_FALSE(active(*t, bob));
    EXPECT_FALSE(active(*t, fresh));
    EXPECT_TRUE(active(*t, dave));
    EXPECT_EQ(t->meta.body.name, "crew");
  }
  EXPECT_EQ(team_state_json(carols), team_state_json(anns));
  // Each machine says in its log what the leave's seal set aside: bob's admission of fay, his removal of
  // dave and his renaming, each once.
  const auto aside = set_aside(anns, {&bobs, &carols});
  ASSERT_EQ(aside.size(), 3u);
  EXPECT_NE(aside[1].find("a removal of " + k(dave).substr(0, 10)), std::string::npos) << aside[1];
  EXPECT_NE(aside[0].find(k(bob).substr(0, 10) + "'s leave"), std::string::npos) << aside[0];
  EXPECT_TRUE(set_aside(team, {&bobs}).empty());
  // A second leave bob signs later, dated before the first and sealed with nothing: a key's first exit
  // puts it out, and a leave's seal is that key's own word, which never moves another of its exits, so
  // the earlier-dated one stands; every machine says so alike, whichever leave it heard of first. (What
  // bob signed between the two dates is lost with it: only the seals of the members that took the first
  // leave could tell which was signed first.)
  TeamState in = team;
  admit(in, bob, fresh, "fay", "f1", kAt - 100);
  TeamState gone = in;
  leave(gone, bob, "bob", "b1", ctx());
  TeamState again = gone;
  const Signed<Member> earlier = member_record(bob, bob, "bob", "b1", false, kAt - 200, team.id);
  again.members[k(bob)] = earlier;
  again.seals[earlier.sig] = seal(bob, earlier, {});
  TeamState held = gone, other = in;
  merge_state(held, again, ctx());
  merge_state(other, again, ctx());
  merge_state(other, gone, ctx());
  for (const TeamState* t : {&held, &other}) {
    EXPECT_FALSE(active(*t, bob));
    EXPECT_EQ(t->members.at(k(bob)).sig, earlier.sig);
    EXPECT_TRUE(active(*t, eve));
  }
  EXPECT_EQ(team_state_json(held), team_state_json(other));
}

// The remover's seal is decided before a seal of the key it removes, or of a machine that key let in
// unseen: bob, removed by dave, seals a removal of carol (or has a puppet do so) dated before his own
// removal. Weighed first, that seal would move carol's removal of fay after it, fay's removal of dave
// (made unaware) would count, and dave's removal of bob not.
TEST_F(SealTest, ARemoversSealIsDecidedBeforeTheSealsOfTheKeyItRemoves) {
  const crypto::SigningKey puppet = machine_key(9);
  for (const bool through_puppet : {false, true}) {
    SCOPED_TRACE(through_puppet ? "a puppet's seal" : "bob's own seal");
    TeamState t = team;
    admit(t, ann, fresh, "fay", "f1", 5500);
    t.members[k(fresh)] = member_record(carol, fresh, "fay", "f1", false, 6000, team.id);
    const auto fay_removes_dave = record(fresh, dave, false, 7000);
    remove_member(t, dave, bob.public_key(), "bob", "b1", ctx());
    const std::int64_t at = t.members.at(k(bob)).body.ts;
    const crypto::SigningKey& signer = through_puppet ? puppet : bob;
    if (through_puppet) admit(t, bob, puppet, "pup", "p", at - 60);
    const auto removes_carol = record(signer, carol, false, at - 50);
    t.seals[removes_carol.sig] = seal(signer, removes_carol, {});
    const Standing standing(t, {&fay_removes_dave, &removes_carol}, nullptr);
    EXPECT_TRUE(standing.seals_holding().contains(t.members.at(k(bob)).sig));
    EXPECT_FALSE(standing.counts(removes_carol));
    EXPECT_FALSE(standing.counts(fay_removes_dave));
    EXPECT_TRUE(standing.active(carol.public_key()));
    EXPECT_TRUE(standing.active(dave.public_key()));
    EXPECT_FALSE(standing.active(bob.public_key()));
    EXPECT_FALSE(standing.active(puppet.public_key()));
  }
}

// A seal speaks only where its exit counts, also once a later seal holds. bob removes dave while apart
// from ann, and dave, not knowing, removes carol; carol removes eve, who lets frank in unseen; ann then
// removes bob, her seal without bob's removal of dave. ann's seal says that removal came once bob was
// out: dave stands, his removal of carol counts, so carol's removal of eve does not, nor her seal.
TEST_F(SealTest, ASealWhoseExitALaterSealUndoesHoldsNothing) {
  TeamState t = team;
  const auto bob_removes_dave = record(bob, dave, false, 6000);
  const auto dave_removes_carol = record(dave, carol, false, 7000);
  TeamState carols = t;
  carols.members[k(dave)] = bob_removes_dave;
  remove_member(carols, carol, eve.public_key(), "eve", "e1", ctx());
  admit(t, eve, fresh, "fay", "f1", 8000);  // unseen by carol
  TeamState anns = team;
  clock.ms += 1000;
  remove_member(anns, ann, bob.public_key(), "bob", "b1", ctx());
  TeamState all = t;
  for (const auto* c : {&carols, &anns}) all.seals.insert(c->seals.begin(), c->seals.end());
  all.members[k(eve)] = carols.members.at(k(eve));
  all.members[k(bob)] = anns.members.at(k(bob));
  all.members[k(carol)] = dave_removes_carol;
  const Standing standing(all, {&bob_removes_dave}, nullptr);
  EXPECT_TRUE(standing.seals_holding().contains(anns.members.at(k(bob)).sig));
  EXPECT_FALSE(standing.seals_holding().contains(carols.members.at(k(eve)).sig));
  EXPECT_FALSE(standing.counts(bob_removes_dave));
  EXPECT_TRUE(standing.counts(dave_removes_carol));
  EXPECT_FALSE(standing.counts(carols.members.at(k(eve))));
  EXPECT_TRUE(standing.active(fresh.public_key()));
  EXPECT_TRUE(standing.active(dave.public_key()));
  EXPECT_FALSE(standing.active(bob.public_key()));
}

// A seal whose exit does not count until a later-dated seal holds is weighed again once it does. carol
// removes dave (dave had let fay in, unseen by her); bob, apart from ann, had removed carol before; ann
// then removes bob without that removal in her seal. ann's seal puts bob's removal of carol after bob
// is out, so carol stands, her removal of dave counts, and her seal sets dave's admission of fay aside.
TEST_F(SealTest, ASealIsWeighedAgainOnceTheSealItWaitsOnHolds) {
  const auto bob_removes_carol = record(bob, carol, false, 6000);
  TeamState carols = team;
  remove_member(carols, carol, dave.public_key(), "dave", "d1", ctx());
  TeamState anns = team;
  clock.ms += 1000;
  remove_member(anns, ann, bob.public_key(), "bob", "b1", ctx());
  TeamState all = team;
  admit(all, dave, fresh, "fay", "f1", 8000);  // unseen by carol
  for (const auto* c : {&carols, &anns}) all.seals.insert(c->seals.begin(), c->seals.end());
  all.members[k(dave)] = carols.members.at(k(dave));
  all.members[k(bob)] = anns.members.at(k(bob));
  const Standing standing(all, {&bob_removes_carol}, nullptr);
  EXPECT_TRUE(standing.seals_holding().contains(anns.members.at(k(bob)).sig));
  EXPECT_TRUE(standing.seals_holding().contains(carols.members.at(k(dave)).sig));
  EXPECT_FALSE(standing.counts(bob_removes_carol));
  EXPECT_TRUE(standing.active(carol.public_key()));
  EXPECT_FALSE(standing.active(dave.public_key()));
  EXPECT_FALSE(standing.active(fresh.public_key()));
}

// A departed key seals its leave again with another list: every machine keeps the same one of the two,
// whichever it heard of first.
TEST_F(SealTest, TwoSealsOfOneExitEndAlikeWhicheverCameFirst) {
  TeamState left = team;
  leave(left, bob, "bob", "b1", ctx());
  const Signed<Member> exit = left.members.at(k(bob));
  TeamState again = left;
  again.seals[exit.sig] = seal(bob, exit, {});
  TeamState first = team, second = team;
  merge_state(first, left, ctx());
  merge_state(first, again, ctx());
  merge_state(second, again, ctx());
  merge_state(second, left, ctx());
  EXPECT_EQ(first.seals, second.seals);
  EXPECT_EQ(team_state_json(first), team_state_json(second));
}

// A removed machine's flood of its own machines removing each other, sealed, leaves the remover's seal
// holding (it overrides every seal of a machine let in through what it sets aside), and none of them
// counts.
TEST_F(SealTest, AFloodOfSealedPuppetsLeavesTheRemoversSealHolding) {
  TeamState t = team;
  remove_member(t, ann, bob.public_key(), "bob", "b1", ctx());
  const std::int64_t at = t.members.at(k(bob)).body.ts;
  std::vector<crypto::SigningKey> puppets;
  for (int i = 0; i < 40; ++i) {
    puppets.push_back(machine_key(50 + i));
    admit(t, bob, puppets.back(), "pup" + std::to_string(i), "p", at - 100 + i);
  }
  // Each removes the next, which it did not see let in: a seal that would move that machine's records.
  for (int i = 0; i + 1 < 40; ++i) {
    const auto gone = member_record(puppets[i], puppets[i + 1], "pup" + std::to_string(i + 1), "p", false,
                                    at - 50 + i, team.id);
    t.members[k(puppets[i + 1])] = gone;
    t.seals[gone.sig] = seal(puppets[i], gone, {});
    admit(t, puppets[i + 1], machine_key(100 + i), "kid" + std::to_string(i), "k", at - 60 + i);
  }
  const Standing standing(t, {}, nullptr);
  EXPECT_TRUE(standing.seals_holding().contains(t.members.at(k(bob)).sig));
  EXPECT_FALSE(standing.active(bob.public_key()));
  for (const auto& p : puppets) EXPECT_FALSE(standing.active(p.public_key()));
  EXPECT_TRUE(standing.active(carol.public_key()));
  // The flood costs no replay of its own: ann's seal, tried once, refuses every puppet's seal.
  EXPECT_LE(standing.replays(), 3u);
}

// bob leaves and ann witnesses it. bob's key then lets a puppet in, dated before the leave, and a witness
// seal of the leave listing that admission comes from a machine that is not a member that took it:
// the puppet itself (let in through bob), or dave once ann has removed him (his witness, not in her
// seal, placed after his removal). Neither vouches: the puppet stays out. dave's witness signed while
// he stood, which ann's seal of his removal lists, still does.
TEST_F(SealTest, WitnessSealsCountOnlyFromMembersThatStoodApartFromTheKeyThatLeft) {
  TeamState gone = team;
  leave(gone, bob, "bob", "b1", ctx());
  const Signed<Member> exit = gone.members.at(k(bob));
  ASSERT_TRUE(witness_leaves(gone, ann, ctx()));
  ASSERT_FALSE(witness_leaves(gone, ann, ctx()));  // one of each member
  const Signed<Member> pup = member_record(bob, fresh, "pup", "p1", true, exit.body.ts - 100, team.id);
  auto with_pup = [&](TeamState t) {
    t.admissions[k(fresh)] = pup;
    t.members[k(fresh)] = pup;
    return t;
  };
  auto vouch = [&](TeamState& t, const crypto::SigningKey& by) {
    t.witnesses[witness_key(exit.sig, by.public_key())] =
        sign_witness(Seal{bob.public_key(), exit.sig, {pup.sig}}, by, team.id);
  };
  struct Case {
    const char* what;
    std::function<TeamState()> make;
    bool counts;
  };
  const std::vector<Case> cases = {
      {"nobody vouches", [&] { return with_pup(gone); }, false},
      {"the puppet vouches for itself",
       [&] {
         TeamState t = with_pup(gone);
         vouch(t, fresh);
         return t;
       },
       false},
      {"dave vouches once removed",
       [&] {
         TeamState t = gone;
         clock.ms = exit.body.ts + 1000;
         remove_member(t, ann, dave.public_key(), "dave", "d1", ctx());
         t = with_pup(t);
         vouch(t, dave);
         return t;
       },
       false},
      {"dave vouched while he stood, in ann's seal of his removal",
       [&] {
         TeamState t = with_pup(gone);
         vouch(t, dave);
         clock.ms = exit.body.ts + 1000;
         remove_member(t, ann, dave.public_key(), "dave", "d1", ctx());
         return t;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TeamState t = c.make();
    EXPECT_EQ(active(t, fresh), c.counts);
    EXPECT_FALSE(active(t, bob));
    // A copy that takes it ends alike.
    TeamState other = gone;
    merge_state(other, t, ctx());
    EXPECT_EQ(active(other, fresh), c.counts);
  }
}

// A witness seal is read, merged and kept only as what it is: under its signer's key for that leave,
// not signed by the key that left, its signature checked as a witness's (a seal's signature does not
// pass for one); it goes once its key is no longer out by a leave of its own.
TEST_F(SealTest, WitnessSealsAreMergedUnderTheirOwnKeyAndPrunedWithTheLeave) {
  TeamState gone = team;
  leave(gone, bob, "bob", "b1", ctx());
  const Signed<Member> exit = gone.members.at(k(bob));
  TeamState witnessed = gone;
  ASSERT_TRUE(witness_leaves(witnessed, carol, ctx()));
  const std::string key = witness_key(exit.sig, carol.public_key());
  ASSERT_TRUE(witnessed.witnesses.contains(key));
  EXPECT_EQ(team_state_from_json(team_state_json(witnessed)), witnessed);
  const Signed<Seal> good = witnessed.witnesses.at(key);
  struct Case {
    const char* what;
    std::string key;
    Signed<Seal> w;
    bool taken;
  };
  Signed<Seal> as_seal = sign_seal(good.body, carol, team.id);
  Signed<Seal> own = sign_witness(good.body, bob, team.id);
  const std::vector<Case> cases = {
      {"carol's", key, good, true},
      {"under another key", witness_key(exit.sig, dave.public_key()), good, false},
      {"signed as a seal", key, as_seal, false},
      {"signed by the key that left", witness_key(exit.sig, bob.public_key()), own, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState theirs = gone, ours = gone;
    theirs.witnesses[c.key] = c.w;
    merge_state(ours, theirs, ctx());
    EXPECT_EQ(ours.witnesses.contains(c.key), c.taken);
  }
  // Let in again: the leave is no longer its current record, and its witnesses go.
  TeamState back = witnessed;
  clock.ms = exit.body.ts + 1000;
  put_member(back, ann, bob.public_key(), "bob", "b1", true, ctx());
  prune(back, ctx());
  EXPECT_TRUE(active(back, bob));
  EXPECT_TRUE(back.witnesses.empty());
}

}  // namespace
}  // namespace zn::team
