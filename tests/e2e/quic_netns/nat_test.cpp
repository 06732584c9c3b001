// Relayed connections across NATs made of network namespaces: per side a router namespace whose
// uplink sits on a shared "internet" bridge (with the relay) and masquerades for a host namespace
// behind it. Linux masquerade maps endpoint-independently and filters by address and port
// ("port-restricted"); with fully-random it maps endpoint-dependently ("symmetric"). Each case
// prints its time to direct.

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "nat_pair.hpp"

namespace zn::quic::test {
namespace {

TEST_F(NatTest, BothBehindPortRestrictedNatsGoDirectAfterStartingRelayed) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  Pair p(ns("a"), ns("b"), ns("r"));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 10, &done)), 0);
  auto relayed_rtt = p.conn.rtt();
  auto direct = p.b.run(until_selected(p.conn.watch_paths(), false));
  ASSERT_TRUE(direct) << "the connection ended before it went direct";
  auto to_direct = ms_since(p.connected);
  // Through router A's outside address, as the relay saw it: the NAT kept the port.
  EXPECT_EQ(direct->remote.address(), asio::ip::make_address("10.214.0.11"));
  EXPECT_EQ(p.b.run(exchange(&p.bi, 10, 1000, &done)), 0);
  std::printf("port-restricted both sides: time to direct %lld ms; rtt relayed %.2f ms, direct %.2f ms\n", to_direct,
              relayed_rtt.count() / 1e6, p.conn.rtt().count() / 1e6);
  auto published = p.ea.addr().direct;
  EXPECT_NE(std::find(published.begin(), published.end(), asio::ip::udp::endpoint(asio::ip::make_address("10.214.0.11"),
                                                                                   loopback(p.ea).port())),
            published.end())
      << "the address the relay sees is not published";
}

// b has a public address (no NAT; the internet routes its subnet to router B) and dials a, behind
// a port-restricted NAT, through the relay: a's probes reach b at once, b's pass a's NAT once a's
// have gone out.
TEST_F(NatTest, PublicSideDiallingANattedOneGoesDirect) {
  masquerade("a", Nat::port_restricted);
  for (auto host : {"ar", "r"}) must({"ip", "-n", ns(host), "route", "add", "10.215.2.0/24", "via", "10.214.0.12"});
  Pair p(ns("a"), ns("b"), ns("r"));
  auto direct = p.b.run(until_selected(p.conn.watch_paths(), false));
  ASSERT_TRUE(direct) << "the connection ended before it went direct";
  std::printf("public side dialling a port-restricted one: time to direct %lld ms\n", ms_since(p.connected));
  EXPECT_EQ(direct->remote.address(), asio::ip::make_address("10.214.0.11"));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
}

TEST_F(NatTest, SymmetricNatsStayRelayedAndEveryMessageArrives) {
  for (auto other : {Nat::port_restricted, Nat::symmetric}) {
    SCOPED_TRACE(other == Nat::symmetric ? "symmetric on both sides" : "symmetric against port-restricted");
    masquerade("a", other);
    masquerade("b", Nat::symmetric);
    {
      Pair p(ns("a"), ns("b"), ns("r"));
      std::atomic<uint32_t> done{0};
      EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 1000, &done)), 0);
      // Both ends have tried and given up once: the connection is still on the relay.
      ASSERT_TRUE(zn::test::eventually(
          [&] { return p.failed_punches(p.a, p.a_impl) != 0 && p.failed_punches(p.b, p.b_impl) != 0; }));
      auto paths = p.conn.paths();
      ASSERT_EQ(paths.paths.size(), 1u);
      EXPECT_TRUE(paths.paths[0].relay);
      EXPECT_EQ(p.echo->frames, 1000);
      std::printf("%s: stays relayed, 1000 of 1000 messages\n",
                  other == Nat::symmetric ? "symmetric both sides" : "symmetric against port-restricted");
    }
    for (auto side : {"a", "b"})
      for (auto table : {"ip znnat", "inet znfw"}) {
        std::string t = table;
        nft(std::string(side) + "r", {"delete", "table", t.substr(0, t.find(' ')), t.substr(t.find(' ') + 1)});
      }
  }
}

TEST_F(NatCutTest, DirectPathCutFallsBackToTheRelayWithNothingLostAndComesBack) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  Pair p(ns("a"), ns("b"), ns("r"));
  ASSERT_TRUE(p.b.run(until_selected(p.conn.watch_paths(), false)));
  std::printf("time to direct %lld ms\n", ms_since(p.connected));

  // A thousand messages; a third of the way in, router B drops all UDP to and from router A.
  std::atomic<uint32_t> done{0};
  auto run = asio::co_spawn(p.b.ex(), exchange(&p.bi, 0, 1000, &done), asio::use_future);
  auto fallback = asio::co_spawn(p.b.ex(), until_selected(p.conn.watch_paths(), true), asio::use_future);
  ASSERT_TRUE(a_third_through(done, run)) << "the exchange ended after " << done << " messages";
  cut("b", "10.214.0.11");
  auto cut_at = Clock::now();
  auto delay = delay_of_next(done, run);
  auto back = fallback.get();
  ASSERT_TRUE(back) << "the connection ended instead of falling back";
  auto to_relay = ms_since(cut_at);
  EXPECT_EQ(run.get(), 0) << "messages came back wrong";
  EXPECT_EQ(p.echo->frames, 1000) << "lost or doubled messages";
  std::printf("born on the relay, direct path cut: on the relay after %lld ms, the message under way back after %lld ms, "
              "1000 of 1000 messages in order\n",
              to_relay, delay);

  lift("b");
  auto lifted = Clock::now();
  ASSERT_TRUE(p.b.run(until_selected(p.conn.watch_paths(), false)));
  std::printf("rule lifted: direct again after %lld ms\n", ms_since(lifted));
  EXPECT_EQ(p.b.run(exchange(&p.bi, 1000, 1100, &done)), 0);
}

// No NAT between the two (the internet routes each host's subnet to its router): b dials a straight
// and through the relay, and the straight dial wins, so the connection begins direct. UDP between
// the two is cut in the middle of an exchange while the relay stays reachable: the connection moves
// to the relay (its standby) and the exchange goes on with nothing lost; once the cut is lifted, a
// punch finds the direct path again.
TEST_F(NatCutTest, AConnectionThatBeganDirectFallsBackToTheRelayWhenItsPathIsCut) {
  route_between_hosts();
  Pair p(ns("a"), ns("b"), ns("r"), "10.214.0.", {}, {}, "10.215.1.2");
  auto first = p.conn.paths();
  ASSERT_TRUE(first.selected);
  ASSERT_FALSE(first.paths.at(0).relay) << "the connection began on the relay";
  std::atomic<uint32_t> done{0};
  // Both ends have taken each other's candidates and check the path before the cut.
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 20, &done)), 0);
  ASSERT_TRUE(zn::test::eventually([&] {
    auto probes = [](Host& h, const std::shared_ptr<detail::EndpointImpl>& impl) {
      return h.run([](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
        co_return co_await detail::on_strand<uint64_t>(i->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<uint64_t> {
          co_return i->probes_sent();
        }(i));
      }(impl));
    };
    return probes(p.a, p.a_impl) > 0 && probes(p.b, p.b_impl) > 0;
  }));

  auto run = asio::co_spawn(p.b.ex(), exchange(&p.bi, 20, 1000, &done), asio::use_future);
  auto fallback = asio::co_spawn(p.b.ex(), until_selected(p.conn.watch_paths(), true), asio::use_future);
  ASSERT_TRUE(a_third_through(done, run)) << "the exchange ended after " << done << " messages";
  cut("b", "10.215.1.2");
  auto cut_at = Clock::now();
  auto delay = delay_of_next(done, run);
  auto back = fallback.get();
  ASSERT_TRUE(back) << "the connection ended instead of falling back";
  auto to_relay = ms_since(cut_at);
  EXPECT_EQ(run.get(), 0) << "messages came back wrong";
  EXPECT_EQ(p.echo->frames, 1000) << "lost or doubled messages";
  EXPECT_FALSE(p.conn.close_reason());
  std::printf("born direct, path cut: on the relay after %lld ms, the message under way back after %lld ms, "
              "1000 of 1000 messages in order\n",
              to_relay, delay);

  lift("b");
  auto lifted = Clock::now();
  ASSERT_TRUE(p.b.run(until_selected(p.conn.watch_paths(), false)));
  std::printf("rule lifted: direct again after %lld ms\n", ms_since(lifted));
  EXPECT_EQ(p.b.run(exchange(&p.bi, 1000, 1100, &done)), 0);
}

// A router that masquerades but lets unasked packets in (a's) and one that drops them (b's). When b's
// first probe reaches a's router before a's own went out, it leaves an entry there that makes the
// router map a's probes toward b to another port, which b's router drops: that punch fails. The entry
// expires after 30 s unanswered; the punch is tried again later, the two ends taking turns at going
// first, and once a goes first (or the two cross) the pair goes direct.
TEST_F(NatTest, ARouterThatLetsUnaskedPacketsInGoesDirectOnceThePunchIsTriedAgain) {
  masquerade("a", Nat::port_restricted, false);
  masquerade("b", Nat::port_restricted);
  Pair p(ns("a"), ns("b"), ns("r"));
  p.both_direct();
  std::printf("routers letting unasked packets in: time to direct %lld ms, after %llu failed punches (a), %llu (b)\n",
              ms_since(p.connected), (unsigned long long)p.failed_punches(p.a, p.a_impl),
              (unsigned long long)p.failed_punches(p.b, p.b_impl));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
}


// Both routers masquerade and let unasked packets in. Whichever end's probe reaches the other's router
// before that end's own packet went out leaves an entry there that takes the port, whichever end goes
// first, and the punch fails. Every punch opens each end's own NAT first, with probes that die at the
// core, and probes in full only once both have: the pair goes direct, on the first punch, or, were the
// two ends to start it farther apart than its lead, on the one tried again. The routers hold an
// unanswered UDP entry 4 s (Linux's default: 30 s) and a failed punch is tried again 6 s later (32 s),
// so that the case takes seconds either way (nat_punch_test.cpp holds the kernel's own hold).
TEST_F(NatHopTest, TwoRoutersThatLetUnaskedPacketsInGoDirectWhenTheyHoldEntriesBriefly) {
  masquerade("a", Nat::port_restricted, false);
  masquerade("b", Nat::port_restricted, false);
  for (auto router : {"ar", "br"})
    must({"ip", "netns", "exec", ns(router), "sysctl", "-qw", "net.netfilter.nf_conntrack_udp_timeout=4"});
  punch::PathLimits paths;
  paths.repunch_first = 6s;
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, paths);
  p.both_direct();
  std::printf("two routers letting unasked packets in, a hop apart: time to direct %lld ms, after %llu failed punches "
              "(a), %llu (b)\n",
              ms_since(p.connected), (unsigned long long)p.failed_punches(p.a, p.a_impl),
              (unsigned long long)p.failed_punches(p.b, p.b_impl));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
}

// With the relay gone, a connection on a direct path carries on; when that path is cut too, nothing
// is left and the connection ends, saying so.
TEST_F(NatRelayLossTest, DirectPathCarriesOnWithoutTheRelayAndItsLossThenEndsTheConnection) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  Pair p(ns("a"), ns("b"), ns("r"));
  p.both_direct();
  p.r.run(p.relay.stop());
  p.b.run([](Endpoint e) -> asio::awaitable<void> {
    auto watch = e.watch_relays();
    while (auto list = co_await watch.next())
      if (!list->empty() && list->front().state == RelayState::failed) co_return;
  }(p.eb));
  std::atomic<uint32_t> done{0};
  EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
  cut("b", "10.214.0.11");
  auto cut_at = Clock::now();
  auto why = p.b.run(p.conn.closed());
  EXPECT_EQ(why.reason, "the relay link was lost");
  std::printf("relay gone, direct path cut: the connection ended after %lld ms\n", ms_since(cut_at));
}

// The relay goes away in the middle of an exchange on a direct path: the connection carries on
// there, with nothing lost or doubled, on both ends.
TEST_F(NatRelayLossTest, RelayLostInTheMiddleOfAnExchangeLeavesTheDirectPathCarryingIt) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  // The direct path is never cut here: a late answer must not hand the connection back to the relay.
  punch::PathLimits patient;
  patient.fallback = zn::test::kHangGuard;
  patient.first_answer = zn::test::kHangGuard;
  Pair p(ns("a"), ns("b"), ns("r"), "10.214.0.", {}, patient);
  auto theirs = p.both_direct();
  std::atomic<uint32_t> done{0};
  auto run = asio::co_spawn(p.b.ex(), exchange(&p.bi, 0, 1000, &done), asio::use_future);
  ASSERT_TRUE(a_third_through(done, run)) << "the exchange ended after " << done << " messages";
  p.r.run(p.relay.stop());
  EXPECT_EQ(run.get(), 0) << "messages came back wrong";
  EXPECT_EQ(p.echo->frames, 1000) << "lost or doubled messages";
  // Both ends saw their link fail, and still carry the connection.
  for (auto* side : {&p.a, &p.b}) {
    Endpoint e = side == &p.a ? p.ea : p.eb;
    side->run([](Endpoint e) -> asio::awaitable<void> {
      auto watch = e.watch_relays();
      while (auto list = co_await watch.next())
        if (!list->empty() && list->front().state != RelayState::connected) co_return;
    }(e));
  }
  EXPECT_EQ(p.b.run(exchange(&p.bi, 1000, 1100, &done)), 0);
  EXPECT_FALSE(p.conn.close_reason()) << p.conn.close_reason()->reason;
  EXPECT_FALSE(theirs.close_reason()) << theirs.close_reason()->reason;
  std::printf("relay lost mid-exchange on a direct path: 1100 of 1100 messages in order\n");
}

// miniupnpd, a router's UPnP IGD and NAT-PMP server, in router namespace `ns` with `conf` (its own
// nftables table, which the test makes): a child of the test, ended by its pid.
class RouterDaemon {
 public:
  RouterDaemon(const std::string& ns, const std::string& conf, const std::string& ready_line)
      : dir_(std::filesystem::temp_directory_path() / ("zn-miniupnpd-" + ns)) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "miniupnpd.conf") << conf;
    pid_ = fork();
    if (pid_ < 0) throw Error("couldn't start miniupnpd");
    if (pid_ == 0) {
      int out = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execlp("ip", "ip", "netns", "exec", ns.c_str(), "miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").c_str(), "-P",
             (dir_ / "pid").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it says it listens; a daemon that ended says why in its log.
    bool ready = zn::test::eventually([&] {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return log().find(ready_line) != std::string::npos;
    });
    if (!ready || pid_ < 0) throw Error("miniupnpd did not start: " + log());
  }
  ~RouterDaemon() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string log() const {
    std::ifstream in(dir_ / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// miniupnpd refuses to map behind an outside address of a private or reserved range, so this
// internet takes addresses of a public-looking range; the namespaces have no route out of the
// machine, so nothing sent to them leaves it.
class NatMappingTest : public NatTest {
 protected:
  NatMappingTest() { internet_ = "11.214.0."; }
};

// Both routers symmetric: no punch can open them. Router A maps A's port when asked (by PCP, by
// NAT-PMP, or by UPnP IGD), and B's probes to that mapping go through. miniupnpd's `enable_natpmp`
// serves PCP and NAT-PMP on one port; the endpoint asks by the one way the case names, except for
// UPnP IGD, asked as a user's endpoint asks (PCP, then UPnP IGD, whose discovery runs beside it).
TEST_F(NatMappingTest, BothSymmetricGoDirectThroughTheRoutersPortMapping) {
  if (run_cmd({"sh", "-c", "command -v miniupnpd"}) != 0)
    GTEST_SKIP() << "miniupnpd is missing (Debian miniupnpd-nftables): no router that maps ports; skipped";
  struct Way {
    const char* name;
    bool natpmp, upnp;  // the router's
    detail::PortMapOptions asked;
  };
  auto only = [](bool pcp, bool natpmp) {
    detail::PortMapOptions o;
    o.pcp = pcp;
    o.natpmp = natpmp;
    o.upnp = false;
    return o;
  };
  for (const auto& way : {Way{"PCP", true, false, only(true, false)}, Way{"NAT-PMP", true, false, only(false, true)},
                          Way{"UPnP IGD", false, true, {}}}) {
    SCOPED_TRACE(way.name);
    masquerade("a", Nat::symmetric);
    masquerade("b", Nat::symmetric);
    // miniupnpd's table: its chains hang off hooks of their own; its forward chain accepts.
    nft("ar", {"add", "table", "inet", "znupnp"});
    nft("ar", {"add", "chain", "inet", "znupnp", "forward", "{ type filter hook forward priority 0; policy accept; }"});
    nft("ar", {"add", "chain", "inet", "znupnp", "miniupnpd"});
    nft("ar", {"add", "rule", "inet", "znupnp", "forward", "jump", "miniupnpd"});
    nft("ar", {"add", "chain", "inet", "znupnp", "prerouting", "{ type nat hook prerouting priority -100; policy accept; }"});
    nft("ar", {"add", "chain", "inet", "znupnp", "prerouting_miniupnpd"});
    nft("ar", {"add", "rule", "inet", "znupnp", "prerouting", "jump", "prerouting_miniupnpd"});
    nft("ar", {"add", "chain", "inet", "znupnp", "postrouting", "{ type nat hook postrouting priority 100; policy accept; }"});
    nft("ar", {"add", "chain", "inet", "znupnp", "postrouting_miniupnpd"});
    nft("ar", {"add", "rule", "inet", "znupnp", "postrouting", "jump", "postrouting_miniupnpd"});
    std::string conf = "ext_ifname=" + uplinks_["ar"] + "\nlistening_ip=" + tag_ + "ao\nhttp_port=5000\n" +
                       "enable_natpmp=" + (way.natpmp ? "yes" : "no") + "\nenable_upnp=" + (way.upnp ? "yes" : "no") +
                       "\nsecure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                       "upnp_table_name=znupnp\nupnp_nat_table_name=znupnp\nupnp_forward_chain=miniupnpd\n"
                       "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                       "allow 1024-65535 10.215.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    {
      RouterDaemon daemon(ns("ar"), conf, way.natpmp ? "Listening for NAT-PMP" : "HTTP listening on port");
      Pair p(ns("a"), ns("b"), ns("r"), internet_, way.asked);
      const asio::ip::udp::endpoint mapped(asio::ip::make_address(internet_ + "11"), loopback(p.ea).port());
      auto direct = p.b.run(until_selected(p.conn.watch_paths(), false));
      ASSERT_TRUE(direct) << "the connection ended before it went direct; router: " << daemon.log();
      auto to_direct = ms_since(p.connected);
      EXPECT_EQ(direct->remote, mapped) << "not through the mapping";
      auto published = p.ea.addr().direct;
      EXPECT_NE(std::find(published.begin(), published.end(), mapped), published.end())
          << "the mapped address is not published";
      std::atomic<uint32_t> done{0};
      EXPECT_EQ(p.b.run(exchange(&p.bi, 0, 100, &done)), 0);
      std::printf("symmetric both sides, %s mapping on A's router: time to direct %lld ms\n", way.name, to_direct);
      // Closing A's endpoint removes the mapping from the router.
      p.conn.close(0, "bye");
      p.a.run(p.router.shutdown());
      // grep finds no redirection left (its status 1).
      EXPECT_EQ(run_cmd({"sh", "-c", "ip netns exec " + ns("ar") + " nft list chain inet znupnp prerouting_miniupnpd | grep -q dnat"}), 1)
          << "the mapping outlived the endpoint";
    }
    for (auto side : {"a", "b"})
      for (auto table : {"ip znnat", "inet znfw"}) {
        std::string t = table;
        nft(std::string(side) + "r", {"delete", "table", t.substr(0, t.find(' ')), t.substr(t.find(' ') + 1)});
      }
    nft("ar", {"delete", "table", "inet", "znupnp"});
  }
}

// Host A's address changes under a connection on its direct path (a new address, the old one gone):
// its relay link, made from the old address, is made again at once, its new addresses are
// published, and the exchange goes on with nothing lost or doubled. The endpoints' limits are
// lengthened: a starved machine's slow round trips space QUIC's resends out toward the real idle limit.
TEST_F(NatTest, ConnectionRecoversFromAnAddressChangeOfItsOwnMachine) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, {}, {}, false, Net::kPatient);
  p.both_direct();
  std::atomic<uint32_t> done{0};
  auto run = asio::co_spawn(p.b.ex(), exchange(&p.bi, 0, 1000, &done), asio::use_future);
  ASSERT_TRUE(a_third_through(done, run)) << "the exchange ended after " << done << " messages";
  std::string dev = tag_ + "ai";
  must({"ip", "netns", "exec", ns("a"), "sysctl", "-qw", "net.ipv4.conf." + dev + ".promote_secondaries=1"});
  must({"ip", "-n", ns("a"), "addr", "add", "10.215.1.3/24", "dev", dev});
  must({"ip", "-n", ns("a"), "addr", "del", "10.215.1.2/24", "dev", dev});
  run_cmd({"ip", "-n", ns("a"), "route", "replace", "default", "via", "10.215.1.1"});
  auto changed_at = Clock::now();
  const uint32_t at_change = done;
  // Messages flow again: through the relay link made anew, or a direct path found anew.
  zn::test::eventually([&] {
    return done >= std::min<uint32_t>(at_change + 10, 1000) || run.wait_for(0s) == std::future_status::ready;
  });
  auto recovered = ms_since(changed_at);
  EXPECT_EQ(run.get(), 0) << "messages came back wrong";
  EXPECT_EQ(p.echo->frames, 1000) << "lost or doubled messages";
  const asio::ip::udp::endpoint now_at(asio::ip::make_address("10.215.1.3"), loopback(p.ea).port());
  // The endpoint's addresses as its own namespace has them (addr() looks where it is called).
  auto published = [&] {
    return p.a.run([](Endpoint e) -> asio::awaitable<std::vector<asio::ip::udp::endpoint>> { co_return e.addr().direct; }(p.ea));
  };
  ASSERT_TRUE(zn::test::eventually([&] {
    auto direct = published();
    return std::find(direct.begin(), direct.end(), now_at) != direct.end();
  })) << "the new address is not published";
  std::printf("address change on A: messages flowing again after %lld ms, 1000 of 1000 in order\n", recovered);
}

// A's relay link goes out from an address of its own (a route to the relay names it), which then goes:
// the link is made again while router A holds the new one's connection back, and the direct path is
// cut meanwhile. A's side of the connection falls back to a link still being made: it waits for that
// link rather than ending as if the link had failed, and the exchange goes on once the link is up.
// The endpoints' limits are lengthened: a starved machine must not fail the link or the connection.
TEST_F(NatRelayLossTest, FallbackWhileTheRelayLinkIsMadeAgainAfterAnAddressChangeWaitsForTheLink) {
  masquerade("a", Nat::port_restricted);
  masquerade("b", Nat::port_restricted);
  const std::string dev = tag_ + "ai";
  must({"ip", "-n", ns("a"), "addr", "add", "10.215.1.3/24", "dev", dev});
  must({"ip", "-n", ns("a"), "route", "add", internet_ + "3/32", "via", "10.215.1.1", "src", "10.215.1.3"});
  Pair p(ns("a"), ns("b"), ns("r"), internet_, {}, {}, {}, false, Net::kPatient);
  auto theirs = p.both_direct();
  std::atomic<uint32_t> done{0};
  std::atomic<bool> stop{false};
  auto run = asio::co_spawn(p.b.ex(), exchange_until(&p.bi, &stop, &done), asio::use_future);
  ASSERT_TRUE(a_third_through(done, run)) << "the exchange ended after " << done << " messages";

  nft("ar", {"add", "table", "inet", "znhold"});
  nft("ar", {"add", "chain", "inet", "znhold", "through", "{ type filter hook forward priority 0; policy accept; }"});
  nft("ar", {"add", "rule", "inet", "znhold", "through", "tcp", "dport", "3340", "ct", "state", "new", "drop"});
  must({"ip", "-n", ns("a"), "addr", "del", "10.215.1.3/24", "dev", dev});
  p.a.run([](Endpoint e) -> asio::awaitable<void> {
    auto watch = e.watch_relays();
    while (auto list = co_await watch.next())
      if (!list->empty() && list->front().state == RelayState::connecting) co_return;
  }(p.ea));
  cut("b", "10.214.0.11");
  auto fell_back = p.a.run(until_selected(theirs.watch_paths(), true));
  ASSERT_TRUE(fell_back) << "a's side ended: " << theirs.close_reason().value_or(CloseInfo{}).text();
  ASSERT_EQ(p.ea.relay_status().front().state, RelayState::connecting) << "the link was not held back";

  nft("ar", {"delete", "table", "inet", "znhold"});
  // Messages flow again once the link is up.
  const uint32_t at_release = done;
  EXPECT_TRUE(zn::test::eventually([&] {
    return done >= at_release + 10 || run.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  stop = true;
  EXPECT_EQ(run.get(), 0) << "messages came back wrong";
  EXPECT_EQ(p.echo->frames, static_cast<int>(done.load())) << "lost or doubled messages";
  EXPECT_FALSE(theirs.close_reason());
  EXPECT_FALSE(p.conn.close_reason());
}

}  // namespace
}  // namespace zn::quic::test
