// Punches whose outcome the NATs' timing decides, in the namespaces' internet with the kernel as it is
// (its 30 s hold on an unanswered UDP entry; nothing here reads the routers' connection tracking, which
// would drop expired entries and hide what they do): behind two routers that let unasked packets in, a
// hop apart, the first punch goes direct; a pair cut for longer than the punch after its fallback goes
// direct again once the cut is lifted, without waiting for the next punch.

#include <atomic>
#include <cstdio>

#include "nat_pair.hpp"

namespace zn::quic::test {
namespace {

// Both routers masquerade and let unasked packets in, with the core router between them, and b dials a
// as a team's machine does (a's addresses from the relay's record). Any packet of ours that reaches the
// other's router before that end's own packet went out leaves an entry there that takes the port the
// other end's probes need, for a minute: a straight dial's first packet, or a probe of a punch that
// began before the other end opened its NAT. The dial leaves a's outside address to the punch, and the
// punch opens each end's NAT with probes that die at the core before probing in full: the first punch
// goes direct. The punch is never tried again here, so a first punch that failed would leave the pair
// on the relay; the lead between the opening and the full probes is lengthened for a starved machine.
TEST_F(NatHopTest, TwoRoutersThatLetUnaskedPacketsInGoDirectOnTheFirstPunch) {
  masquerade("a", Nat::port_restricted, false);
  masquerade("b", Nat::port_restricted, false);
  punch::PathLimits paths;
  paths.repunch_first = zn::test::kHangGuard;
  paths.first_lead = 1s;
  paths.ahead_lead = 2s;
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, paths, {}, true);
  p.both_direct();
  EXPECT_EQ(p.failed_punches(p.a, p.a_impl), 0u);
  EXPECT_EQ(p.failed_punches(p.b, p.b_impl), 0u);
  std::printf("two routers letting unasked packets in, a hop apart, dialled as a team's machine does: time to direct "
              "%lld ms\n",
              ms_since(p.connected));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
}

// A pair on its direct path through routers that drop unasked packets, cut (router B drops UDP to and
// from router A) until both ends have fallen back to the relay and the punch each tries soon after has
// failed against the cut: once the cut is lifted, both take their path back. The punch is never tried
// again here, so only the path's own return can make them direct again.
TEST_F(NatCutTest, APairCutLongerThanItsPunchAfterTheFallbackGoesDirectAgainOnceTheCutIsLifted) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  punch::PathLimits paths;
  paths.repunch_first = zn::test::kHangGuard;
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, paths);
  auto theirs = p.both_direct();

  cut("b", "10.214.0.11");
  const auto cut_at = Clock::now();
  ASSERT_TRUE(p.b.run(until_selected(p.conn.watch_paths(), true))) << "b's connection ended";
  ASSERT_TRUE(p.a.run(until_selected(theirs.watch_paths(), true))) << "a's connection ended";
  ASSERT_TRUE(zn::test::eventually(
      [&] { return p.failed_punches(p.a, p.a_impl) != 0 && p.failed_punches(p.b, p.b_impl) != 0; }))
      << "the punch after the fallback never ended";
  lift("b");
  const auto lifted = Clock::now();
  const long long cut_for = ms_since(cut_at);
  p.both_direct();
  std::printf("a cut of %lld ms, past the punch after the fallback: direct again %lld ms after it was lifted\n", cut_for,
              ms_since(lifted));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
  EXPECT_EQ(p.echo->frames, 100);
}

}  // namespace
}  // namespace zn::quic::test
