#pragma once
// The team the standing and seal tests start from: ann the founder, bob, carol and dave let in by ann,
// eve by carol, and a team link; with the helpers they share.

#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"
#include "proofs.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"

namespace zn::team::testing {

constexpr std::int64_t kAt = 1'800'000'000'000;
constexpr std::int64_t kOneDay = 86'400'000;

struct StandingTest : ::testing::Test {
  TestContext clock;
  // ann is the founder; bob, carol and dave are let in by ann in that order, eve by carol.
  crypto::SigningKey ann = machine_key(1), bob = machine_key(2), carol = machine_key(3), dave = machine_key(4),
                     eve = machine_key(5), fresh = machine_key(6);
  TeamState team;
  void SetUp() override {
    clock.ms = kAt;
    team = founded(ann, "ann", 1000);
    admit(team, ann, bob, "bob", "b1", 2000);
    admit(team, ann, carol, "carol", "c1", 3000);
    admit(team, ann, dave, "dave", "d1", 4000);
    admit(team, carol, eve, "eve", "e1", 5000);
    rotate_link(team, ann, ctx());
  }
  Context ctx() { return clock.ctx(); }
  std::string k(const crypto::SigningKey& m) { return key_hex(m.public_key()); }
  bool active(const TeamState& t, const crypto::SigningKey& m) { return is_active_member(t, m.public_key()); }
  Signed<Member> removal(const crypto::SigningKey& by, const crypto::SigningKey& who, std::int64_t ts) {
    const auto& held = team.members.at(k(who)).body;
    return member_record(by, who, held.person, held.machine, false, ts, team.id);
  }
  // Both merged into each other, in both orders, until nothing changes: they must end alike.
  TeamState meet(const TeamState& a, const TeamState& b) {
    TeamState x = a, y = b;
    for (int i = 0; i < 4; ++i) {
      merge_state(x, y, ctx());
      merge_state(y, x, ctx());
    }
    TeamState p = a, q = b;
    for (int i = 0; i < 4; ++i) {
      merge_state(q, p, ctx());
      merge_state(p, q, ctx());
    }
    EXPECT_EQ(team_state_json(x), team_state_json(y));
    EXPECT_EQ(team_state_json(x), team_state_json(p));
    EXPECT_EQ(team_state_json(p), team_state_json(q));
    return x;
  }
  // x removes y at one time while, apart, y removes x at another; then the two sides meet.
  TeamState remove_each_other(const crypto::SigningKey& x, const crypto::SigningKey& y, std::int64_t x_removes_y,
                              std::int64_t y_removes_x) {
    TeamState xs = team, ys = team;
    xs.members[k(y)] = removal(x, y, x_removes_y);
    ys.members[k(x)] = removal(y, x, y_removes_x);
    return meet(xs, ys);
  }
};

}  // namespace zn::team::testing
