// Witness seals stay within the ledger's limit whatever the team's size and history: a member's own
// witness seal of one more leave never makes a ledger its teammates refuse, and seals signed by keys
// never let in are not kept.

#include <algorithm>
#include <map>
#include <set>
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

struct WitnessLimitTest : StandingTest {};

// Every departed key's witness seals: at most kWitnessesKept, each signed by an admitted machine.
void expect_witnesses_bounded(const TeamState& t) {
  std::map<EndpointId, std::size_t> per_key;
  std::size_t outsiders = 0;
  for (const auto& [key, w] : t.witnesses) {
    outsiders += !t.admissions.contains(key_hex(w.by));
    ++per_key[w.body.endpoint];
  }
  EXPECT_EQ(outsiders, 0u) << "witness seals of keys never let in";
  std::size_t most = 0;
  for (const auto& [departed, n] : per_key) most = std::max(most, n);
  EXPECT_LE(most, kWitnessesKept) << "witness seals of one departed key";
}

// 100 members, each of whom witnessed each of 40 leaves as the daemon did (4,000 witness seals, the most
// a ledger may hold). One of the 100 leaves; each member that takes the leave witnesses it as the daemon
// does after a merge, and its ledger must still be one its teammates take, as must a removal after it.
TEST(WitnessLimit, OneMoreLeaveAtTheLimitIsTakenByEveryMember) {
  TestContext clock;
  constexpr int kMembers = 100, kLeft = 40;
  std::vector<crypto::SigningKey> keys;  // the members, then the machines that left
  for (int i = 0; i < kMembers + kLeft; ++i) keys.push_back(machine_key(10 + i));
  auto name = [](int i) { return "p" + std::to_string(i); };
  TeamState t = founded(keys[0], name(0), 1000);
  // Within each admitter's share: the founder lets the first 70 in, the second machine the rest.
  for (int i = 1; i < kMembers + kLeft; ++i) admit(t, keys[i <= 70 ? 0 : 1], keys[i], name(i), "m", 1000 + i);
  for (int d = kMembers; d < kMembers + kLeft; ++d) leave(t, keys[d], name(d), "m", clock.ctx());
  for (int m = 0; m < kMembers; ++m)
    for (int d = kMembers; d < kMembers + kLeft; ++d) {
      const Signed<Member>& exit = t.members.at(key_hex(keys[d].public_key()));
      t.witnesses[witness_key(exit.sig, keys[m].public_key())] =
          sign_witness(Seal{keys[d].public_key(), exit.sig, {exit.sig}}, keys[m], t.id);
    }
  ASSERT_EQ(t.witnesses.size(), kMaxLedgerWitnesses);

  const crypto::SigningKey& leaving = keys[kMembers - 1];
  TeamState left = t;
  clock.ms += 1000;
  leave(left, leaving, name(kMembers - 1), "m", clock.ctx());
  for (const int m : {0, 1, 50, kMembers - 2}) {
    SCOPED_TRACE(m);
    TeamState member = t;
    merge_state(member, left, clock.ctx());
    witness_leaves(member, keys[m], clock.ctx());
    EXPECT_NO_THROW(check_ledger_size(member));
    EXPECT_NO_THROW(team_state_from_json(team_state_json(member)));
    expect_witnesses_bounded(member);
    // A teammate that has not heard of the leave takes this member's copy, and a removal after it.
    TeamState teammate = t;
    EXPECT_NO_THROW(merge_state(teammate, member, clock.ctx()));
    EXPECT_FALSE(is_active_member(teammate, leaving.public_key()));
    TeamState removal = member;
    clock.ms += 1000;
    remove_member(removal, keys[0], keys[2].public_key(), name(2), "m", clock.ctx());
    EXPECT_NO_THROW(merge_state(teammate, removal, clock.ctx()));
    EXPECT_FALSE(is_active_member(teammate, keys[2].public_key()));
    EXPECT_TRUE(is_active_member(teammate, keys[1].public_key()));
  }
}

// Witness seals of bob's leave signed by 3,996 keys that were never members reach ann in a member's copy
// (four members' own seals of that leave beside them: 4,000). None of them is kept: carol's leave, then
// witnessed by ann, still makes a ledger dave takes.
TEST_F(WitnessLimitTest, WitnessSealsOfKeysNeverLetInAreNotKept) {
  TeamState gone = team;
  leave(gone, bob, "bob", "b1", ctx());
  for (const auto* m : {&ann, &carol, &dave, &eve}) ASSERT_TRUE(witness_leaves(gone, *m, ctx()));
  const Signed<Member> exit = gone.members.at(k(bob));
  TeamState flooded = gone;
  for (std::size_t i = 0; flooded.witnesses.size() < kMaxLedgerWitnesses; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = 0x77;
    const auto throwaway = crypto::SigningKey::from_seed(seed);
    flooded.witnesses[witness_key(exit.sig, throwaway.public_key())] =
        sign_witness(Seal{bob.public_key(), exit.sig, {exit.sig}}, throwaway, team.id);
  }
  TeamState at_ann = gone;
  merge_state(at_ann, flooded, ctx());
  expect_witnesses_bounded(at_ann);
  EXPECT_EQ(at_ann.witnesses.size(), gone.witnesses.size());

  TeamState carol_left = at_ann;
  clock.ms += 1000;
  leave(carol_left, carol, "carol", "c1", ctx());
  merge_state(at_ann, carol_left, ctx());
  ASSERT_TRUE(witness_leaves(at_ann, ann, ctx()));
  EXPECT_NO_THROW(check_ledger_size(at_ann));
  TeamState at_dave = flooded;
  EXPECT_NO_THROW(merge_state(at_dave, at_ann, ctx()));
  EXPECT_FALSE(active(at_dave, carol));
  expect_witnesses_bounded(at_dave);
}

// Of one departed key's witness seals, every member keeps the same kWitnessesKept: those of active
// members before those of machines out, then the machines let in first. A member (gus) does not sign
// one once that many active members have.
TEST_F(WitnessLimitTest, EachDepartedKeyKeepsTheWitnessSealsOfTheMembersLetInFirst) {
  const crypto::SigningKey gus = machine_key(7);
  TeamState gone = team;
  admit(gone, ann, fresh, "fay", "f1", 6000);
  admit(gone, ann, gus, "gus", "g1", 7000);
  leave(gone, bob, "bob", "b1", ctx());
  clock.ms += 1000;
  remove_member(gone, ann, dave.public_key(), "dave", "d1", ctx());
  // Each witnesses the leave on a copy of its own; dave (let in before eve and fay) was removed since.
  std::vector<TeamState> copies;
  for (const auto* m : {&fresh, &eve, &dave, &carol, &ann}) {
    TeamState c = gone;
    const Signed<Member> exit = c.members.at(k(bob));
    c.witnesses[witness_key(exit.sig, m->public_key())] =
        sign_witness(Seal{bob.public_key(), exit.sig, {exit.sig}}, *m, team.id);
    copies.push_back(std::move(c));
  }
  auto signers = [&](const TeamState& t) {
    std::set<EndpointId> out;
    for (const auto& [key, w] : t.witnesses) out.insert(w.by);
    return out;
  };
  const std::set<EndpointId> kept{ann.public_key(), carol.public_key(), eve.public_key(), fresh.public_key()};
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards);
    TeamState t = gone;
    for (std::size_t i = 0; i < copies.size(); ++i) merge_state(t, copies[backwards ? copies.size() - 1 - i : i], ctx());
    EXPECT_EQ(signers(t), kept);
    TeamState again = t;
    EXPECT_FALSE(witness_leaves(again, gus, ctx()));
  }
}

}  // namespace
}  // namespace zn::team
