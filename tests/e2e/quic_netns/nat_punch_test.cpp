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

// A pair idle on its direct path through routers that drop unasked packets (neither end probes it),
// cut (router B drops UDP to and from router A): a message sent then finds the path dead at its first
// probe and reaches the peer through the relay, and the peer's answer likewise. The cut lasts until
// both ends have fallen back to the relay and the punch each tries soon after has failed against it:
// once the cut is lifted, both take their path back. The punch is never tried again here, so only
// the path's own return can make them direct again.
TEST_F(NatCutTest, APairCutLongerThanItsPunchAfterTheFallbackGoesDirectAgainOnceTheCutIsLifted) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  punch::PathLimits paths;
  paths.repunch_first = zn::test::kHangGuard;
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, paths);
  auto theirs = p.both_direct();
  ASSERT_TRUE(zn::test::eventually([&] { return p.idle(p.a, p.a_impl, p.eb.id()) && p.idle(p.b, p.b_impl, p.ea.id()); }))
      << "the idle pair's path is still probed";

  cut("b", "10.214.0.11");
  const auto cut_at = Clock::now();
  std::atomic<uint32_t> sent{0};
  const auto before = p.echo->frames.load();
  auto message = asio::co_spawn(p.b.ex(), exchange(&p.bi, 0, 1, &sent), asio::use_future);
  ASSERT_TRUE(zn::test::eventually([&] { return p.echo->frames.load() > before; })) << "the message never arrived";
  const auto arrived = ms_since(cut_at);
  EXPECT_EQ(message.get(), 0);
  std::printf("an idle direct path cut, a message sent: at the peer after %lld ms, its answer back after %lld ms\n",
              arrived, ms_since(cut_at));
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
  EXPECT_EQ(p.b.run(exchange(&p.bi, 1, 101, &done)), 0);
  EXPECT_EQ(p.echo->frames, 101);
}

}  // namespace
}  // namespace zn::quic::test
