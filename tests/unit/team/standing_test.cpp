// Membership as a function of the records held: what a frame lacking records, mutual removals, an
// honest leave, a removed key's backdated records and a flood of invites or admissions do to a ledger.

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

// A frame from an active member that holds its removal of the founder and lacks every record the founder
// signed: the removal counts (any member may remove another), and nothing else is lost, whoever gets it.
TEST_F(StandingTest, AFrameLackingRecordsDropsNothingTheReceiverHolds) {
  TeamState forged = team;
  std::erase_if(forged.admissions, [&](const auto& e) { return e.second.by == ann.public_key(); });
  std::erase_if(forged.members, [&](const auto& e) { return e.second.by == ann.public_key(); });
  forged.invites.clear();
  forged.link.reset();
  forged.members[k(ann)] = removal(bob, ann, 9000);
  for (const auto* receiver : {&carol, &ann}) {
    SCOPED_TRACE(receiver == &carol ? "sent to carol" : "sent to ann");
    TeamState held = team;
    merge_state(held, forged, ctx());
    EXPECT_EQ(held.admissions, team.admissions);
    for (const auto& [key, rec] : team.members)
      if (key != k(ann)) EXPECT_EQ(held.members.at(key), rec);
    EXPECT_EQ(held.link, team.link);
    EXPECT_FALSE(active(held, ann));
    for (const auto* m : {&bob, &carol, &dave, &eve}) EXPECT_TRUE(active(held, *m));
  }
  // Without the removal, the same lacking frame changes nothing at all.
  forged.members.erase(k(ann));
  TeamState held = team;
  EXPECT_FALSE(merge_state(held, forged, ctx()));
  EXPECT_EQ(team_state_json(held), team_state_json(team));
}

// Two members remove each other while apart: every side ends on one ledger. The earlier removal stands,
// unless the other machine is the senior (let in earlier at the same depth) and removed its remover.
TEST_F(StandingTest, MutualRemovalsResolveAlikeEverywhere) {
  struct Case {
    const char* what;
    std::int64_t bob_removes_carol, carol_removes_bob;
    bool bob_stays;
  };
  const std::vector<Case> cases = {
      {"bob first, and senior", 10'000, 11'000, true},
      {"carol first, bob senior", 11'000, 10'000, true},
      {"the same millisecond", 10'000, 10'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState bobs = team, carols = team;
    bobs.members[k(carol)] = removal(bob, carol, c.bob_removes_carol);
    carols.members[k(bob)] = removal(carol, bob, c.carol_removes_bob);
    TeamState dave_side = team;
    merge_state(dave_side, carols, ctx());
    const TeamState met = meet(bobs, dave_side);
    EXPECT_EQ(active(met, bob), c.bob_stays);
    EXPECT_EQ(active(met, carol), !c.bob_stays);
    EXPECT_TRUE(active(met, eve));  // let in by carol before: stays
  }
  // Between carol and dave (let in after her), carol's removal stands even when it is the later one.
  const TeamState met = remove_each_other(carol, dave, 11'000, 10'000);
  EXPECT_TRUE(active(met, carol));
  EXPECT_FALSE(active(met, dave));
}

// bob makes an invite, then leaves; one member hears of the invite first, another of the leave: both
// end on the same ledger, without the invite (a machine that is out lets nobody in).
TEST_F(StandingTest, AnInviteMadeBeforeALeaveIsKeptOrDroppedByAllAlike) {
  TeamState with_invite = team;
  const std::string hash = invite_hash("code");
  with_invite.invites[hash] =
      sign_invite(Invite{hash, kAt + kOneDay, std::nullopt, std::nullopt, 6000, false}, bob, team.id);
  TeamState left = with_invite;
  left.members[k(bob)] = member_record(bob, bob, "bob", "b1", false, 7000, team.id);
  TeamState ann_side = team, carol_side = team;
  merge_state(ann_side, with_invite, ctx());
  EXPECT_TRUE(ann_side.invites.contains(hash));
  merge_state(ann_side, left, ctx());
  TeamState only_leave = left;
  only_leave.invites.erase(hash);
  merge_state(carol_side, only_leave, ctx());
  merge_state(carol_side, with_invite, ctx());
  const TeamState met = meet(ann_side, carol_side);
  EXPECT_FALSE(met.invites.contains(hash));
  EXPECT_FALSE(active(met, bob));
}

// What bob can still sign once carol has removed him at 10,000 with a removal that has no seal (as
// older peers write it, see DESIGN.md): records dated before that count as if signed then; records
// dated after count nowhere.
TEST_F(StandingTest, ARemovedKeySignsOnlyWhatItsBackdatingAllows) {
  TeamState removed = team;
  removed.members[k(bob)] = removal(carol, bob, 10'000);
  rotate_link(removed, carol, ctx());
  struct Case {
    const char* what;
    std::function<void(TeamState&)> sign;
    std::function<bool(const TeamState&)> holds;
  };
  const std::vector<Case> cases = {
      {"a machine let in before the removal's date is a member",
       [&](TeamState& t) { admit(t, bob, fresh, "fay", "f1", 9'000); },
       [&](const TeamState& t) { return active(t, fresh) && !active(t, bob); }},
      {"a machine let in after it is not, nor kept",
       [&](TeamState& t) { admit(t, bob, fresh, "fay", "f1", 11'000); },
       [&](const TeamState& t) { return !active(t, fresh) && !t.admissions.contains(k(fresh)); }},
      {"dave, whose record is older than the date picked, removed",
       [&](TeamState& t) { t.members[k(dave)] = removal(bob, dave, 9'000); },
       [&](const TeamState& t) { return !active(t, dave) && !active(t, bob); }},
      {"its remover carol, senior to it? no: bob is senior and comes back",
       [&](TeamState& t) { t.members[k(carol)] = removal(bob, carol, 9'000); },
       [&](const TeamState& t) { return !active(t, carol) && active(t, bob); }},
      {"dave removed after the removal's date: nothing",
       [&](TeamState& t) { t.members[k(dave)] = removal(bob, dave, 11'000); },
       [&](const TeamState& t) { return active(t, dave) && !active(t, bob); }},
      {"made active again by a machine it let in: no",
       [&](TeamState& t) {
         admit(t, bob, fresh, "fay", "f1", 9'000);
         t.members[k(bob)] = member_record(fresh, bob, "bob", "b1", true, 12'000, t.id);
       },
       [&](const TeamState& t) { return active(t, fresh) && !active(t, bob); }},
      {"its own record making it active: no",
       [&](TeamState& t) { t.members[k(bob)] = member_record(bob, bob, "bob", "b1", true, 12'000, t.id); },
       [&](const TeamState& t) { return !active(t, bob); }},
      {"an invite dated before: dropped, as bob is out",
       [&](TeamState& t) {
         const std::string h = invite_hash("old");
         t.invites[h] = sign_invite(Invite{h, kAt + kOneDay, std::nullopt, std::nullopt, 9'000, false}, bob, t.id);
       },
       [&](const TeamState& t) { return !t.invites.contains(invite_hash("old")); }},
      {"a link dated before: older than the removal's new link, not taken",
       [&](TeamState& t) { t.link = sign_link(Link{"00112233445566778899aabbccddeeff", 9'000}, bob, t.id); },
       [&](const TeamState& t) { return t.link->by == carol.public_key(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState bobs = team;
    c.sign(bobs);
    TeamState held = removed;
    merge_state(held, bobs, ctx());
    EXPECT_TRUE(c.holds(held));
    // A machine that had taken bob's records first ends the same.
    TeamState other = team;
    merge_state(other, bobs, ctx());
    EXPECT_EQ(team_state_json(meet(other, removed)), team_state_json(held));
  }
  // carol, senior to eve, cannot be removed by eve backdating a removal once carol removed eve.
  const TeamState met = remove_each_other(carol, eve, 10'000, 9'000);
  EXPECT_TRUE(active(met, carol));
  EXPECT_FALSE(active(met, eve));
}

// carol removes bob the way `remove` does, sealing what of bob's she holds (his admission of gus, made
// before). Whatever date bob then writes, nothing more he signs counts, at carol's or at a machine
// that took his records first and then met her; only his removal of his remover, where he is the
// senior of the two, settles their two removals his way.
TEST_F(StandingTest, ASealedRemovalLeavesTheRemovedKeyNothingWhateverDateItWrites) {
  const crypto::SigningKey gus = machine_key(7);
  TeamState base = team;
  admit(base, bob, gus, "gus", "g1", 6000);
  TeamState removed = base;
  remove_member(removed, carol, bob.public_key(), "bob", "b1", ctx());
  rotate_link(removed, carol, ctx());
  const std::int64_t at = removed.members.at(k(bob)).body.ts;
  ASSERT_EQ(removed.seals.size(), 1u);
  ASSERT_FALSE(active(removed, bob));
  ASSERT_TRUE(active(removed, gus));
  struct Case {
    const char* what;
    std::function<void(TeamState&)> sign;
    std::function<bool(const TeamState&)> holds;
  };
  const std::vector<Case> cases = {
      {"a machine let in, dated long before the removal",
       [&](TeamState& t) { admit(t, bob, fresh, "fay", "f1", 7'000); },
       [&](const TeamState& t) { return !active(t, fresh) && !t.admissions.contains(k(fresh)); }},
      {"a machine let in, dated 1 ms before the removal",
       [&](TeamState& t) { admit(t, bob, fresh, "fay", "f1", at - 1); },
       [&](const TeamState& t) { return !active(t, fresh) && !t.admissions.contains(k(fresh)); }},
      {"a machine let in, dated after the removal",
       [&](TeamState& t) { admit(t, bob, fresh, "fay", "f1", at + 1); },
       [&](const TeamState& t) { return !active(t, fresh) && !t.admissions.contains(k(fresh)); }},
      {"dave removed, dated before",
       [&](TeamState& t) { t.members[k(dave)] = removal(bob, dave, at - 1); },
       [&](const TeamState& t) { return active(t, dave) && !active(t, bob); }},
      {"the team renamed and moved to another relay, dated before",
       [&](TeamState& t) { t.meta = sign_meta(Meta{"gone", "https://elsewhere.example/", at - 1}, bob, t.id); },
       [&](const TeamState& t) { return t.meta == removed.meta; }},
      {"a link dated before, newer than carol's",
       [&](TeamState& t) { t.link = sign_link(Link{"00112233445566778899aabbccddeeff", at + 5}, bob, t.id); },
       [&](const TeamState& t) { return t.link->by == carol.public_key(); }},
      {"an invite dated before",
       [&](TeamState& t) {
         const std::string h = invite_hash("old");
         t.invites[h] = sign_invite(Invite{h, kAt + kOneDay, std::nullopt, std::nullopt, at - 1, false}, bob, t.id);
       },
       [&](const TeamState& t) { return !t.invites.contains(invite_hash("old")); }},
      {"a machine let in before, then making him active again",
       [&](TeamState& t) {
         admit(t, bob, fresh, "fay", "f1", at - 1);
         t.members[k(bob)] = member_record(fresh, bob, "bob", "b1", true, at + 10, t.id);
       },
       [&](const TeamState& t) { return !active(t, fresh) && !active(t, bob); }},
      {"his removal of carol, who is junior to him: his removal stands, hers not",
       [&](TeamState& t) { t.members[k(carol)] = removal(bob, carol, at - 1); },
       [&](const TeamState& t) { return !active(t, carol) && active(t, bob) && active(t, gus); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState bobs = base;
    c.sign(bobs);
    TeamState held = removed;
    merge_state(held, bobs, ctx());
    EXPECT_TRUE(c.holds(held));
    // A machine that took bob's records first, before it heard of the removal, ends the same.
    TeamState other = base;
    merge_state(other, bobs, ctx());
    const TeamState met = meet(other, removed);
    EXPECT_EQ(team_state_json(met), team_state_json(held));
  }
}

// An older peer's copy lacks the seal; a newer peer that holds it keeps it, and what the seal bounds stays
// out when the two meet. The seal goes with its removal: a ledger where bob's record is another drops it.
TEST_F(StandingTest, ASealTravelsWithItsRemoval) {
  TeamState removed = team;
  remove_member(removed, carol, bob.public_key(), "bob", "b1", ctx());
  const std::int64_t at = removed.members.at(k(bob)).body.ts;
  TeamState older_peer = removed;
  older_peer.seals.clear();
  admit(older_peer, bob, fresh, "fay", "f1", at - 1);
  ASSERT_TRUE(active(older_peer, fresh));
  TeamState held = removed;
  merge_state(held, older_peer, ctx());
  EXPECT_FALSE(active(held, fresh));
  EXPECT_EQ(held.seals, removed.seals);
  // A forged seal (signed by another than the remover) is not taken.
  TeamState forged = team;
  forged.members[k(bob)] = removed.members.at(k(bob));
  Seal empty{bob.public_key(), removed.members.at(k(bob)).sig, {}};
  forged.seals[empty.removal] = sign_seal(empty, dave, team.id);
  TeamState plain = team;
  merge_state(plain, forged, ctx());
  EXPECT_TRUE(plain.seals.empty());
  EXPECT_FALSE(active(plain, bob));
  // Once bob is let in again, the seal of the removal no longer held goes.
  TeamState back = removed;
  back.members[k(bob)] = member_record(ann, bob, "bob", "b1", true, at + 10, team.id);
  prune(back, ctx());
  EXPECT_TRUE(back.seals.empty());
}

// What a former member's ledger may bring: only its removal of its remover (with that removal's seal and
// its own record as it holds it); every other record it holds, whoever signed it, is left out.
TEST_F(StandingTest, AFormerMembersLedgerBringsOnlyItsRemovalOfItsRemover) {
  TeamState removed = team;
  remove_member(removed, carol, bob.public_key(), "bob", "b1", ctx());
  const std::int64_t at = removed.members.at(k(bob)).body.ts;
  struct Case {
    const char* what;
    std::function<void(TeamState&)> sign;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"its removal of carol", [&](TeamState& t) { remove_member(t, bob, carol.public_key(), "carol", "c1", ctx()); },
       true},
      {"its removal of dave", [&](TeamState& t) { t.members[k(dave)] = removal(bob, dave, at - 1); }, false},
      {"a removal of carol by dave", [&](TeamState& t) { t.members[k(carol)] = removal(dave, carol, at + 1); }, false},
      {"a machine let in", [&](TeamState& t) { admit(t, ann, fresh, "fay", "f1", at + 1); }, false},
      {"a new meta", [&](TeamState& t) { set_meta_relay(t, ann, "https://elsewhere.example/", ctx()); }, false},
      {"a new link", [&](TeamState& t) { rotate_link(t, ann, ctx()); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState bobs = team;
    c.sign(bobs);
    const TeamState taken = from_former_member(removed, bobs, bob.public_key());
    TeamState expected = removed;
    if (c.taken) {
      expected.members[k(carol)] = bobs.members.at(k(carol));
      expected.members[k(bob)] = bobs.members.at(k(bob));
      expected.seals.insert(bobs.seals.begin(), bobs.seals.end());
    }
    EXPECT_EQ(taken, expected);
  }
  // bob is senior to carol: merged, his removal of her stands and hers does not.
  TeamState bobs = team;
  remove_member(bobs, bob, carol.public_key(), "carol", "c1", ctx());
  TeamState held = removed;
  merge_state(held, from_former_member(removed, bobs, bob.public_key()), ctx());
  EXPECT_TRUE(active(held, bob));
  EXPECT_FALSE(active(held, carol));
}

// One member's flood of invites or admissions fills no more than its share; the rest is pruned alike.
TEST_F(StandingTest, OneMemberCannotFillTheLedger) {
  TeamState flood = team;
  // Expired invites go; live ones past bob's share go, the oldest first.
  for (int i = 0; i < 3000; ++i) {
    const std::string h = invite_hash("x" + std::to_string(i));
    const std::int64_t expires = i < 1000 ? 5 : kAt + kOneDay;
    flood.invites[h] = sign_invite(Invite{h, expires, std::nullopt, std::nullopt, 6000 + i, false}, bob, team.id);
  }
  TeamState held = team;
  merge_state(held, flood, ctx());
  std::size_t bobs = 0;
  for (const auto& [h, inv] : held.invites) bobs += inv.by == bob.public_key();
  const std::size_t share = kMaxLedgerInvites / 5 - 1;  // five active members
  EXPECT_EQ(bobs, share);
  EXPECT_TRUE(held.invites.contains(invite_hash("x2999")));
  EXPECT_FALSE(held.invites.contains(invite_hash("x1000")));
  EXPECT_TRUE(link_works(held));

  // Admissions: bob lets in more than his share; the earliest stay and count, the rest are pruned.
  TeamState machines = team;
  for (std::size_t i = 0; i < kAdmissionShare + 20; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = 0x77;
    const auto m = crypto::SigningKey::from_seed(seed);
    admit(machines, bob, m, "m" + std::to_string(i), "x", 6000 + static_cast<std::int64_t>(i));
  }
  TeamState took = team;
  merge_state(took, machines, ctx());
  std::size_t let_in = 0;
  for (const auto& [key, rec] : took.admissions) let_in += rec.by == bob.public_key();
  EXPECT_EQ(let_in, kAdmissionShare);
  EXPECT_EQ(took.admissions.size(), took.members.size());
  // Removing bob keeps the machines he let in before.
  put_member(took, ann, bob.public_key(), "bob", "b1", false, ctx());
  prune(took, ctx());
  EXPECT_EQ(active_member_endpoints(took).size(), 4 + kAdmissionShare);
}

// Machines that never counted go, unless one they let in, however far down, is kept: bob, removed,
// lets in a chain x1 -> x2 -> x3 whose last machine signed its own leave (kept, so its admitters are
// too), and a chain y1 -> y2 that nothing keeps.
TEST_F(StandingTest, PruningKeepsTheWholeChainAboveAMachineItKeeps) {
  TeamState t = team;
  t.members[k(bob)] = member_record(ann, bob, "bob", "b1", false, 6000);
  std::vector<crypto::SigningKey> x, y;
  for (int i = 0; i < 3; ++i) x.push_back(machine_key(40 + i));
  for (int i = 0; i < 2; ++i) y.push_back(machine_key(50 + i));
  for (std::size_t i = 0; i < x.size(); ++i)
    admit(t, i == 0 ? bob : x[i - 1], x[i], "x" + std::to_string(i), "m", 7000 + 100 * static_cast<std::int64_t>(i));
  for (std::size_t i = 0; i < y.size(); ++i)
    admit(t, i == 0 ? bob : y[i - 1], y[i], "y" + std::to_string(i), "m", 7000 + 100 * static_cast<std::int64_t>(i));
  t.members[k(x.back())] = member_record(x.back(), x.back(), "x2", "m", false, 8000);
  prune(t, ctx());
  for (const auto& m : x) EXPECT_TRUE(t.admissions.contains(k(m)));
  for (const auto& m : y) EXPECT_FALSE(t.admissions.contains(k(m)));
  for (const auto& m : {ann, bob, carol, dave, eve}) EXPECT_TRUE(t.admissions.contains(k(m)));
}

}  // namespace
}  // namespace zn::team
