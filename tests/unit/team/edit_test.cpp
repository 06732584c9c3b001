#include "team/edit.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/members.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

using namespace testing;

TEST(Edit, PutMemberStampsAboveTheHeldRecordAndAdmitsOnce) {
  const auto f = machine_key(1), a = machine_key(2);
  TestContext clock;
  TeamState s = founded(f, "fay", 0);
  const std::string ka = key_hex(a.public_key());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Step {
    std::int64_t clock;
    std::optional<std::int64_t> held;  // forced ts of the held record before the put
    bool active;
    std::int64_t want_ts;
  };
  // First put at 1,000; again at the same time; over a record from the future; at the largest stamp.
  const std::vector<Step> steps = {{1000, {}, false, 1000}, {1000, {}, true, 1001}, {1000, 5000, true, 5001},
                                   {1000, kMax, false, kMax}, {1000, {}, true, kMax}};
  for (const auto& step : steps) {
    clock.ms = step.clock;
    if (step.held) s.members.at(ka).body.ts = *step.held;
    put_member(s, f, a.public_key(), "ann", "laptop", step.active, clock.ctx());
    const auto& rec = s.members.at(ka);
    EXPECT_EQ(rec.body.ts, step.want_ts);
    EXPECT_EQ(rec.body.active, step.active);
    EXPECT_EQ(rec.by, f.public_key());
    EXPECT_TRUE(verify_member(rec, s.id));
  }
  // Inactive first put made no admission; the first active one (ts 1001) stays through what followed.
  ASSERT_TRUE(s.admissions.contains(ka));
  EXPECT_EQ(s.admissions.at(ka).body.ts, 1001);
  EXPECT_TRUE(s.admissions.at(ka).body.active);
  // A clock before the epoch counts as 0: the stamp is still the old one (0 without a record) + 1.
  TeamState t = founded(f, "fay", 0);
  put_member(t, f, a.public_key(), "ann", "x", true, Context{[] { return std::int64_t{-50}; }, nullptr});
  EXPECT_EQ(t.members.at(ka).body.ts, 1);
  put_member(t, f, a.public_key(), "ann", "x", true, Context{[] { return std::int64_t{-50}; }, nullptr});
  EXPECT_EQ(t.members.at(ka).body.ts, 2);
}

// Whatever a machine signs is stamped after the record that made it a member, even when its clock is
// behind the clock of the machine that let it in: otherwise its acts would not count.
TEST(Edit, WhatAMachineSignsComesAfterItsOwnAdmission) {
  const auto f = machine_key(1), a = machine_key(2), b = machine_key(3);
  TestContext clock;
  TeamState s = founded(f, "fay", 0);
  clock.ms = 9000;
  put_member(s, f, a.public_key(), "ann", "x", true, clock.ctx());
  clock.ms = 100;  // ann's clock
  put_member(s, a, b.public_key(), "bob", "y", true, clock.ctx());
  EXPECT_EQ(s.members.at(key_hex(b.public_key())).body.ts, 9001);
  rotate_link(s, a, clock.ctx());
  EXPECT_EQ(s.link->body.ts, 9001);
  EXPECT_EQ(s.invites.at(invite_hash(s.link->body.secret)).body.ts, 9001);
  set_meta_relay(s, a, std::nullopt, clock.ctx());
  EXPECT_EQ(s.meta.body.ts, 9001);
  EXPECT_TRUE(is_active_member(s, b.public_key()));
}

TEST(Edit, RotatingTheLinkExpiresTheOldInvite) {
  const auto f = machine_key(1);
  TestContext clock;
  TeamState s = founded(f);
  clock.ms = 5000;
  rotate_link(s, f, clock.ctx());
  ASSERT_TRUE(s.link);
  EXPECT_EQ(s.link->body.secret.size(), 32u);
  EXPECT_EQ(s.link->body.ts, 5000);
  EXPECT_TRUE(verify_link(*s.link, s.id));
  ASSERT_EQ(s.invites.size(), 1u);
  const std::string first = invite_hash(s.link->body.secret);
  const auto& inv = s.invites.at(first);
  EXPECT_EQ(inv.body, (Invite{first, 2305843009213693951, std::nullopt, std::nullopt, 5000, true}));
  EXPECT_TRUE(verify_invite(inv, s.id));

  clock.ms = 6000;
  const auto old_secret = s.link->body.secret;
  rotate_link(s, f, clock.ctx());
  EXPECT_NE(s.link->body.secret, old_secret);
  EXPECT_EQ(s.link->body.ts, 6000);
  ASSERT_EQ(s.invites.size(), 2u);
  const auto& expired = s.invites.at(first);
  EXPECT_EQ(expired.body.expires, 6000);
  EXPECT_EQ(expired.body.ts, 6000);
  EXPECT_TRUE(expired.body.reusable);
  EXPECT_TRUE(verify_invite(expired, s.id));
  EXPECT_EQ(s.invites.at(invite_hash(s.link->body.secret)).body.expires, kNeverExpires);
}

TEST(Edit, SetMetaRelayKeepsTheName) {
  const auto f = machine_key(1);
  TestContext clock;
  TeamState s = founded(f);
  clock.ms = 10;  // behind the meta's stamp: the stamp still rises
  set_meta_relay(s, f, "https://relay.example.com/", clock.ctx());
  EXPECT_EQ(s.meta.body, (Meta{"crew", "https://relay.example.com/", 1001}));
  set_meta_relay(s, f, std::nullopt, clock.ctx());
  EXPECT_EQ(s.meta.body, (Meta{"crew", std::nullopt, 1002}));
  EXPECT_TRUE(verify_meta(s.meta, s.id));
}

TEST(Edit, BlankControlChars) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "a b"},           {"\n", " "},  {"x\xc2\x85y", "x y"}, {"\xe2\x80\xa8", " "},
      {"\xe2\x80\xa9", " "},      {"\x7f", " "}, {"\xc3\xa9", "\xc3\xa9"}, {"", ""},
      {"\xc2\xa0ok", "\xc2\xa0ok"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(blank_control_chars(in), want) << in;
}

TEST(Attestations, StoringKeepsTheBetterProof) {
  const auto f = machine_key(1), a = machine_key(2);
  TestContext clock;
  clock.ms = 1'000'000;  // 1,000 s
  TeamState s = founded(f);
  const std::string ka = key_hex(a.public_key());
  auto ctx = clock.ctx();

  add_attestation(s, a.public_key(), make_proof(f.public_key(), "ann", "s", 100, 5000), ctx);  // another machine
  add_attestation(s, a.public_key(), "not.a.proof", ctx);
  EXPECT_TRUE(s.attestations.empty());

  const std::string p100 = make_proof(a.public_key(), "ann", "s", 100, 5000);
  add_attestation(s, a.public_key(), "  " + p100 + "\n", ctx);
  EXPECT_EQ(s.attestations.at(ka), p100);
  add_attestation(s, a.public_key(), make_proof(a.public_key(), "ann", "s", 99, 5000), ctx);
  EXPECT_EQ(s.attestations.at(ka), p100);
  add_attestation(s, a.public_key(), p100, ctx);
  EXPECT_EQ(s.attestations.at(ka), p100);
  // Equal iat: the later text wins, whichever is offered first.
  const std::string q1 = make_proof(a.public_key(), "ann", "s", 100, 5000, "x@example.com");
  add_attestation(s, a.public_key(), q1, ctx);
  EXPECT_EQ(s.attestations.at(ka), std::max(p100, q1));
  // Newer and expired (exp 10 s, clock at 1,000 s): stored anyway.
  const std::string p101 = make_proof(a.public_key(), "ann", "s", 101, 10);
  add_attestation(s, a.public_key(), p101, ctx);
  EXPECT_EQ(s.attestations.at(ka), p101);
  // A held text that no longer checks gives way to any proof that does.
  s.attestations[ka] = "broken";
  add_attestation(s, a.public_key(), p100, ctx);
  EXPECT_EQ(s.attestations.at(ka), p100);
}

TEST(Attestations, ValidProofAndSameAccount) {
  const auto f = machine_key(1), a1 = machine_key(2), a2 = machine_key(3), b = machine_key(4), left = machine_key(5);
  TestContext clock;
  clock.ms = 1'000'000;
  auto ctx = clock.ctx();
  TeamState s = founded(f);
  admit(s, f, a1, "ann");
  admit(s, f, b, "bob");
  admit(s, f, left, "cat");
  s.members[key_hex(left.public_key())] = member_record(left, left, "cat", "box", false, 2000);
  s.attestations[key_hex(a1.public_key())] = make_proof(a1.public_key(), "ann", "acct-ann", 1, 10);  // expired
  s.attestations[key_hex(b.public_key())] = make_proof(b.public_key(), "ann", "acct-b", 1, 5000);  // name differs
  s.attestations[key_hex(left.public_key())] = make_proof(left.public_key(), "cat", "acct-cat", 1, 5000);

  EXPECT_FALSE(has_valid_proof(s, a1.public_key(), ctx));  // expired
  EXPECT_FALSE(has_valid_proof(s, b.public_key(), ctx));   // proof's name is not bob
  s.attestations[key_hex(b.public_key())] = make_proof(b.public_key(), "bob", "acct-b", 1, 5000);
  EXPECT_TRUE(has_valid_proof(s, b.public_key(), ctx));

  auto claims = [](std::string name, std::string sub) { return ProofClaims{sub, name, "", "", 1, 2}; };
  const auto e = a2.public_key();
  EXPECT_TRUE(same_account_as_person(s, "ann", claims("ann", "acct-ann"), e, ctx));   // expired proof counts
  EXPECT_FALSE(same_account_as_person(s, "ann", claims("ann", "other"), e, ctx));     // another account
  EXPECT_FALSE(same_account_as_person(s, "ann", claims("bob", "acct-ann"), e, ctx));  // claims of another name
  EXPECT_FALSE(same_account_as_person(s, "ann", claims("ann", "acct-ann"), a1.public_key(), ctx));  // itself
  EXPECT_FALSE(same_account_as_person(s, "cat", claims("cat", "acct-cat"), e, ctx));  // only machine inactive
  s.attestations.erase(key_hex(a1.public_key()));
  EXPECT_FALSE(same_account_as_person(s, "ann", claims("ann", "acct-ann"), e, ctx));  // no stored proof
  // Not admitted: a record without an admission does not count.
  s.attestations[key_hex(a1.public_key())] = make_proof(a1.public_key(), "ann", "acct-ann", 1, 10);
  s.admissions.erase(key_hex(a1.public_key()));
  EXPECT_FALSE(same_account_as_person(s, "ann", claims("ann", "acct-ann"), e, ctx));
}

TEST(Edit, ALinkWorksOnlyWhileItsInviteIsHeldAndItsMakerIsAnActiveMember) {
  const auto f = machine_key(1), a = machine_key(2);
  TeamState base = founded(f);
  admit(base, f, a, "ann");
  rotate_link(base, a);
  struct Case {
    const char* what;
    std::function<void(TeamState&)> change;
    bool works;
  };
  const std::vector<Case> cases = {
      {"as made", [](TeamState&) {}, true},
      {"no link", [](TeamState& t) { t.link.reset(); }, false},
      {"invite gone", [](TeamState& t) { t.invites.clear(); }, false},
      {"maker left", [&](TeamState& t) { put_member(t, a, a.public_key(), "ann", "box", false); }, false},
      {"maker removed", [&](TeamState& t) { put_member(t, f, a.public_key(), "ann", "box", false); }, false},
      {"maker left, link replaced", [&](TeamState& t) {
         put_member(t, a, a.public_key(), "ann", "box", false);
         rotate_link(t, f);
       }, true},
  };
  for (const auto& c : cases) {
    TeamState t = base;
    c.change(t);
    EXPECT_EQ(link_works(t), c.works) << c.what;
  }
}

}  // namespace
}  // namespace zn::team
