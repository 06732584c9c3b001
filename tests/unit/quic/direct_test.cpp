// Relayed connections moving to a direct path: the wire records of the punch (candidate lists,
// authenticated probes, the addresses a probe may go to) and the move on loopback.

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "quic/punch_proto.hpp"
#include "quic/relay_proto.hpp"
#include "relay_harness.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;

TEST(QuicPunch, ProbesGoOnlyToUnicastAddressesWithAPort) {
  struct Case {
    const char* addr;
    uint16_t port;
    bool target;
  };
  const Case cases[] = {
      {"192.0.2.7", 4433, true},         {"127.0.0.1", 4433, true},       {"2001:db8::1", 4433, true},
      {"192.0.2.7", 0, false},           {"0.0.0.0", 4433, false},        {"0.1.2.3", 4433, false},
      {"255.255.255.255", 4433, false},  {"240.0.0.1", 4433, false},      {"224.0.0.251", 5353, false},
      {"239.255.77.78", 53535, false},   {"::", 4433, false},             {"ff02::1", 4433, false},
      {"::ffff:10.0.0.1", 4433, false},  {"fd5a:6e5a:7265:6c61::7", 1, false},  // a relay stand-in
  };
  for (const auto& c : cases)
    EXPECT_EQ(punch::is_probe_target(udp::endpoint(make_address(c.addr), c.port)), c.target) << c.addr << ":" << c.port;
}

TEST(QuicPunch, CandidateListsAreCappedAndFiltered) {
  std::vector<udp::endpoint> many;
  many.emplace_back(make_address("224.0.0.1"), 9);  // never sent
  for (int i = 1; i <= 12; ++i) many.emplace_back(make_address(fmt::format("10.0.0.{}", i)), 4000);
  auto msg = punch::encode_candidates(many);
  ASSERT_GE(msg.size(), 3u);
  EXPECT_EQ(msg[0], punch::kCandidates);
  EXPECT_EQ(size_t(msg[1]) << 8 | msg[2], msg.size() - 3);
  auto back = punch::decode_candidates(std::span(msg).subspan(3));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), punch::kMaxCandidates);
  EXPECT_EQ(back->front(), udp::endpoint(make_address("10.0.0.1"), 4000));

  // A hostile list: one over the cap is refused whole; multicast, broadcast and unspecified
  // entries in an otherwise good one are dropped; a cut one is refused.
  Bytes nine{9};
  for (int i = 0; i < 9; ++i) relay::put_udp_addr(nine, udp::endpoint(make_address("10.0.0.1"), uint16_t(4000 + i)));
  EXPECT_FALSE(punch::decode_candidates(nine));
  Bytes mixed{4};
  for (auto a : {"224.0.0.1", "255.255.255.255", "0.0.0.0", "10.1.1.1"})
    relay::put_udp_addr(mixed, udp::endpoint(make_address(a), 4000));
  auto kept = punch::decode_candidates(mixed);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<udp::endpoint>{udp::endpoint(make_address("10.1.1.1"), 4000)});
  mixed.pop_back();
  EXPECT_FALSE(punch::decode_candidates(mixed));
}

TEST(QuicPunch, OnlyThePairCanMakeOrAnswerAProbe) {
  auto a = SecretKey::generate(), b = SecretKey::generate(), c = SecretKey::generate();
  auto ab = punch::path_key(a, b.public_key()), ba = punch::path_key(b, a.public_key());
  auto cb = punch::path_key(c, b.public_key());
  ASSERT_TRUE(ab && ba && cb);
  EXPECT_EQ(*ab, *ba) << "the two ends derive different keys";
  EXPECT_NE(*ab, *cb);
  EndpointId small_order{};
  small_order.bytes[0] = 1;  // the identity point: no shared secret with it
  EXPECT_FALSE(punch::path_key(a, small_order));

  punch::Nonce nonce{};
  nonce[0] = 42;
  auto probe = punch::encode_probe(*ab, punch::ProbeKind::probe, a.public_key(), nonce);
  ASSERT_EQ(probe.size(), punch::kProbeLen);
  EXPECT_LT(probe.size(), 43u) << "a probe would draw a stateless reset from an endpoint of today";
  EXPECT_TRUE(punch::verify_probe(*ba, probe));
  EXPECT_FALSE(punch::verify_probe(*cb, probe)) << "a third key checks the pair's probe";
  auto parsed = punch::parse_probe(probe);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, punch::ProbeKind::probe);
  EXPECT_EQ(parsed->nonce, nonce);
  // Any byte changed, the kind above all (a probe reflected as its own answer), fails the check.
  for (size_t i = 0; i < probe.size(); ++i) {
    auto bent = probe;
    bent[i] ^= i == 1 ? 3 : 1;
    EXPECT_FALSE(punch::verify_probe(*ba, bent)) << "byte " << i;
  }
}

TEST(QuicDirect, RelayedConnectionMovesToADirectPathWithItsStream) {
  Relayed r;
  EchoPair pair(r, patient());
  auto &a = pair.a, &b = pair.b;
  auto& echo = pair.echo;
  auto t0 = std::chrono::steady_clock::now();
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  conn.allow_direct();
  auto bi = r.net.run(conn.open_bi());
  r.net.run(numbered(&bi, 0, 20));
  auto forwarded = r.relay->stats().forwarded;
  EXPECT_GT(forwarded, 0u);

  auto direct = r.net.run(until_direct(conn.watch_paths()));
  ASSERT_TRUE(direct) << "the connection ended before it went direct";
  auto took = std::chrono::steady_clock::now() - t0;
  std::printf("time to direct: %lld ms, rtt %lld us\n",
              (long long)std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              (long long)std::chrono::duration_cast<std::chrono::microseconds>(direct->rtt).count());
  bool to_a = false;
  for (const auto& s : a.bound_sockets()) to_a = to_a || s.port() == direct->remote.port();
  EXPECT_TRUE(to_a) << "the direct path leads elsewhere than a's sockets";
  auto paths = conn.paths();
  ASSERT_EQ(paths.paths.size(), 2u);
  EXPECT_TRUE(paths.paths[0].relay) << "the relay path is kept as the fallback";
  EXPECT_EQ(conn.rtt(), paths.paths[1].rtt);

  {
    std::lock_guard lock(echo->mu);
    ASSERT_EQ(echo->conns.size(), 1u);
    auto theirs = until_direct(echo->conns[0].watch_paths());
    ASSERT_TRUE(r.net.run(std::move(theirs))) << "the accepting side never went direct";
  }
  // The stream opened on the relay goes on, in order, and its data no longer takes the relay. Counted
  // once both ends are direct: until then the accepting side answers through the relay.
  forwarded = r.relay->stats().forwarded;
  r.net.run(numbered(&bi, 20, 200));
  auto after = r.relay->stats().forwarded;
  EXPECT_LT(after - forwarded, 20u) << "the relay still carries the traffic";
  // A second relayed connection between the two takes the direct path the first one found.
  auto second = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  second.allow_direct();
  EXPECT_TRUE(r.net.run(until_direct(second.watch_paths())));
  second.close(0, "bye");
  conn.close(0, "bye");
  r.net.run(pair.router.shutdown());
}

// Waits until the endpoint's first relay link has failed (its relay gone).
asio::awaitable<void> relay_lost(Endpoint& e) {
  auto watch = e.watch_relays();
  while (auto list = co_await watch.next())
    if (!list->empty() && list->front().state == RelayState::failed) co_return;
}

// A relayed connection on a direct path outlives its relay: both ends carry on over the direct path.
TEST(QuicDirect, ConnectionOnADirectPathOutlivesItsRelay) {
  Relayed r;
  EchoPair pair(r, patient());
  auto conn = r.net.run(pair.b.connect(EndpointAddr{pair.a.id(), {r.url}, {}}, "test/echo"));
  conn.allow_direct();
  auto bi = r.net.run(conn.open_bi());
  ASSERT_TRUE(r.net.run(until_direct(conn.watch_paths())));
  Connection theirs;
  {
    std::lock_guard lock(pair.echo->mu);
    ASSERT_EQ(pair.echo->conns.size(), 1u);
    theirs = pair.echo->conns[0];
  }
  ASSERT_TRUE(r.net.run(until_direct(theirs.watch_paths())));
  r.net.run(r.relay->stop());
  r.net.run(relay_lost(pair.a));
  r.net.run(relay_lost(pair.b));
  r.net.run(numbered(&bi, 0, 100));
  EXPECT_FALSE(conn.is_closed());
  EXPECT_FALSE(theirs.is_closed());
  conn.close(0, "bye");
  r.net.run(pair.router.shutdown());
}

// A connection that began direct, in use, on endpoints whose budget for probes to addresses not
// proven yet is next to nothing: its path's checks and the answers to them have a budget of their
// own (the path's peer proved it), so none is kept back and the path stays direct. Drawn from the
// strangers' budget, as they once were, every check was kept back and the path fell to the relay.
// The endpoints are patient, so that only a check kept back, not a slow answer, can show.
TEST(QuicDirect, AProvenPathsChecksDoNotDrawOnTheBudgetForStrangers) {
  Relayed r;
  detail::EndpointConfig cfg = patient();
  cfg.probe_rate = 0.001;
  auto a_impl = r.net.bind_impl(r.config(cfg)), b_impl = r.net.bind_impl(r.config(cfg));
  Endpoint a(a_impl), b(b_impl);
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  r.net.run(a.online());
  r.net.run(b.online());
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {loopback(a)}}, "test/echo"));
  ASSERT_FALSE(conn.paths().paths.at(0).relay) << "the dial straight to a lost to the relay";
  conn.allow_direct();
  auto bi = r.net.run(conn.open_bi());
  // Checks run while the exchange does: until b has made eight (sent or kept back), or until either
  // end has kept one back, which ends the case at once.
  auto checks = [&] {
    return r.net.inspect(b_impl, [](detail::EndpointImpl& e) { return e.probes_sent() + e.datagrams_dropped(); });
  };
  auto kept_back = [&](const std::shared_ptr<detail::EndpointImpl>& impl) {
    return r.net.inspect(impl, [](detail::EndpointImpl& e) { return e.datagrams_dropped(); });
  };
  for (int i = 0; checks() < 8 && kept_back(a_impl) + kept_back(b_impl) == 0; i += 10)
    r.net.run(numbered(&bi, i, 10));
  for (const auto& impl : {a_impl, b_impl})
    EXPECT_EQ(kept_back(impl), 0u) << "a proven path's checks or answers were kept back";
  const auto paths = conn.paths();
  ASSERT_TRUE(paths.selected);
  for (const auto& p : paths.paths)
    if (p.id == *paths.selected) EXPECT_FALSE(p.relay) << "the path went to the relay";
  conn.close(0, "bye");
  r.net.run(router.shutdown());
}

// A pair that went direct, its connection since ended, and its relay gone (the lookup's too): no
// lookup answers, and a dial that names no address meets the peer where it last proved a direct path.
TEST(QuicDirect, ADialNoLookupAnswersGoesWhereThePeerLastProvedADirectPath) {
  Relayed r;
  detail::EndpointConfig cfg = patient();
  cfg.lookup = {r.url};
  Endpoint a = r.net.bind(r.config(cfg));
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  auto b_impl = r.net.bind_impl(r.config(cfg));
  Endpoint b(b_impl);
  r.net.run(a.online());
  r.net.run(b.online());
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  conn.allow_direct();
  auto direct = r.net.run(until_direct(conn.watch_paths()));
  ASSERT_TRUE(direct) << "the connection ended before it went direct";
  // Proven once a's candidates came (a connection born direct shows direct before that).
  std::optional<udp::endpoint> proven;
  ASSERT_TRUE(zn::test::eventually([&] {
    proven = r.net.inspect(b_impl, [id = a.id()](detail::EndpointImpl& e) { return e.last_proven(id); });
    return proven.has_value();
  }));
  conn.close(0, "bye");
  r.net.run(r.relay->stop());
  r.net.run(relay_lost(b));
  auto again = r.net.run(b.connect(EndpointAddr{a.id(), {}, {}}, "test/echo"));
  auto paths = again.paths();
  ASSERT_FALSE(paths.paths.empty());
  EXPECT_FALSE(paths.paths[0].relay);
  EXPECT_EQ(paths.paths[0].remote, *proven);
  r.net.run(echo_once(again, pattern(100, 1)));
  again.close(0, "bye");
  r.net.run(router.shutdown());
}

// What is kept of proven paths is bounded: past `proven_kept` peers, the one that proved its path
// longest ago is forgotten.
TEST(QuicDirect, TheLastProvenAddressesAreKeptForAtMostProvenKeptPeers) {
  Relayed r;
  detail::EndpointConfig cfg = patient();
  cfg.proven_kept = 1;
  auto a_impl = r.net.bind_impl(r.config(cfg));
  Endpoint a(a_impl);
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  auto proven = [&](const Endpoint& peer) {
    return r.net.inspect(a_impl, [id = peer.id()](detail::EndpointImpl& e) { return e.last_proven(id); });
  };
  std::vector<Endpoint> peers;
  for (int i = 0; i < 2; ++i) {
    Endpoint peer = r.net.bind(r.config(patient()));
    auto conn = r.net.run(peer.connect(direct_addr(a), "test/echo"));
    conn.allow_direct();
    EXPECT_TRUE(zn::test::eventually([&] { return proven(peer).has_value(); })) << "peer " << i;
    r.net.run(echo_once(conn, pattern(10, uint8_t(i))));
    conn.close(0, "bye");
    peers.push_back(peer);
  }
  EXPECT_FALSE(proven(peers[0]).has_value()) << "the first peer's path is still kept";
  r.net.run(router.shutdown());
}

// An endpoint of a version before direct paths allows no unidirectional stream: neither end sends
// candidates or probes, and the connection stays on the relay, carrying everything.
TEST(QuicDirect, PeerWithoutDirectPathsStaysOnTheRelay) {
  for (bool old_dials : {false, true}) {
    SCOPED_TRACE(old_dials ? "the old endpoint dials" : "the old endpoint accepts");
    Relayed r;
    auto endpoint = [&](bool old) {
      detail::EndpointConfig cfg = r.config({});
      cfg.direct_paths = !old;
      return r.net.bind_impl(cfg);
    };
    auto server_impl = endpoint(!old_dials), client_impl = endpoint(old_dials);
    Endpoint server(server_impl), client(client_impl);
    auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
    r.net.run(server.online());
    r.net.run(client.online());
    auto conn = r.net.run(client.connect(EndpointAddr{server.id(), {r.url}, {}}, "test/echo"));
    conn.allow_direct();
    auto bi = r.net.run(conn.open_bi());
    r.net.run(numbered(&bi, 0, 50));
    for (const auto& impl : {server_impl, client_impl})
      EXPECT_EQ(r.net.inspect(impl, [](detail::EndpointImpl& e) { return e.probes_sent(); }), 0u);
    auto paths = conn.paths();
    ASSERT_EQ(paths.paths.size(), 1u);
    EXPECT_TRUE(paths.paths[0].relay);
    conn.close(0, "bye");
    r.net.run(router.shutdown());
    r.net.run(client.close());
  }
}

}  // namespace
}  // namespace zn::quic::test
