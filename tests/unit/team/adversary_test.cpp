// Three ways a key that is out once reshaped the team by its seals, kept as fixed cases: a machine that
// left seals a second leave differently for different machines; a removed senior machine's sealed chain
// of puppets vetoes its junior remover's seal; a removed key's flood of sealed puppets keeps a standing
// remover's seal from being weighed. Each machine must end on one ledger, and the outcome must be the
// one without what the key signed once out.

#include <algorithm>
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

struct AdversaryTest : StandingTest {
  Signed<Seal> seal(const crypto::SigningKey& by, const Signed<Member>& rec, std::vector<std::string> held) {
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
    return sign_seal(Seal{rec.body.endpoint, rec.sig, std::move(held)}, by, team.id);
  }
  // Every signature of `who` the ledger holds (admissions and member records).
  std::vector<std::string> signed_by(const TeamState& t, const crypto::SigningKey& who) {
    std::vector<std::string> out;
    for (const auto* records : {&t.admissions, &t.members})
      for (const auto& [key, rec] : *records)
        if (rec.by == who.public_key()) out.push_back(rec.sig);
    return out;
  }
  // The copies meet pairwise in the given order of pairs, twice over; all must end alike.
  void gossip(std::vector<TeamState*> copies, const std::vector<std::pair<int, int>>& order) {
    for (int round = 0; round < 3; ++round)
      for (const auto& [a, b] : order) {
        merge_state(*copies[a], *copies[b], ctx());
        merge_state(*copies[b], *copies[a], ctx());
      }
    for (const auto* c : copies) EXPECT_EQ(team_state_json(*c), team_state_json(*copies[0]));
  }

  // As the daemon does: a machine merges a copy, then witnesses a leave it took, with its own key.
  void take(TeamState& ours, const TeamState& theirs, const crypto::SigningKey& me) {
    merge_state(ours, theirs, ctx());
    witness_leaves(ours, me, ctx());
  }
  using Machine = std::pair<TeamState*, const crypto::SigningKey*>;
  // bob lets `who` in, then leaves (his leave sealed): the ledger before the leave and after.
  std::pair<TeamState, TeamState> let_in_then_leave(const crypto::SigningKey& who, const char* name) {
    TeamState in = team;
    admit(in, bob, who, name, "m1", kAt - 100);
    TeamState gone = in;
    leave(gone, bob, "bob", "b1", ctx());
    return {in, gone};
  }
  void gossip_witnessing(const std::vector<Machine>& machines, const std::vector<std::pair<int, int>>& order) {
    for (int round = 0; round < 3; ++round)
      for (const auto& [a, b] : order) {
        take(*machines[a].first, *machines[b].first, *machines[a].second);
        take(*machines[b].first, *machines[a].first, *machines[b].second);
      }
    for (const auto& m : machines) EXPECT_EQ(team_state_json(*m.first), team_state_json(*machines[0].first));
  }
};

// bob lets fay in, then leaves; ann, carol and dave take the leave and witness it. Later bob's key signs
// a second leave dated before it let fay in, sealed with nothing, for eve, who has not heard of the
// first, or seals its first leave again with a list that leaves fay out, its signature ground to sort
// before the first seal's. Whatever order the copies meet in, fay stays in and bob out, as without it.
TEST_F(AdversaryTest, ADepartedKeysLaterLeaveOrSealTakesNothingItsLeavesWitnessesListed) {
  const crypto::SigningKey& fay = fresh;
  const auto [in, gone] = let_in_then_leave(fay, "fay");
  const Signed<Member> first = gone.members.at(k(bob));
  const Signed<Seal> first_seal = gone.seals.at(first.sig);
  const AdmittedSet want = active_member_endpoints(gone);
  ASSERT_TRUE(want.contains(fay.public_key()));

  TeamState backdated = in;
  const Signed<Member> earlier = member_record(bob, bob, "bob", "b1", false, kAt - 200, team.id);
  backdated.members[k(bob)] = earlier;
  backdated.seals[earlier.sig] = seal(bob, earlier, {});
  TeamState resealed = gone;
  for (int pad = 0;; ++pad) {
    std::vector<std::string> list;
    for (int i = 0; i < pad; ++i) list.push_back(std::string(128, '0' + i % 10) + std::to_string(i));
    auto again = seal(bob, first, list);
    if (again.sig < first_seal.sig) {
      resealed.seals[first.sig] = again;
      break;
    }
  }
  struct Case {
    const char* what;
    const TeamState* forged;
  };
  const std::vector<Case> cases = {{"a second leave dated before the first", &backdated},
                                   {"the first leave sealed again without fay", &resealed}};
  const std::vector<std::vector<std::pair<int, int>>> orders = {
      {{0, 1}, {0, 2}, {1, 3}, {2, 3}}, {{3, 2}, {3, 1}, {0, 3}, {0, 1}}, {{2, 3}, {0, 2}, {1, 3}}};
  for (const auto& c : cases)
    for (std::size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE(std::string(c.what) + ", order " + std::to_string(o));
      TeamState anns = gone, carols = gone, daves = gone, eves = in;
      for (auto [t, key] : std::vector<Machine>{{&anns, &ann}, {&carols, &carol}, {&daves, &dave}})
        ASSERT_TRUE(witness_leaves(*t, *key, ctx()));
      // eve, who has not heard of the leave, takes the forgery first; so does ann, who has.
      take(eves, *c.forged, eve);
      take(anns, *c.forged, ann);
      EXPECT_TRUE(active(anns, fay));
      // The witnessed leave keeps its place: the key's later leave is placed after it.
      EXPECT_EQ(anns.members.at(k(bob)).sig, first.sig);
      gossip_witnessing({{&anns, &ann}, {&carols, &carol}, {&daves, &dave}, {&eves, &eve}}, orders[o]);
      EXPECT_EQ(active_member_endpoints(anns), want);
      EXPECT_FALSE(active(anns, bob));
    }
}

// bob lets erin in, then leaves (his leave sealed). Later bob's key signs a second leave dated now and
// seals it with an empty list for carol and with all of bob's records for dave, while ann holds only
// the first. Whatever order the four copies meet in, they end alike, erin in and bob out.
TEST_F(AdversaryTest, ASecondLeaveSealedDifferentlyForTwoMachinesSplitsNothing) {
  const crypto::SigningKey& erin = fresh;
  const auto [base, left] = let_in_then_leave(erin, "erin");
  const Signed<Member> first = left.members.at(k(bob));
  const Signed<Member> second = member_record(bob, bob, "bob", "b1", false, kAt + 60'000, team.id);
  struct Case {
    const char* what;
    std::vector<std::string> carol_list, dave_list;
  };
  std::vector<std::string> all = signed_by(left, bob);
  all.push_back(second.sig);
  const std::vector<Case> cases = {
      {"empty for carol, all for dave", {}, all},
      {"empty for both", {}, {}},
      {"all but erin's admission for carol, all for dave",
       [&] {
         auto l = all;
         std::erase(l, base.admissions.at(k(erin)).sig);
         return l;
       }(),
       all},
  };
  const std::vector<std::vector<std::pair<int, int>>> orders = {
      {{0, 1}, {0, 2}, {1, 2}, {0, 3}}, {{1, 2}, {2, 3}, {0, 3}, {0, 1}}, {{2, 0}, {1, 3}, {1, 0}}};
  for (const auto& c : cases)
    for (std::size_t o = 0; o < orders.size(); ++o) {
      SCOPED_TRACE(std::string(c.what) + ", order " + std::to_string(o));
      clock.ms = kAt + 60'000;
      TeamState anns = left, carols = left, daves = left, erins = left;
      TeamState to_carol = left, to_dave = left;
      to_carol.members[k(bob)] = second;
      to_carol.seals[second.sig] = seal(bob, second, c.carol_list);
      to_dave.members[k(bob)] = second;
      to_dave.seals[second.sig] = seal(bob, second, c.dave_list);
      merge_state(carols, to_carol, ctx());
      merge_state(daves, to_dave, ctx());
      for (const auto* t : {&carols, &daves}) {
        EXPECT_TRUE(active(*t, erin));
        EXPECT_EQ(t->members.at(k(bob)).sig, first.sig);
      }
      gossip({&anns, &carols, &daves, &erins}, orders[o]);
      EXPECT_TRUE(active(anns, erin));
      EXPECT_FALSE(active(anns, bob));
      EXPECT_EQ(anns.members.at(k(bob)).sig, first.sig);
    }
}

// bob, let in before carol, is removed by carol (sealed) while dave is away. bob's key hands dave a
// ledger dated before the removal: a chain of puppets, bob's sealed removals of some of them, eve's
// namesake let in by bob and the team renamed. Once carol's removal reaches dave, none of it counts,
// whatever the number of puppets, and every copy ends alike.
TEST_F(AdversaryTest, ARemovedSeniorMachinesSealedPuppetsVetoNothing) {
  const crypto::SigningKey& eve2 = fresh;
  for (const int n : {1, 6, 33}) {
    SCOPED_TRACE(std::to_string(n) + " puppets removed");
    TeamState removed = team;
    remove_member(removed, carol, bob.public_key(), "bob", "b1", ctx());
    const std::int64_t at = removed.members.at(k(bob)).body.ts;
    TeamState bobs = team;
    std::vector<crypto::SigningKey> chain;
    for (int i = 0; i < n + 1; ++i) {
      chain.push_back(machine_key(60 + i));
      admit(bobs, i == 0 ? bob : chain[i - 1], chain.back(), "pup" + std::to_string(i), "p", at - 5000 + i);
    }
    for (int i = 0; i < n; ++i) {
      const auto gone = member_record(bob, chain[i + 1], "pup" + std::to_string(i + 1), "p", false, at - 3000 + i, team.id);
      bobs.members[k(chain[i + 1])] = gone;
      bobs.seals[gone.sig] = seal(bob, gone, {});
    }
    admit(bobs, bob, eve2, "zed", "z1", at - 100);
    bobs.meta = sign_meta(Meta{"pwned", std::nullopt, at - 50}, bob, team.id);
    TeamState daves = team;
    merge_state(daves, bobs, ctx());
    ASSERT_TRUE(active(daves, eve2));
    TeamState anns = removed, carols = removed;
    gossip({&daves, &anns, &carols}, {{0, 1}, {1, 2}, {0, 2}});
    EXPECT_FALSE(active(daves, bob));
    EXPECT_FALSE(active(daves, eve2));
    EXPECT_EQ(daves.meta.body.name, "crew");
    EXPECT_EQ(daves.members.at(k(bob)).sig, removed.members.at(k(bob)).sig);
    for (const auto* m : {&ann, &carol, &dave, &eve}) EXPECT_TRUE(active(daves, *m));
  }
}

// bob is removed by ann and gus by eve, both sealed. A machine that has heard of neither holds puppets
// bob let in before eve's own admission, which remove one another with seals, and gus's removal of
// carol dated just before eve's removal of gus. Merged into a machine that holds both removals, carol
// stays, however many puppets there are.
TEST_F(AdversaryTest, AFloodOfSealedPuppetsKnocksNoMemberOut) {
  const crypto::SigningKey gus = machine_key(7);
  TeamState base = team;
  admit(base, ann, gus, "gus", "g1", 6000);
  for (const int n : {20, 33, 40}) {
    SCOPED_TRACE(std::to_string(n) + " puppets");
    TeamState held = base;
    remove_member(held, ann, bob.public_key(), "bob", "b1", ctx());
    clock.ms += 1000;
    remove_member(held, eve, gus.public_key(), "gus", "g1", ctx());
    const std::int64_t gus_out = held.members.at(k(gus)).body.ts;
    TeamState flood = base;
    std::vector<crypto::SigningKey> puppets;
    for (int i = 0; i < n; ++i) {
      puppets.push_back(machine_key(100 + i));
      admit(flood, bob, puppets.back(), "pup" + std::to_string(i), "p", 4000 + i);
    }
    for (int i = 0; i + 1 < n; ++i) {
      const auto gone =
          member_record(puppets[i], puppets[i + 1], "pup" + std::to_string(i + 1), "p", false, 4500 + i, team.id);
      flood.members[k(puppets[i + 1])] = gone;
      flood.seals[gone.sig] = seal(puppets[i], gone, {});
    }
    flood.members[k(carol)] = member_record(gus, carol, "carol", "c1", false, gus_out - 10, team.id);
    TeamState merged = held;
    merge_state(merged, flood, ctx());
    EXPECT_TRUE(active(merged, carol));
    EXPECT_TRUE(active(merged, eve));
    EXPECT_FALSE(active(merged, gus));
    EXPECT_FALSE(active(merged, bob));
    // The machine that held the flood, once it hears of the removals, ends the same.
    TeamState other = base;
    merge_state(other, flood, ctx());
    gossip({&merged, &other}, {{0, 1}});
  }
}

}  // namespace
}  // namespace zn::team
