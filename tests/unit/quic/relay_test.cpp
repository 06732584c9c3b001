#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "harness.hpp"
#include "quic/relay_proto.hpp"
#include "quic/server/relay_server.hpp"
#include "relay_harness.hpp"
#include "tcp_listener.hpp"
#include "test_proxy.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(QuicRelay, EndpointsReachEachOtherOnlyThroughTheRelay) {
  Relayed r;
  EchoPair pair(r);
  auto &a = pair.a, &b = pair.b;
  auto& echo = pair.echo;
  auto& router = pair.router;
  EXPECT_TRUE(a.is_online());
  ASSERT_EQ(a.addr().relays.size(), 1u);
  EXPECT_EQ(a.addr().relays[0], r.url);

  // Direct addresses withheld: the relay is the only way.
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  EXPECT_EQ(conn.remote_id(), a.id());
  r.net.run(echo_once(conn, pattern(1 << 20, 3)));
  // The relay path stays the first; a direct path the two may have punched since comes after it.
  auto paths = conn.paths();
  ASSERT_GE(paths.paths.size(), 1u);
  EXPECT_TRUE(paths.paths[0].relay);
  EXPECT_EQ(paths.paths[0].relay_url, r.url);
  {
    std::lock_guard lock(echo->mu);
    ASSERT_EQ(echo->conns.size(), 1u);
    EXPECT_EQ(echo->peers[0], b.id());
    auto theirs = echo->conns[0].paths();
    ASSERT_GE(theirs.paths.size(), 1u);
    EXPECT_TRUE(theirs.paths[0].relay);
  }
  EXPECT_GT(r.relay->stats().forwarded, 0u);
  conn.close(7, "done here");
  Connection server_side;
  {
    std::lock_guard lock(echo->mu);
    server_side = echo->conns[0];
  }
  auto seen = r.net.run(server_side.closed());
  EXPECT_EQ(seen.code, 7u);
  EXPECT_EQ(seen.reason, "done here");
  r.net.run(router.shutdown());
}

// A relayed connection without a direct path (b does not punch) has one path; with the relay gone
// both ends learn it at once, not after the 30 s idle limit, while a direct connection of the same
// endpoints carries on.
TEST(QuicRelay, RelayedConnectionClosesAtOnceWhenItsRelayLinkFails) {
  Relayed r;
  auto a = r.net.bind(r.builder());
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  detail::EndpointConfig relay_only = r.config({});
  relay_only.direct_paths = false;
  auto b = r.net.bind(relay_only);
  r.net.run(a.online());
  r.net.run(b.online());
  auto relayed = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  r.net.run(echo_once(relayed, pattern(1000, 1)));
  auto direct = r.net.run(b.connect(direct_addr(a), "test/echo"));
  r.net.run(echo_once(direct, pattern(1000, 2)));
  Connection theirs;
  {
    std::lock_guard lock(echo->mu);
    ASSERT_EQ(echo->conns.size(), 2u);
    theirs = echo->conns[0];
  }
  ASSERT_TRUE(theirs.paths().paths.at(0).relay);

  r.net.run(r.relay->stop());
  // The reason tells the lost link from the idle limit, whose close reads otherwise.
  auto mine = r.net.run(relayed.closed());
  auto seen = r.net.run(theirs.closed());
  EXPECT_THAT(mine.text(), HasSubstr("relay link was lost"));
  EXPECT_THAT(seen.text(), HasSubstr("relay link was lost"));
  EXPECT_FALSE(direct.is_closed()) << "a connection on a direct path does not depend on the relay";
  r.net.run(router.shutdown());
}

TEST(QuicRelay, DialsThroughARelayOutsideItsOwnMapWithoutWaitingForRetransmission) {
  Relayed r;
  auto a = r.net.bind(r.builder());
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  // No relays of its own, and a first probe timeout far beyond the handshake's limit: the first Initial
  // must wait in the queue while the link comes up, as one lost would fail the dial.
  detail::EndpointConfig cfg = Net::config();
  cfg.initial_rtt = cfg.limits.handshake;
  auto b = r.net.bind(cfg);
  r.net.run(a.online());
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  EXPECT_TRUE(conn.paths().paths.at(0).relay);
  EXPECT_FALSE(b.is_online()) << "a relay used for one dial is not a home relay";
  r.net.run(echo_once(conn, mk(3)));
  r.net.run(router.shutdown());
}

// Dials `to` for a second: its first packets go out through the relay, and nobody answers.
asio::awaitable<void> dial_briefly(Endpoint ep, EndpointAddr to) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, 1s);
  try {
    co_await (ep.connect(std::move(to), "test/echo") || limit.async_wait(asio::use_awaitable));
  } catch (...) {
    // a dial that fails or is cut short: all this needs is what it sent
  }
}

// A relay link that only sends (dials to an id nobody on the relay has, which nobody answers) still
// pings the relay once nothing has come back for a while. It used to ping only when it had sent nothing,
// heard nothing back, and dropped the link as silent every minute.
TEST(QuicRelay, ALinkThatOnlySendsStillPingsTheRelay) {
  Relayed r;
  auto a = r.net.bind(r.builder());
  r.net.run(a.online());
  const EndpointAddr nobody{SecretKey::generate().public_key(), {r.url}, {}};
  EXPECT_TRUE(zn::test::eventually([&] {
    r.net.run(dial_briefly(a, nobody));
    return r.relay->stats().pings > 0;
  }));
  EXPECT_GT(r.relay->stats().dropped, 0u) << "the dials went out through the relay";
  EXPECT_TRUE(a.is_online());
}

TEST(QuicRelay, SameKeyOnTheRelayTwiceKeepsTheServingEndpointReachable) {
  Relayed r;
  auto key = SecretKey::generate();
  EndpointBuilder team(key);
  team.relays({r.url});
  auto a = r.net.bind(team);
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  auto peer = r.net.bind(r.builder());
  r.net.run(a.online());
  r.net.run(peer.online());
  // The echo serves one stream per connection: open it once and keep it.
  auto open = [&](Connection c) { return r.net.run(c.open_bi()); };
  auto exchange = [&](BiStream& bi, uint8_t v) {
    r.net.run([](BiStream* bi, uint8_t v) -> asio::awaitable<void> {
      co_await write_frame(bi->send, mk(v));
      EXPECT_EQ(co_await read_frame(bi->recv), mk(v));
    }(&bi, v));
  };
  auto before = r.net.run(peer.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  auto before_bi = open(before);
  exchange(before_bi, 1);

  // A relay check binds a throw-away endpoint with the same key while the first one runs.
  EndpointBuilder check(key);
  check.relays({r.url});
  auto probe = r.net.bind(check);
  r.net.run(probe.online());
  auto during = r.net.run(peer.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  auto during_bi = open(during);
  exchange(during_bi, 2);
  exchange(before_bi, 3);  // the older connection still flows
  r.net.run(probe.close());
  EXPECT_TRUE(a.is_online());
  exchange(before_bi, 4);
  exchange(during_bi, 5);
  EXPECT_EQ(echo->accepted, 2);
  r.net.run(router.shutdown());
}

TEST(QuicRelay, LookupFillsInTheAddressesOfAnIdAlone) {
  Relayed r;
  auto a = r.net.bind(r.builder().lookup_relay(r.url));
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  auto b = r.net.bind(r.builder().lookup_relay(r.url));
  r.net.run(a.online());
  r.net.run(b.online());
  // The first publish goes out when the relay link is up.
  ASSERT_TRUE(zn::test::eventually([&] { return r.relay->stats().records >= 2; }));
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {}, {}}, "test/echo"));
  r.net.run(echo_once(conn, mk(1, 2)));
  auto paths = conn.paths();
  ASSERT_EQ(paths.paths.size(), 1u);
  EXPECT_FALSE(paths.paths[0].relay) << "a published direct address should win on loopback";

  // An id the relay knows nothing of, and one whose endpoint has left it: the relay says "unknown",
  // which the dial tells apart from learning nothing.
  auto refused = [&](EndpointId id) {
    try {
      r.net.run(b.connect(EndpointAddr{id, {}, {}}, "test/echo"));
      ADD_FAILURE() << "connected to an unknown id";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "unknown_endpoint") << e.short_form();
    }
  };
  refused(SecretKey::generate().public_key());
  conn.close(0, "bye");
  r.net.run(router.shutdown());
  ASSERT_TRUE(zn::test::eventually([&] { return r.relay->stats().records == 1; })) << "a's record outlived its link";
  refused(a.id());
}

// A dial to an id nobody publishes on the relay tells its caller so at once, and goes on through the
// relay it was given: the endpoint that logs in there meanwhile is reached by that same dial.
TEST(QuicRelay, ADialToAnIdTheRelayDoesNotKnowSaysSoAndReachesItOnceItLogsIn) {
  Relayed r;
  auto b = r.net.bind(r.builder().lookup_relay(r.url));
  r.net.run(b.online());
  const auto key = SecretKey::generate();
  std::promise<void> told;
  std::atomic<int> times{0};
  auto dial = asio::co_spawn(asio::make_strand(r.net.ex()),
                             b.connect(EndpointAddr{key.public_key(), {r.url}, {}}, "test/echo",
                                       [&] {
                                         if (times++ == 0) told.set_value();
                                       }),
                             asio::use_future);
  told.get_future().wait();
  EXPECT_EQ(dial.wait_for(0s), std::future_status::timeout) << "the dial goes on after the relay's word";

  EndpointBuilder builder(key);
  builder.relays({r.url}).lookup_relay(r.url);
  auto a = r.net.bind(builder);
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  auto conn = dial.get();
  EXPECT_EQ(conn.remote_id(), a.id());
  EXPECT_EQ(times, 1);
  r.net.run(echo_once(conn, mk(7)));
  conn.close(0, "bye");
  r.net.run(router.shutdown());
}

// A lookup asked while the endpoint's relay link is still being made goes out when the link is up:
// nothing wakes it otherwise before its 2 s run out, and the dial then knows no address.
TEST(QuicRelay, LookupAskedBeforeTheRelayLinkIsUpIsAnswered) {
  Relayed r;
  auto a = r.net.bind(r.builder().lookup_relay(r.url));
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  r.net.run(a.online());
  // The first publish goes out when the relay link is up.
  ASSERT_TRUE(zn::test::eventually([&] { return r.relay->stats().records >= 1; }));
  for (int i = 0; i < 3; ++i) {
    auto b = r.net.bind(r.builder().lookup_relay(r.url));
    // A lookup that waited for its deadline would know no address: the dial would fail "no_address".
    auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {}, {}}, "test/echo"));
    r.net.run(echo_once(conn, mk(i)));
    r.net.run(b.close());
  }
  r.net.run(router.shutdown());
}

TEST(QuicRelay, RelayReachedThroughAnHttpConnectProxy) {
  Relayed r;
  auto proxy = std::make_shared<TestProxy>(r.net.ex());
  proxy->start();
  auto a = r.net.bind(r.builder().proxy(proxy->url()));
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  auto with_login = proxy->url().replace(0, 7, "http://user:pw@");
  auto b = r.net.bind(r.builder().proxy(with_login));
  r.net.run(a.online());
  r.net.run(b.online());
  EXPECT_EQ(proxy->tunnels, 2);
  auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 2u);
  int with_auth = 0;
  for (auto& req : requests) {
    EXPECT_THAT(req, HasSubstr("CONNECT 127.0.0.1:"));
    if (req.find("Proxy-Authorization: Basic dXNlcjpwdw==\r\n") != std::string::npos) ++with_auth;
  }
  EXPECT_EQ(with_auth, 1) << "credentials go with the endpoint that has them, and only there";
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  r.net.run(echo_once(conn, pattern(5000, 1)));
  EXPECT_TRUE(conn.paths().paths.at(0).relay);
  r.net.run(router.shutdown());
  proxy->stop();
}

TEST(QuicRelay, UnreachableRelayIsReportedAndNotOnline) {
  Net net;
  // A port nobody listens on.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = probe.local_endpoint().port();
  probe.close();
  auto url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(port));
  EndpointBuilder b(SecretKey::generate());
  b.relays({url});
  auto ep = net.bind(b);
  auto watch = ep.watch_relays();
  std::optional<std::vector<RelayStatus>> status;
  for (int i = 0; i < 10; ++i) {
    status = net.run(watch.next());
    ASSERT_TRUE(status);
    if (!status->empty() && status->front().state == RelayState::failed) break;
  }
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ(status->front().url, url);
  EXPECT_EQ(status->front().state, RelayState::failed);
  ASSERT_TRUE(status->front().error);
  EXPECT_THAT(*status->front().error, HasSubstr("couldn't connect"));
  EXPECT_FALSE(ep.is_online());
  net.run(ep.close());
  EXPECT_FALSE(net.run(watch.next())) << "the watch goes on after the endpoint closed";
}

// The link reads ahead; frames must come out whole however TCP cuts or joins the bytes, a frame
// larger than the read-ahead included.
TEST(QuicRelay, LinkReadsWholeFramesHoweverTheStreamIsCut) {
  std::vector<relay::Frame> frames = {
      {relay::FrameType::recv, pattern(32 + 1200, 1)},
      {relay::FrameType::ping, pattern(8, 2)},
      {relay::FrameType::accepted, {}},
      {relay::FrameType::recv, pattern(relay::kMaxPayload, 3)},
      {relay::FrameType::pong, pattern(8, 4)},
      {relay::FrameType::recv, pattern(32 + 40, 5)},
  };
  Bytes wire;
  for (auto& f : frames) {
    auto e = relay::encode_frame(f.type, f.payload);
    wire.insert(wire.end(), e.begin(), e.end());
  }
  for (size_t cut : {wire.size(), size_t{1}, size_t{3}, size_t{4099}, size_t{65537}}) {
    SCOPED_TRACE(cut);
    Net net;
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket out(io);
    out.connect(acceptor.local_endpoint());
    out.set_option(asio::ip::tcp::no_delay(true));
    asio::ip::tcp::socket in(net.ex());
    acceptor.accept(in);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    relay::Link link(std::move(in), ctx, false);
    // One-byte cuts for the whole 64 KiB frame would take long: cut the start finely, then coarsely.
    std::thread writer([&] {
      for (size_t pos = 0; pos < wire.size();) {
        size_t n = std::min(pos < 2000 ? cut : std::max(cut, size_t{4099}), wire.size() - pos);
        asio::write(out, asio::buffer(wire.data() + pos, n));
        pos += n;
      }
      out.shutdown(asio::ip::tcp::socket::shutdown_send);
    });
    auto got = net.run([&]() -> asio::awaitable<std::vector<relay::Frame>> {
      std::vector<relay::Frame> read;
      for (size_t i = 0; i < frames.size(); ++i) read.push_back(co_await link.read_frame());
      // Then the end of the stream, not a frame made up of leftovers.
      try {
        co_await link.read_frame();
        ADD_FAILURE() << "a frame after the last one";
      } catch (const std::exception&) {
      }
      co_return read;
    }());
    writer.join();
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(got[i].type, frames[i].type) << i;
      EXPECT_TRUE(got[i].payload == frames[i].payload) << i;
    }
  }
}

TEST(QuicRelay, ClientsThatFailTheChallengeGetNothingThrough) {
  Relayed r;
  auto a = r.net.bind(r.builder());
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  r.net.run(a.online());
  auto port = r.relay->local_endpoint().port();
  auto impostor = SecretKey::generate();
  EndpointId small_order;  // the identity point: with R = identity and S = 0 it "signs" anything
  small_order.bytes[0] = 1;
  std::array<uint8_t, 64> trivial{};
  trivial[0] = 1;

  enum class Misdeed { wrong_signer, signs_other_nonce, small_order_key, sends_before_auth, oversized_frame, unknown_type };
  struct Case {
    Misdeed misdeed;
    std::string refusal;  // what the relay says, if it answers at all
  };
  for (auto [misdeed, refusal] : std::vector<Case>{
           {Misdeed::wrong_signer, "the challenge was not signed by the key presented"},
           {Misdeed::signs_other_nonce, "the challenge was not signed by the key presented"},
           {Misdeed::small_order_key, "the key presented is not a valid Ed25519 key"},
           {Misdeed::sends_before_auth, "the answer to the challenge is not a login"},
           {Misdeed::oversized_frame, ""},
           {Misdeed::unknown_type, ""},
       }) {
    SCOPED_TRACE(static_cast<int>(misdeed));
    RawClient c(port);
    auto challenge = c.read();
    ASSERT_EQ(challenge.type, relay::FrameType::challenge);
    auto nonce = nonce_of(challenge);
    Bytes junk_packet = pattern(1200, 1);
    junk_packet[0] = 0xc0;
    switch (misdeed) {
      case Misdeed::wrong_signer:  // claims a's id, signs with another key
        c.write(login_frame(impostor, a.id(), r.url.text(), nonce));
        break;
      case Misdeed::signs_other_nonce:
        c.write(login_frame(impostor, impostor.public_key(), r.url.text(), Bytes(32, 7)));
        break;
      case Misdeed::small_order_key: {
        relay::Login login;
        login.url = r.url.text();
        login.id = small_order;
        login.signature = trivial;
        c.write(relay::encode_frame(relay::FrameType::auth, relay::encode_login(login)));
        break;
      }
      case Misdeed::sends_before_auth:
        c.write(relay::encode_frame(relay::FrameType::send, a.id().bytes, junk_packet));
        break;
      case Misdeed::oversized_frame:
        c.write(mk(2, 0x7f, 0xff, 0xff, 0xff));
        break;
      case Misdeed::unknown_type:
        c.write(mk(99, 0, 0, 0, 0));
        break;
    }
    if (!refusal.empty()) {
      auto answer = c.read();
      EXPECT_EQ(answer.type, relay::FrameType::refused);
      EXPECT_EQ(text_of(answer), refusal);
    }
    // Whatever it sends next must not reach anyone.
    asio::error_code ec;
    asio::write(c.sock, asio::buffer(relay::encode_frame(relay::FrameType::send, a.id().bytes, junk_packet)), ec);
    EXPECT_TRUE(c.closed_by_server());
  }
  EXPECT_EQ(r.relay->stats().forwarded, 0u);
  EXPECT_GE(r.relay->stats().refused, 4u);
  EXPECT_EQ(echo->accepted, 0);
  EXPECT_TRUE(a.is_online()) << "the impostor knocked the real endpoint off its relay";
  r.net.run(router.shutdown());
}

// A relay an endpoint dials may hand it another relay's challenge; the login it gets back names
// the relay the endpoint dialled, so the other relay refuses it, and logs that it did. Nor does a login
// answer a second challenge.
TEST(QuicRelay, LoginIsBoundToTheRelayDialledAndToOneChallenge) {
  auto logged = std::make_shared<std::vector<std::string>>();
  RelayServerOptions logging;
  logging.log = [logged](std::string_view line) { logged->emplace_back(line); };
  Relayed a(logging), b;
  auto victim = SecretKey::generate();
  RawClient to_a(a.relay->local_endpoint().port());
  auto challenge = to_a.read();
  // What the victim signs when relay B passes A's challenge on: B's URL, as it dialled B.
  to_a.write(login_frame(victim, victim.public_key(), b.url.text(), nonce_of(challenge)));
  auto answer = to_a.read();
  EXPECT_EQ(answer.type, relay::FrameType::refused);
  const std::string reason = "this relay goes by " + a.url.typed() + " or http://localhost:" +
                             std::to_string(a.url.port()) + " only, not by " + b.url.text();
  EXPECT_EQ(text_of(answer), reason);
  EXPECT_TRUE(to_a.closed_by_server());
  EXPECT_EQ(*logged, std::vector<std::string>{"refused a login from 127.0.0.1: " + reason});

  // A's own URL passes, once: the same answer to a fresh challenge does not.
  RawClient first(a.relay->local_endpoint().port());
  auto fresh = first.read();
  auto login = login_frame(victim, victim.public_key(), a.url.text(), nonce_of(fresh));
  first.write(login);
  EXPECT_EQ(first.read().type, relay::FrameType::accepted);
  RawClient replay(a.relay->local_endpoint().port());
  replay.read();
  replay.write(login);
  answer = replay.read();
  EXPECT_EQ(answer.type, relay::FrameType::refused);
  EXPECT_EQ(text_of(answer), "the challenge was not signed by the key presented");
  EXPECT_EQ(a.relay->stats().accepted, 1u);
}

// A client that announces it reads "observed" learns the address its link comes from, right after
// "accepted"; a client of today (no such feature) gets the base frames only: its next frame
// answers its ping.
TEST(QuicRelay, RelayTellsAClientThatAsksTheAddressItSees) {
  Relayed r;
  for (uint32_t features : {relay::kFeatureObserved, 0u}) {
    SCOPED_TRACE(features);
    auto key = SecretKey::generate();
    RawClient c(r.relay->local_endpoint().port());
    auto challenge = c.read();
    c.write(login_frame(key, key.public_key(), r.url.text(), nonce_of(challenge), {}, features));
    auto accepted = c.read();
    ASSERT_EQ(accepted.type, relay::FrameType::accepted);
    EXPECT_TRUE(relay::get_u32(accepted.payload.data()) & relay::kFeatureObserved);
    c.write(relay::encode_frame(relay::FrameType::ping, Bytes(8, 1)));
    auto next = c.read();
    if (features) {
      ASSERT_EQ(next.type, relay::FrameType::observed);
      size_t pos = 0;
      auto seen = relay::get_udp_addr(next.payload, pos);
      ASSERT_TRUE(seen);
      EXPECT_EQ(pos, next.payload.size());
      auto local = c.sock.local_endpoint();
      EXPECT_EQ(*seen, asio::ip::udp::endpoint(local.address(), local.port()));
      next = c.read();
    }
    EXPECT_EQ(next.type, relay::FrameType::pong);
  }
}

// The relay status list once its first relay has failed, or the last list seen after ten changes.
std::optional<std::vector<RelayStatus>> until_first_fails(Net& net, const Endpoint& e) {
  auto watch = e.watch_relays();
  std::optional<std::vector<RelayStatus>> status;
  for (int i = 0; i < 10; ++i) {
    status = net.run(watch.next());
    if (status && !status->empty() && status->front().state == RelayState::failed) break;
  }
  return status;
}

// A coded refusal reads back as written; the reason text alone, or a damaged one, reads as none.
TEST(QuicRelay, CodedRefusalsReadBackAndDamagedOnesAreNone) {
  const relay::Refusal sample{"other_url", "http://relay.example:3340", "this relay goes by ..."};
  EXPECT_EQ(relay::decode_refusal(relay::encode_refusal(sample)), sample);
  EXPECT_EQ(relay::decode_refusal(relay::encode_refusal({"", "", "no code"})), (relay::Refusal{"", "", "no code"}));
  const Bytes good = relay::encode_refusal(sample);
  auto with = [&](size_t at, uint8_t byte) {
    Bytes b = good;
    b[at] = byte;
    return b;
  };
  std::string long_url(relay::kMaxUrl + 1, 'a');
  Bytes too_long_url{0, 0, static_cast<uint8_t>(long_url.size() >> 8), static_cast<uint8_t>(long_url.size())};
  too_long_url.insert(too_long_url.end(), long_url.begin(), long_url.end());
  Bytes long_code{0, static_cast<uint8_t>(relay::kMaxRefusalCode + 1)};
  long_code.insert(long_code.end(), relay::kMaxRefusalCode + 1, 'a');
  long_code.insert(long_code.end(), {0, 0});
  const std::vector<std::pair<std::string, Bytes>> damaged{
      {"the reason alone", Bytes{'t', 'o', 'o', ' ', 'm', 'a', 'n', 'y'}},
      {"too short", Bytes{0, 0, 0}},
      {"a code past its limit", long_code},
      {"a code not in lower case", with(2, 'O')},
      {"a URL past the bytes", Bytes(good.begin(), good.begin() + 2 + 9 + 2 + 5)},
      {"a URL past its limit", too_long_url},
  };
  for (const auto& [what, bytes] : damaged) EXPECT_FALSE(relay::decode_refusal(bytes)) << what;
}

// A client that announces it reads a coded refusal is told, besides the reason, what it means and the
// address the relay goes by; one that does not, the reason alone (above). An endpoint that dials the
// relay by another name has it in its relay status.
TEST(QuicRelay, ALoginForAnotherNameOfTheRelayIsToldTheNameItGoesBy) {
  const std::uint16_t port = zn::test::free_loopback_port();
  const std::string by_ip = "http://127.0.0.1:" + std::to_string(port);
  RelayServerOptions options;
  options.listen = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port);
  options.urls = {*RelayUrl::parse(by_ip)};  // so not "localhost", which a relay on loopback takes by itself
  Relayed r(options);
  for (const std::string& dialled : {"http://localhost:" + std::to_string(port), std::string("http://relay.example/")}) {
    SCOPED_TRACE(dialled);
    auto key = SecretKey::generate();
    RawClient client(port);
    auto challenge = client.read();
    client.write(login_frame(key, key.public_key(), dialled, nonce_of(challenge), {}, relay::kFeatures));
    auto answer = client.read();
    ASSERT_EQ(answer.type, relay::FrameType::refused);
    auto coded = relay::decode_refusal(answer.payload);
    ASSERT_TRUE(coded) << text_of(answer);
    EXPECT_EQ(coded->code, kRefusedOtherUrl);
    EXPECT_EQ(coded->answers_as, by_ip);
    EXPECT_EQ(coded->reason, "this relay goes by " + by_ip + " only, not by " + dialled);
  }

  auto e = r.net.bind(
      EndpointBuilder(SecretKey::generate()).relays({*RelayUrl::parse("http://localhost:" + std::to_string(port))}));
  auto status = until_first_fails(r.net, e);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->front().refusal);
  EXPECT_EQ(status->front().refusal->code, kRefusedOtherUrl);
  ASSERT_TRUE(status->front().refusal->answers_as);
  EXPECT_EQ(status->front().refusal->answers_as->typed(), by_ip);
  EXPECT_FALSE(e.is_online());
  r.net.run(e.close());
}

class TlsRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zn-quic-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost -keyout " +
                      (dir_ / "key.pem").string() + " -out " + (dir_ / "cert.pem").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(TlsRelay, HttpsRelayIsVerifiedAndCarriesConnections) {
  RelayServerOptions options;
  options.tls_cert = (dir_ / "cert.pem").string();
  options.tls_key = (dir_ / "key.pem").string();
  Relayed r(options, "https", "localhost");
  auto ca = (dir_ / "cert.pem").string();
  auto a = r.net.bind(r.builder().relay_ca_file(ca));
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  auto b = r.net.bind(r.builder().relay_ca_file(ca));
  r.net.run(a.online());
  r.net.run(b.online());
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  r.net.run(echo_once(conn, pattern(3000, 2)));

  // Without the trust anchor the relay's certificate is refused.
  auto c = r.net.bind(r.builder());
  auto status = until_first_fails(r.net, c);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->front().state, RelayState::failed);
  EXPECT_FALSE(c.is_online());
  r.net.run(router.shutdown());
}

TEST_F(TlsRelay, RelaysReachedThroughAnHttpsProxyWhoseCertificateIsChecked) {
  asio::ssl::context proxy_tls(asio::ssl::context::tls_server);
  proxy_tls.use_certificate_chain_file((dir_ / "cert.pem").string());
  proxy_tls.use_private_key_file((dir_ / "key.pem").string(), asio::ssl::context::pem);
  const auto ca = (dir_ / "cert.pem").string();
  RelayServerOptions options;
  options.tls_cert = ca;
  options.tls_key = (dir_ / "key.pem").string();
  // One https relay (TLS inside the proxy's TLS) and one plain relay, both behind the proxy.
  Relayed https_relay(options, "https", "localhost");
  Relayed http_relay;
  auto proxy = std::make_shared<TestProxy>(https_relay.net.ex(), asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0},
                                           &proxy_tls);
  proxy->start();
  const std::string proxy_url = "https://user:pw@localhost:" + std::to_string(proxy->port());
  for (Relayed* r : {&https_relay, &http_relay}) {
    SCOPED_TRACE(r->url.text());
    const int before = proxy->tunnels;
    auto a = r->net.bind(r->builder().proxy(proxy_url).relay_ca_file(ca));
    auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r->net.ex());
    auto b = r->net.bind(r->builder().proxy(proxy_url).relay_ca_file(ca));
    r->net.run(a.online());
    r->net.run(b.online());
    EXPECT_EQ(proxy->tunnels, before + 2);
    auto conn = r->net.run(b.connect(EndpointAddr{a.id(), {r->url}, {}}, "test/echo"));
    r->net.run(echo_once(conn, pattern(5000, 3)));
    r->net.run(router.shutdown());
    r->net.run(b.close());
  }
  for (const auto& req : proxy->requests())
    EXPECT_THAT(req, HasSubstr("Proxy-Authorization: Basic dXNlcjpwdw==\r\n"));

  // A proxy whose certificate this machine does not trust is never asked for a tunnel.
  const int before = proxy->tunnels;
  auto c = http_relay.net.bind(http_relay.builder().proxy(proxy_url));
  auto status = until_first_fails(http_relay.net, c);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->front().state, RelayState::failed);
  EXPECT_THAT(status->front().error.value_or(""), HasSubstr("TLS with the proxy failed"));
  EXPECT_EQ(proxy->tunnels, before);
  EXPECT_FALSE(c.is_online());
  http_relay.net.run(c.close());
  proxy->stop();
}

TEST(QuicRelay, StandInAddressesOnlyForPacketsAConnectionTakesAndOnlyWhileUsed) {
  Relayed r;
  detail::EndpointConfig cfg = r.config({});
  cfg.stand_in_idle = 400ms;
  auto impl = r.net.bind_impl(cfg);
  Endpoint a(impl);
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  r.net.run(a.online());
  auto stand_ins = [&] { return r.net.inspect(impl, [](detail::EndpointImpl& e) { return e.stand_in_count(); }); };

  // Datagrams no connection takes, from many relayed senders: noise, a short header for no
  // connection of ours, a long header that is no Initial.
  const auto forwarded = r.relay->stats().forwarded;
  for (int i = 0; i < 20; ++i) {
    RawClient c(r.relay->local_endpoint().port());
    log_in(c, SecretKey::generate(), r.url);
    Bytes short_header = pattern(100, static_cast<uint8_t>(i));
    short_header[0] = 0x40;
    Bytes handshake = pattern(1200, static_cast<uint8_t>(i));
    handshake[0] = 0xe0;
    for (auto& d : {pattern(50, static_cast<uint8_t>(i)), short_header, handshake})
      c.write(relay::encode_frame(relay::FrameType::send, a.id().bytes, d));
  }
  ASSERT_TRUE(zn::test::eventually([&] { return r.relay->stats().forwarded >= forwarded + 60; }));
  EXPECT_EQ(stand_ins(), 0u);

  // A relayed connection has one for as long as it runs, quiet or not, and it goes after.
  auto b = r.net.bind(r.builder());
  auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  EXPECT_EQ(stand_ins(), 1u);
  // Time itself must pass: a quiet spell longer than the idle limit, which a stand-in in use outlives.
  std::this_thread::sleep_for(2 * cfg.stand_in_idle);
  EXPECT_EQ(stand_ins(), 1u);
  r.net.run(echo_once(conn, mk(7)));
  conn.close(0, "bye");
  EXPECT_TRUE(zn::test::eventually([&] { return stand_ins() == 0u; }));
  r.net.run(router.shutdown());
}

// Under a flood a direct dial must come back with a Retry token; a relayed one is known by its
// relay login and connects at once (its stand-in address would not outlive a Retry).
TEST(QuicRelay, HandshakesUnderwayAskDirectDialsOnlyForRetry) {
  Relayed r;
  detail::EndpointConfig cfg = r.config({});
  cfg.retry_threshold = 0;  // as if flooded
  auto a = r.net.bind(cfg);
  auto router = RouterBuilder(a).accept("test/echo", std::make_shared<EchoProto>()).spawn(r.net.ex());
  r.net.run(a.online());
  auto b = r.net.bind(r.builder());
  for (auto addr : {EndpointAddr{a.id(), {r.url}, {}}, direct_addr(a)}) {
    auto conn = r.net.run(b.connect(addr, "test/echo"));
    r.net.run(echo_once(conn, mk(4)));
    conn.close(0, "bye");
  }
  r.net.run(router.shutdown());
}

TEST(QuicRelay, RelayLinkMadeForADialIsListedWhileItRunsAndEndsWithIt) {
  Net net;
  SilentServer silent;
  auto relay_url = *RelayUrl::parse(silent.url());
  auto ep = net.bind(SecretKey::generate());
  std::vector<RelayStatus> during;
  net.run([](Endpoint ep, RelayUrl url, std::vector<RelayStatus>* during) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto look = [](Endpoint ep, std::vector<RelayStatus>* out) -> asio::awaitable<void> {
      auto watch = ep.watch_relays();
      while (auto list = co_await watch.next())
        if (!list->empty()) {
          *out = *list;
          co_return;
        }
    };
    auto dial = [](Endpoint ep, RelayUrl url) -> asio::awaitable<void> {
      co_await ep.connect(EndpointAddr{SecretKey::generate().public_key(), {url}, {}}, "test/echo");
    };
    co_await (dial(ep, url) || look(ep, during));  // the dial is given up once its link is listed
  }(ep, relay_url, &during));
  ASSERT_EQ(during.size(), 1u);
  EXPECT_EQ(during[0].url, relay_url);
  EXPECT_EQ(during[0].state, RelayState::connecting);
  EXPECT_FALSE(ep.is_online());
  EXPECT_TRUE(ep.relay_status().empty());
  // Time itself must pass: a link still running would connect again after its first retry delay (100 ms).
  // (Its first connection may not have been made before the dial gave up.)
  std::this_thread::sleep_for(1s);
  EXPECT_LE(silent.connections, 1) << "the link went on reconnecting after its dial";
}

TEST(QuicRelay, SilentProxyCountsAgainstTheRelaysOneTimeLimitAndIsRetried) {
  Net net;
  SilentServer proxy;
  detail::EndpointConfig cfg;
  cfg.key = SecretKey::generate();
  cfg.relays = {*RelayUrl::parse("http://127.0.0.1:9")};
  cfg.proxy = proxy.url();
  cfg.limits.relay_connect = 300ms;
  auto ep = net.bind(cfg);
  auto watch = ep.watch_relays();
  std::optional<std::vector<RelayStatus>> status;
  while (true) {
    status = net.run(watch.next());
    ASSERT_TRUE(status);
    if (!status->empty() && status->front().state == RelayState::failed) break;
  }
  // The error names the one-time limit: the silent proxy did not hold the link until a longer one.
  EXPECT_THAT(status->front().error.value_or(""), HasSubstr("couldn't reach the relay within 300 ms"));
  EXPECT_TRUE(zn::test::eventually([&] { return proxy.connections >= 2; })) << "the relay was not tried again";
}

}  // namespace
}  // namespace zn::quic::test

namespace zn::quic::test {
namespace {

asio::awaitable<relay::FrameType> tls_login(RelayUrl url, uint16_t port, std::string ca, SecretKey key, bool bound) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = co_await relay::tcp_connect(ex, "127.0.0.1", port);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(ca);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  relay::Link link(std::move(sock), ctx, true);
  co_await link.client_handshake("localhost");
  auto challenge = co_await link.read_frame();
  auto nonce = std::span(challenge.payload).subspan(relay::kMagic.size());
  auto login = relay::make_login(key, url, nonce, bound ? link.channel_binding() : Bytes{});
  co_await link.write(relay::encode_frame(relay::FrameType::auth, relay::encode_login(login)));
  auto answer = co_await link.read_frame();
  link.close();
  co_return answer.type;
}

// Over TLS the login also signs what both ends derive from their TLS session, so it cannot be
// carried to another connection.
TEST_F(TlsRelay, LoginOverTlsSignsTheChannelBinding) {
  RelayServerOptions options;
  options.tls_cert = (dir_ / "cert.pem").string();
  options.tls_key = (dir_ / "key.pem").string();
  Relayed r(options, "https", "localhost");
  auto port = r.relay->local_endpoint().port();
  auto ca = (dir_ / "cert.pem").string();
  auto key = SecretKey::generate();
  EXPECT_EQ(r.net.run(tls_login(r.url, port, ca, key, false)), relay::FrameType::refused);
  EXPECT_EQ(r.net.run(tls_login(r.url, port, ca, key, true)), relay::FrameType::accepted);
}

}  // namespace
}  // namespace zn::quic::test
