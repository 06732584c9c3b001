#include "team/merge.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/members.hpp"

namespace zn::team {
namespace {

using namespace testing;

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

struct MergeTest : ::testing::Test {
  TestContext clock;
  crypto::SigningKey f = machine_key(1), a1 = machine_key(2), a2 = machine_key(3), b1 = machine_key(4),
                     c1 = machine_key(5), x = machine_key(6);
  Context ctx() { return clock.ctx(); }
  void SetUp() override { clock.ms = kNow; }
  std::string k(const crypto::SigningKey& m) { return key_hex(m.public_key()); }
  // The joining machine's start: id, founder and meta only.
  TeamState bare(const TeamState& from) {
    TeamState s;
    s.id = from.id;
    s.founder = from.founder;
    s.meta = from.meta;
    return s;
  }
};

TEST_F(MergeTest, AnotherTeamIsAnErrorAndOursStaysByteForByte) {
  TeamState ours = founded(f);
  ours.attestations[k(f)] = "p";
  const std::string before = team_state_json(ours);
  TeamState other_id = founded(f);
  other_id.id = "ffffffffffffffffffffffffffffffff";
  TeamState other_founder = founded(a1);
  for (const auto* theirs : {&other_id, &other_founder}) {
    try {
      merge_state(ours, *theirs, ctx());
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "state from a different team");
    }
    EXPECT_EQ(team_state_json(ours), before);
  }
}

TEST_F(MergeTest, JoiningMachineTakesTheWholeChainAndACopyChangesNothing) {
  TeamState theirs = founded(f);
  admit(theirs, f, a1, "ann");
  admit(theirs, a1, b1, "bob");
  admit(theirs, b1, c1, "cat");
  rotate_link(theirs, f, ctx());
  TeamState ours = bare(theirs);
  EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  EXPECT_EQ(team_state_json(ours), team_state_json(theirs));
  EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  TeamState copy = ours;
  EXPECT_FALSE(merge_state(ours, copy, ctx()));
}

TEST_F(MergeTest, AdmissionsNeedTheirKeyActiveADateAndAnAdmittedSigner) {
  TeamState base = founded(f);
  struct Case {
    const char* what;
    std::function<void(TeamState&)> change;
    bool taken;
  };
  // An admission travels with the machine's record, as every join writes both.
  auto put_admission = [&](TeamState& t, Signed<Member> rec, std::string key = {}) {
    if (key.empty()) key = key_hex(rec.body.endpoint);
    t.admissions[key] = rec;
    t.members[key_hex(rec.body.endpoint)] = rec;
  };
  const std::vector<Case> cases = {
      {"plain", [&](TeamState& t) { put_admission(t, member_record(f, a1, "ann", "x", true, kNow)); }, true},
      {"upper-case key",
       [&](TeamState& t) {
         std::string key = k(a1);
         for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         put_admission(t, member_record(f, a1, "ann", "x", true, kNow), key);
       },
       false},
      {"inactive", [&](TeamState& t) { put_admission(t, member_record(f, a1, "ann", "x", false, kNow)); }, false},
      {"a day ahead", [&](TeamState& t) { put_admission(t, member_record(f, a1, "ann", "x", true, kNow + kDay)); }, true},
      {"past a day", [&](TeamState& t) { put_admission(t, member_record(f, a1, "ann", "x", true, kNow + kDay + 1)); }, false},
      {"self-signed", [&](TeamState& t) { put_admission(t, member_record(a1, a1, "ann", "x", true, kNow)); }, false},
      {"unadmitted signer", [&](TeamState& t) { put_admission(t, member_record(b1, a1, "ann", "x", true, kNow)); }, false},
      {"bad signature",
       [&](TeamState& t) {
         auto rec = member_record(f, a1, "ann", "x", true, kNow);
         rec.body.machine = "y";
         put_admission(t, rec);
       },
       false},
  };
  for (const auto& c : cases) {
    TeamState theirs = base;
    c.change(theirs);
    TeamState ours = base;
    merge_state(ours, theirs, ctx());
    EXPECT_EQ(ours.admissions.size() == 2, c.taken) << c.what;
  }
  // A held admission is never replaced, even by a newer one.
  TeamState ours = base;
  admit(ours, f, a1, "ann", "old", 5);
  TeamState theirs = ours;
  theirs.admissions[k(a1)] = member_record(f, a1, "ann", "new", true, kNow);
  merge_state(ours, theirs, ctx());
  EXPECT_EQ(ours.admissions.at(k(a1)).body.machine, "old");
}

TEST_F(MergeTest, MemberRecordsFollowTheNewerRuleTheBoundAndTheNameRule) {
  TeamState base = founded(f);
  admit(base, f, a1, "ann", "box", 100);
  auto rec = [&](std::int64_t ts, std::string person = "ann", std::string machine = "box") {
    return member_record(f, a1, std::move(person), std::move(machine), true, ts);
  };
  const auto held = base.members.at(k(a1));
  // Same ts: taken only when the sig sorts after the held one.
  Signed<Member> same_ts = rec(100, "ann", "other");
  struct Case {
    const char* what;
    Signed<Member> offered;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"older", rec(99, "ann", "zzz"), false},
      {"same ts", same_ts, same_ts.sig > held.sig},
      {"newer", rec(101), true},
      {"at the bound", rec(kNow + kDay), true},
      {"past the bound", rec(kNow + kDay + 1), false},
      {"upper-case person", rec(200, "Ann"), false},
      {"machine of 65 bytes", rec(200, "ann", std::string(65, 'm')), false},
      {"empty machine", rec(200, "ann", ""), true},
  };
  for (const auto& c : cases) {
    TeamState ours = base;
    TeamState theirs = base;
    theirs.members[k(a1)] = c.offered;
    EXPECT_EQ(merge_state(ours, theirs, ctx()), c.taken) << c.what;
    EXPECT_EQ(ours.members.at(k(a1)) == c.offered, c.taken) << c.what;
  }
}

TEST_F(MergeTest, SelfSignedRecords) {
  // The founder's own active record is taken only where none is held.
  TeamState theirs = founded(f, "fay", 500);
  TeamState ours = bare(theirs);
  ours.admissions = theirs.admissions;
  EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  EXPECT_TRUE(ours.members.contains(k(f)));
  theirs.members[k(f)] = member_record(f, f, "fay", "newer", true, 900);
  EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  // Another machine activating itself: never. The same machine leaving: taken when newer.
  admit(ours, f, a1, "ann", "box", 100);
  theirs = ours;
  theirs.members[k(a1)] = member_record(a1, a1, "ann", "box", true, 200);
  EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  theirs.members[k(a1)] = member_record(a1, a1, "ann", "box", false, 200);
  EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  EXPECT_FALSE(ours.members.at(k(a1)).body.active);
}

TEST_F(MergeTest, PersonRuleForASecondMachineOfAPerson) {
  TeamState base = founded(f);
  admit(base, f, a1, "ann");
  admit(base, f, b1, "bob");
  auto offer = [&](const crypto::SigningKey& signer, const crypto::SigningKey& m, std::string person,
                   const TeamState& ours_in) {
    TeamState ours = ours_in;
    TeamState theirs = ours_in;
    theirs.admissions[k(m)] = member_record(signer, m, person, "two", true, 2000);
    theirs.members[k(m)] = theirs.admissions[k(m)];
    merge_state(ours, theirs, ctx());
    return ours.members.contains(k(m));
  };
  EXPECT_TRUE(offer(a1, a2, "ann", base));   // signed by ann's own machine
  EXPECT_FALSE(offer(b1, a2, "ann", base));  // by bob's, no proof for a2
  EXPECT_TRUE(offer(b1, c1, "cat", base));   // a new person
  TeamState with_proofs = base;
  with_proofs.attestations[k(a1)] = make_proof(a1.public_key(), "ann", "acct", 1, 2);
  with_proofs.attestations[k(a2)] = make_proof(a2.public_key(), "ann", "acct", 1, 2);
  EXPECT_TRUE(offer(b1, a2, "ann", with_proofs));  // same account
  with_proofs.attestations[k(a2)] = make_proof(a2.public_key(), "ann", "other", 1, 2);
  EXPECT_FALSE(offer(b1, a2, "ann", with_proofs));
}

TEST_F(MergeTest, MembersAreHandledNearestTheFounderFirst) {
  // a1 admitted by the founder and x admitted by bob, both ann's and both new to ours. Whatever the key
  // order, a1 is handled first, so x then needs a same-account proof.
  TeamState theirs = founded(f);
  admit(theirs, f, b1, "bob");
  admit(theirs, f, a1, "ann");
  admit(theirs, b1, x, "ann");
  TeamState ours = founded(f);
  admit(ours, f, b1, "bob");
  EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  EXPECT_TRUE(ours.members.contains(k(a1)));
  EXPECT_FALSE(ours.members.contains(k(x)));
  // A record of a machine without any admission could never count: it is not kept.
  TeamState t2 = founded(f);
  t2.members[k(c1)] = member_record(f, c1, "cat", "box", true, 10);
  TeamState o2 = founded(f);
  EXPECT_FALSE(merge_state(o2, t2, ctx()));
  EXPECT_FALSE(o2.members.contains(k(c1)));
  EXPECT_FALSE(is_active_member(o2, c1.public_key()));
}

TEST_F(MergeTest, MetaLinkAndInvites) {
  TeamState base = founded(f);
  admit(base, f, a1, "ann");
  // The same meta: nothing. A newer one by an admitted signer: taken. By an unadmitted one: not.
  {
    TeamState ours = base, theirs = base;
    EXPECT_FALSE(merge_state(ours, theirs, ctx()));
    theirs.meta = sign_meta(Meta{"crew", std::string("https://relay.example.com/"), 2000}, a1, base.id);
    EXPECT_TRUE(merge_state(ours, theirs, ctx()));
    EXPECT_EQ(ours.meta, theirs.meta);
    theirs.meta = sign_meta(Meta{"crew2", std::nullopt, 3000}, x, base.id);
    EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  }
  // A relay that is no relay URL is never taken.
  for (const char* relay : {"not a url", "ftp://relay.example.com/", "https://bad_host.example/"}) {
    TeamState ours = base, theirs = base;
    theirs.meta = sign_meta(Meta{"crew", std::string(relay), 2000}, a1, base.id);
    EXPECT_FALSE(merge_state(ours, theirs, ctx())) << relay;
  }
  // Link: theirs without one leaves ours; ours without one takes a valid one.
  {
    TeamState with_link = base;
    rotate_link(with_link, f, ctx());
    TeamState ours = with_link, theirs = base;
    EXPECT_FALSE(merge_state(ours, theirs, ctx()));
    EXPECT_TRUE(ours.link);
    TeamState o2 = base;
    EXPECT_TRUE(merge_state(o2, with_link, ctx()));
    EXPECT_EQ(o2.link, with_link.link);
    EXPECT_EQ(o2.invites, with_link.invites);
  }
  // An invite under a key that is not its hash is not taken.
  {
    TeamState ours = base, theirs = base;
    auto inv = sign_invite(Invite{invite_hash("s"), kNow + kDay, std::nullopt, std::nullopt, 1, false}, f, base.id);
    theirs.invites["elsewhere"] = inv;
    EXPECT_FALSE(merge_state(ours, theirs, ctx()));
    theirs.invites.clear();
    theirs.invites[inv.body.hash] = inv;
    EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  }
}

TEST_F(MergeTest, OfferedProofsAndPruning) {
  TeamState base = founded(f);
  admit(base, f, a1, "ann");
  // A proof for a machine in neither ledger is ignored; one for a member is taken.
  TeamState ours = base, theirs = base;
  theirs.attestations[k(c1)] = make_proof(c1.public_key(), "cat", "s", 1, 2);
  EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  EXPECT_TRUE(ours.attestations.empty());
  theirs.attestations[k(a1)] = make_proof(a1.public_key(), "ann", "s", 1, 2);
  EXPECT_TRUE(merge_state(ours, theirs, ctx()));
  EXPECT_EQ(ours.attestations.size(), 1u);
  // A held proof of a machine that is not in our members goes, and that alone is a change.
  TeamState o2 = base;
  o2.attestations[k(c1)] = "stale";
  EXPECT_TRUE(merge_state(o2, base, ctx()));
  EXPECT_TRUE(o2.attestations.empty());
}

// A record met twice in one merge (a machine's first active record is also its admission) is checked
// once, through the context; a signature that passed vouches only for its own bytes.
TEST_F(MergeTest, EachSignatureIsCheckedOnceAndVouchesOnlyForItsBytes) {
  TeamState theirs = founded(f);
  admit(theirs, f, a1, "ann");
  admit(theirs, a1, b1, "bob");
  theirs.members[k(b1)] = member_record(a1, b1, "bob", "laptop", true, 2000);  // a later record of bob's
  admit(theirs, f, c1, "cat");
  theirs.members[k(c1)].sig = theirs.members[k(a1)].sig;  // cat's record no longer verifies
  rotate_link(theirs, f, ctx());
  TeamState ours = bare(theirs);
  CheckedSignatures checked;
  Context c = ctx();
  c.checked = &checked;
  merge_state(ours, theirs, c);
  EXPECT_FALSE(ours.members.contains(k(c1)));
  EXPECT_TRUE(ours.members.contains(k(b1)));
  // four admissions, bob's later record, the link and its invite: the records equal to their
  // admissions add nothing, cat's failing record is not kept, the meta equal to ours is not checked
  EXPECT_EQ(checked.size(), 4u + 1 + 1 + 1);

  Signed<Member> renamed = theirs.members[k(a1)];
  EXPECT_TRUE(verify_member(renamed, theirs.id, &checked));
  renamed.body.person = "eve";  // same key, same signature, other bytes
  EXPECT_FALSE(verify_member(renamed, theirs.id, &checked));
  EXPECT_FALSE(verify_member(theirs.members[k(a1)], "ffffffffffffffffffffffffffffffff", &checked));
}

// A machine that left or was removed vouches for nothing ours does not hold yet: a table of what it
// might sign after its removal, each refused, while its own leaving record and what ours held stay.
TEST_F(MergeTest, ARemovedMachineVouchesForNothingNew) {
  TeamState ours = founded(f);
  admit(ours, f, a1, "ann");
  admit(ours, a1, b1, "bob");
  admit(ours, b1, c1, "cat");  // let in by bob while he was a member
  ours.members[k(b1)] = member_record(a1, b1, "bob", "box", false, 2000);  // ann removes bob
  const std::string held = team_state_json(ours);
  struct Case {
    const char* what;
    std::function<void(TeamState&)> change;
  };
  const std::vector<Case> cases = {
      {"an admission", [&](TeamState& t) { admit(t, b1, x, "xan", "box", 3000); }},
      {"a member record",
       [&](TeamState& t) { t.members[k(c1)] = member_record(b1, c1, "cat", "renamed", true, 3000); }},
      {"a meta moving the team to another relay",
       [&](TeamState& t) { t.meta = sign_meta(Meta{"crew", "https://dead.example/", 3000}, b1, t.id); }},
      {"a link", [&](TeamState& t) { rotate_link(t, b1, ctx()); }},
      {"an invite",
       [&](TeamState& t) {
         auto inv = sign_invite(Invite{invite_hash("s"), kNow + kDay, std::nullopt, std::nullopt, 1, false}, b1, t.id);
         t.invites[inv.body.hash] = inv;
       }},
      {"bob active again, signed by a machine he let in",
       [&](TeamState& t) {
         admit(t, b1, x, "xan", "box", 3000);
         t.members[k(b1)] = member_record(x, b1, "bob", "box", true, 4000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TeamState theirs = ours;
    c.change(theirs);
    TeamState merged = ours;
    EXPECT_FALSE(merge_state(merged, theirs, ctx()));
    EXPECT_EQ(team_state_json(merged), held);
  }
  // Not even his own leaving record, later than the removal: the removal stands as ann signed it (a
  // leave would let him back through an invite made before it). Cat, whom bob let in, stays.
  TeamState theirs = ours;
  theirs.members[k(b1)] = member_record(b1, b1, "bob", "box", false, 5000);
  EXPECT_FALSE(merge_state(ours, theirs, ctx()));
  EXPECT_EQ(ours.members[k(b1)].by, a1.public_key());
  EXPECT_TRUE(is_active_member(ours, c1.public_key()));
}

// The scenario of a machine that missed bob's removal: bob hands it an admission of a new machine and
// that machine's record making bob active again, plus a meta. Once it merges the ledger of the machine
// that removed bob, both hold the same ledger byte for byte: neither bob nor the new machine counts,
// and cat, whom bob let in before his removal, keeps her place.
TEST_F(MergeTest, AMachineThatMissedARemovalConvergesOnIt) {
  TeamState before = founded(f);
  admit(before, f, a1, "ann");
  admit(before, a1, b1, "bob");
  admit(before, b1, c1, "cat");
  TeamState ann = before;
  ann.members[k(b1)] = member_record(a1, b1, "bob", "box", false, 2000);

  TeamState from_bob = before;
  admit(from_bob, b1, x, "xan", "box", 3000);
  from_bob.members[k(b1)] = member_record(x, b1, "bob", "box", true, 4000);
  from_bob.meta = sign_meta(Meta{"crew", "https://dead.example/", 3000}, b1, from_bob.id);

  TeamState carol = before;
  EXPECT_TRUE(merge_state(carol, from_bob, ctx()));  // carol cannot tell yet
  EXPECT_TRUE(is_active_member(carol, x.public_key()));

  // ann refuses all of it, whichever comes first
  TeamState ann_after = ann;
  EXPECT_FALSE(merge_state(ann_after, carol, ctx()));
  EXPECT_EQ(team_state_json(ann_after), team_state_json(ann));

  EXPECT_TRUE(merge_state(carol, ann, ctx()));
  EXPECT_EQ(team_state_json(carol), team_state_json(ann));
  EXPECT_FALSE(is_active_member(carol, b1.public_key()));
  EXPECT_FALSE(is_active_member(carol, x.public_key()));
  EXPECT_TRUE(is_active_member(carol, c1.public_key()));
  EXPECT_FALSE(merge_state(ann_after, carol, ctx()));
}

// A machine that left and came back through a machine it had let in before leaving is no departure:
// an older leaving record from a peer that missed the return changes nothing.
TEST_F(MergeTest, AReturnThroughAMachineLetInBeforeTheDepartureHolds) {
  TeamState stale = founded(f);
  admit(stale, f, a1, "ann");
  admit(stale, a1, b1, "bob");
  admit(stale, b1, c1, "cat");
  stale.members[k(b1)] = member_record(b1, b1, "bob", "box", false, 2000);  // bob leaves
  TeamState ours = stale;
  ours.members[k(b1)] = member_record(c1, b1, "bob", "box", true, 3000);  // cat lets him back in
  const std::string held = team_state_json(ours);
  EXPECT_FALSE(merge_state(ours, stale, ctx()));
  EXPECT_EQ(team_state_json(ours), held);
}

// At the limit a ledger merges; one entry more of any kind is refused whole, ours untouched. Invites
// have the larger limit of their own.
TEST_F(MergeTest, ALedgerOverTheLimitIsRefusedWhole) {
  TeamState theirs = founded(f);
  for (std::size_t i = theirs.invites.size(); i < kMaxLedgerInvites; ++i) {
    Signed<Invite> inv;
    inv.body.hash = std::to_string(i);
    theirs.invites[inv.body.hash] = inv;
  }
  TeamState ours = founded(f);
  EXPECT_NO_THROW(merge_state(ours, theirs, ctx()));
  struct Case {
    std::function<void(TeamState&)> grow;
    std::string merged, read;  // how the merge and the reader refuse it
  };
  const std::vector<Case> cases = {
      {[](TeamState& t) { t.invites["over"] = {}; }, "ledger too large: 5001 invites (at most 5000)",
       "ledger too large: more than 5000 entries in invites"},
      {[&](TeamState& t) {
         for (std::size_t i = 0; i < kMaxLedgerEntries; ++i) t.admissions["a" + std::to_string(i)] = {};
       },
       "ledger too large: 1001 admissions (at most 1000)", "ledger too large: more than 1000 entries in admissions"},
      {[&](TeamState& t) {
         for (std::size_t i = 0; i < kMaxLedgerEntries; ++i) t.members["m" + std::to_string(i)] = {};
       },
       "ledger too large: 1001 member records (at most 1000)", "ledger too large: more than 1000 entries in members"},
      {[&](TeamState& t) {
         for (std::size_t i = 0; i <= kMaxLedgerEntries; ++i) t.attestations["p" + std::to_string(i)] = "x";
       },
       "ledger too large: 1001 sign-in proofs (at most 1000)",
       "ledger too large: more than 1000 entries in attestations"},
      {[&](TeamState& t) {
         for (std::size_t i = 0; i <= kMaxLedgerEntries; ++i) t.seals["s" + std::to_string(i)] = {};
       },
       "ledger too large: 1001 seals (at most 1000)", "ledger too large: more than 1000 entries in seals"},
      {[&](TeamState& t) {
         for (std::size_t i = 0; i <= kMaxLedgerWitnesses; ++i) t.witnesses["w" + std::to_string(i)] = {};
       },
       "ledger too large: 4001 witness seals (at most 4000)", "ledger too large: more than 4000 entries in witnesses"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.merged);
    TeamState big = theirs;
    c.grow(big);
    const std::string before = team_state_json(ours);
    try {
      merge_state(ours, big, ctx());
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.merged);
    }
    EXPECT_EQ(team_state_json(ours), before);
    // read from its text, it is refused before its records are read
    try {
      team_state_from_json(team_state_json(big));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_NE(e.message().find(c.read), std::string::npos) << e.message();
    }
  }
  EXPECT_EQ(team_state_from_json(team_state_json(theirs)).invites.size(), kMaxLedgerInvites);
  // A seal or a witness seal lists at most kMaxSealed signatures: one more is refused as it is read.
  for (SignedSeals TeamState::*map : {&TeamState::seals, &TeamState::witnesses}) {
    TeamState sealed = founded(f);
    Seal seal{f.public_key(), "removal", std::vector<std::string>(kMaxSealed, "sig")};
    (sealed.*map)["removal"] = sign_seal(seal, f, sealed.id);
    EXPECT_EQ(team_state_from_json(team_state_json(sealed)), sealed);
    (sealed.*map)["removal"].body.held.push_back("sig");
    try {
      team_state_from_json(team_state_json(sealed));
      ADD_FAILURE();
    } catch (const Error& e) {
      EXPECT_NE(e.message().find("ledger too large: more than 3002 entries in held"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace zn::team
