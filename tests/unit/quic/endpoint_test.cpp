#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <deque>
#include <set>
#include <thread>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "harness.hpp"
#include "quic/conn_impl.hpp"
#include "quic/punch_proto.hpp"
#include "quic/net_libraries.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;

// The next datagram `sock` receives within `within` (a wait on the socket, not a poll by the clock).
std::optional<Bytes> next_datagram(asio::ip::udp::socket& sock, std::chrono::milliseconds within) {
  pollfd p{sock.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
  Bytes buf(2048);
  asio::error_code ec;
  size_t n = sock.receive(asio::buffer(buf), 0, ec);
  if (ec) return std::nullopt;
  buf.resize(n);
  return buf;
}

// Sends `target` a datagram of a QUIC version no endpoint speaks, which an endpoint that serves a protocol
// answers at once (version negotiation, naming the datagram's source id), and waits for that answer: the
// endpoint has then handled every datagram `sock` sent it before. Sent again while no answer comes, as a
// datagram may be lost; returns what else came back before the answer.
std::vector<Bytes> until_handled(asio::ip::udp::socket& sock, const asio::ip::udp::endpoint& target) {
  Bytes marker(1200, 0);
  const Bytes head = {0xc0, 0x0a, 0x1a, 0x2a, 0x3a, 8, 1, 2, 3, 4, 5, 6, 7, 8, 8};
  std::copy(head.begin(), head.end(), marker.begin());
  Bytes source(8);
  randombytes_buf(source.data(), source.size());
  std::copy(source.begin(), source.end(), marker.begin() + static_cast<ptrdiff_t>(head.size()));
  // A version negotiation: form bit, version 0, then our source id as its destination id.
  auto answers = [&](const Bytes& d) {
    return d.size() >= 14 && (d[0] & 0x80) && d[1] == 0 && d[2] == 0 && d[3] == 0 && d[4] == 0 && d[5] == 8 &&
           std::equal(source.begin(), source.end(), d.begin() + 6);
  };
  std::vector<Bytes> before;
  EXPECT_TRUE(zn::test::eventually([&] {
    sock.send_to(asio::buffer(marker), target);
    while (auto got = next_datagram(sock, 50ms)) {
      if (answers(*got)) return true;
      before.push_back(std::move(*got));
    }
    return false;
  })) << "the endpoint never answered";
  return before;
}

using ::testing::HasSubstr;

// A client that comes after a refused handshake is served, and it alone reached the handler: the
// server takes connections in the order their handshakes end, so a refused one let through would have
// been accepted first.
void expect_only_a_later_client_accepted(Net& net, const Endpoint& server, EchoProto& echo) {
  auto later = net.bind(SecretKey::generate());
  auto conn = net.run(later.connect(direct_addr(server), "test/echo"));
  net.run([](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    co_await write_frame(bi.send, mk(9));
    EXPECT_EQ(co_await read_frame(bi.recv), mk(9));
  }(conn));
  {
    std::lock_guard lock(echo.mu);
    EXPECT_EQ(echo.peers, std::vector<EndpointId>{later.id()}) << "a refused handshake reached a handler";
  }
  conn.close(0, "bye");
  net.run(later.close());
}

struct Served {
  Net net;
  Endpoint server;
  std::shared_ptr<EchoProto> echo = std::make_shared<EchoProto>();
  Router router;

  Served() {
    server = net.bind(SecretKey::generate());
    router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
  }
  // A connection from `client` to `to` with one frame echoed on it, and the server's side of it.
  std::pair<Connection, Connection> echoed(Endpoint& client, const EndpointAddr& to) {
    auto conn = net.run(client.connect(to, "test/echo"));
    net.run([&]() -> asio::awaitable<void> {
      auto bi = co_await conn.open_bi();
      co_await write_frame(bi.send, mk(1));
      co_await read_frame(bi.recv);
    }());
    std::lock_guard lock(echo->mu);
    return {conn, echo->conns.back()};
  }
  ~Served() {
    try {
      net.run(router.shutdown());
    } catch (...) {
    }
  }
};

TEST(QuicHandshake, BothSidesLearnTheVerifiedIds) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
  EXPECT_EQ(conn.remote_id(), s.server.id());
  EXPECT_EQ(conn.alpn(), "test/echo");
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    co_await write_frame(bi.send, mk(1, 2, 3));
    auto back = co_await read_frame(bi.recv);
    EXPECT_EQ(back, mk(1, 2, 3));
  }());
  std::lock_guard lock(s.echo->mu);
  ASSERT_EQ(s.echo->peers.size(), 1u);
  EXPECT_EQ(s.echo->peers[0], client.id());
  conn.close(0, "bye");
  s.net.run(client.close());
}

// The warm-up a long-lived program runs ahead of its first dial writes a first flight into nothing:
// run on other threads while real dials go on, it leaves them alone and leaks nothing.
TEST(QuicHandshake, WarmingUpBesideLiveDialsChangesNothing) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  std::atomic<int> warmed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        warm_up_dialing();
        ++warmed;
      }
    });
  for (std::uint8_t i = 0; i < 3; ++i) {
    auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
    s.net.run([&]() -> asio::awaitable<void> {
      auto bi = co_await conn.open_bi();
      co_await write_frame(bi.send, mk(i, 7));
      EXPECT_EQ(co_await read_frame(bi.recv), mk(i, 7));
    }());
    conn.close(0, "bye");
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(warmed.load(), 9);
  s.net.run(client.close());
}

TEST(QuicHandshake, DialerRefusesAPeerWithAnotherKey) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  auto addr = direct_addr(s.server);
  addr.id = SecretKey::generate().public_key();  // we expect someone else at that address
  try {
    s.net.run(client.connect(addr, "test/echo"));
    FAIL() << "connected to the wrong peer";
  } catch (const Error& e) {
    EXPECT_THAT(e.message(), HasSubstr("peer key mismatch"));
    EXPECT_THAT(e.message(), HasSubstr(s.server.id().hex()));
  }
  expect_only_a_later_client_accepted(s.net, s.server, *s.echo);
  s.net.run(client.close());
}

// A peer that presents a key it cannot prove, or a small-order key (the identity point, whose
// "signature" R = identity, S = 0 verifies for any message), is refused whichever side it takes.
TEST(QuicHandshake, KeysWithoutTheirSecretAreRefusedOnBothSides) {
  auto victim = SecretKey::generate();
  auto forger = SecretKey::generate();
  EndpointId small_order;
  small_order.bytes[0] = 1;
  std::array<uint8_t, 64> trivial{};
  trivial[0] = 1;
  enum class Forgery { other_key, victim_key_own_signature, small_order_key };
  enum class Side { forger_accepts, forger_dials };
  for (auto forgery : {Forgery::other_key, Forgery::victim_key_own_signature, Forgery::small_order_key}) {
    for (auto side : {Side::forger_accepts, Side::forger_dials}) {
      // Another valid key of its own is no forgery to an acceptor, which expects no one in particular.
      if (forgery == Forgery::other_key && side == Side::forger_dials) continue;
      SCOPED_TRACE(static_cast<int>(forgery) * 10 + static_cast<int>(side));
      detail::ForgedTls forged;
      switch (forgery) {
        case Forgery::other_key:
          forged = {forger.public_key(), [&](std::span<const uint8_t> m) { return forger.sign(m); }};
          break;
        case Forgery::victim_key_own_signature:
          forged = {victim.public_key(), [&](std::span<const uint8_t> m) { return forger.sign(m); }};
          break;
        case Forgery::small_order_key:
          forged = {small_order, [&](std::span<const uint8_t>) { return trivial; }};
          break;
      }
      // Whom the honest side believes it deals with.
      EndpointId claimed = forgery == Forgery::small_order_key ? small_order : victim.public_key();
      Net net;
      detail::EndpointConfig cfg = Net::config();
      cfg.key = forger;
      cfg.forged_tls = forged;
      auto bad = net.bind(cfg);
      auto echo = std::make_shared<EchoProto>();
      if (side == Side::forger_accepts) {
        auto router = RouterBuilder(bad).accept("test/echo", echo).spawn(net.ex());
        auto honest = net.bind(SecretKey::generate());
        EXPECT_THROW(net.run(honest.connect(EndpointAddr{claimed, {}, {loopback(bad)}}, "test/echo")), Error);
        net.run(router.shutdown());
      } else {
        auto honest = net.bind(SecretKey::generate());
        auto router = RouterBuilder(honest).accept("test/echo", echo).spawn(net.ex());
        try {
          auto conn = net.run(bad.connect(direct_addr(honest), "test/echo"));
          // The forger may see its side complete before the acceptor's verdict reaches it.
          net.run([](Connection c) -> asio::awaitable<void> {
            auto bi = co_await c.open_bi();
            co_await write_frame(bi.send, mk(1));
            co_await read_frame(bi.recv);
          }(conn));
          ADD_FAILURE() << "the forger got an answer";
        } catch (const Error&) {
        }
        expect_only_a_later_client_accepted(net, honest, *echo);
        net.run(router.shutdown());
      }
    }
  }
}

TEST(QuicHandshake, UnservedAlpnIsRefusedAndServedOnesAreRouted) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto one = std::make_shared<EchoProto>();
  auto two = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("proto/one", one).accept("proto/two", two).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());

  struct Case {
    std::string alpn;
    bool ok;
    int one, two;
  };
  std::vector<Case> cases = {{"proto/two", true, 0, 1}, {"proto/one", true, 1, 1}, {"proto/three", false, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpn);
    try {
      auto conn = net.run(client.connect(direct_addr(server), c.alpn));
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(conn.alpn(), c.alpn);
      net.run([&]() -> asio::awaitable<void> {
        auto bi = co_await conn.open_bi();
        co_await write_frame(bi.send, mk(9));
        co_await read_frame(bi.recv);
      }());
      conn.close(0, "bye");
    } catch (const Error& e) {
      EXPECT_FALSE(c.ok) << e.message();
      EXPECT_THAT(e.message(), HasSubstr("ALPN"));
    }
    EXPECT_EQ(one->accepted, c.one);
    EXPECT_EQ(two->accepted, c.two);
  }
  net.run(client.close());
  net.run(router.shutdown());
}

TEST(QuicHandshake, EndpointWithoutRouterIgnoresDials) {
  Net net;
  auto quiet = net.bind(SecretKey::generate());
  auto client = net.bind(SecretKey::generate());
  bool failed = false;
  net.run([&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(700ms);
    auto r = co_await (client.connect(direct_addr(quiet), "test/echo") || t.async_wait(asio::use_awaitable));
    failed = r.index() == 1;
  }());
  EXPECT_TRUE(failed) << "an endpoint that serves nothing answered";
  net.run(client.close());
  net.run(quiet.close());
}

TEST(QuicStreams, FourMebibyteFramesAndSmallOnesRoundTrip) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    std::vector<Bytes> frames = {pattern(kMaxFrame, 1), Bytes{}, pattern(17, 2), pattern(kMaxFrame - 1, 3),
                                 pattern(300000, 4)};
    for (auto& f : frames) {
      co_await write_frame(bi.send, f);
      auto back = co_await read_frame(bi.recv);
      EXPECT_EQ(back.size(), f.size());
      EXPECT_TRUE(back == f);
    }
    co_await bi.send.finish();
    uint8_t b;
    EXPECT_EQ(co_await bi.recv.read_some(std::span(&b, 1)), 0u) << "echo did not end its side";
  }());
  EXPECT_EQ(s.echo->frames, 5);
  conn.close(0, "bye");
  s.net.run(client.close());
}

TEST(QuicStreams, ReadExactSaysHowMuchCameBeforeTheEnd) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    // A header announcing 100 bytes followed by only 10, then the end.
    Bytes partial = mk(0, 0, 0, 100);
    auto ten = pattern(10, 7);
    partial.insert(partial.end(), ten.begin(), ten.end());
    co_await bi.send.write_all(partial);
    co_await bi.send.finish();
    uint8_t b;
    EXPECT_EQ(co_await bi.recv.read_some(std::span(&b, 1)), 0u);
  }());
  ASSERT_TRUE(zn::test::eventually([&] {
    std::lock_guard lock(s.echo->mu);
    return !s.echo->last_error.empty();
  }));
  std::lock_guard lock(s.echo->mu);
  EXPECT_EQ(s.echo->last_error, "ended early after 10 bytes");
  EXPECT_EQ(s.echo->frames, 0) << "a truncated frame was delivered";
}

TEST(QuicStreams, OversizedFrameIsRefusedBeforeItsBody) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    co_await bi.send.write_all(mk(0, 0x40, 0, 1));  // 4 MiB + 1
    uint8_t b;
    EXPECT_EQ(co_await bi.recv.read_some(std::span(&b, 1)), 0u);
  }());
  std::lock_guard lock(s.echo->mu);
  EXPECT_EQ(s.echo->last_error, "frame of 4194305 bytes is too large");
  EXPECT_EQ(s.echo->frames, 0);
}

TEST(QuicClose, PeerSeesCodeAndReasonBothWays) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  struct Case {
    bool client_closes;
    uint64_t code;
    std::string reason;
  };
  for (const auto& c : std::vector<Case>{{true, 0, "bye"}, {false, 403, "not a member of this team"},
                                         {false, 0, "replaced"}}) {
    SCOPED_TRACE(c.reason);
    auto [conn, server_side] = s.echoed(client, direct_addr(s.server));
    Connection closer = c.client_closes ? conn : server_side;
    Connection other = c.client_closes ? server_side : conn;
    closer.close(c.code, c.reason);
    EXPECT_TRUE(closer.is_closed());
    auto seen = s.net.run(other.closed());
    EXPECT_EQ(seen.kind, CloseInfo::Kind::peer_application);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.reason, c.reason);
    EXPECT_TRUE(other.is_closed());
    ASSERT_TRUE(other.close_reason());
    EXPECT_EQ(other.close_reason()->reason, c.reason);
    // Streams of a closed connection fail with the reason.
    try {
      s.net.run(other.open_bi());
      ADD_FAILURE() << "opened a stream on a closed connection";
    } catch (const Error& e) {
      EXPECT_THAT(e.message(), HasSubstr(c.reason));
    }
  }
  s.net.run(client.close());
}

// Carries datagrams between one client and a server, each after a delay, counting what it forwards;
// while held, it keeps what arrives and forwards it once let go.
class Forwarder {
 public:
  explicit Forwarder(asio::ip::udp::endpoint server)
      : server_(server),
        front_(io_, {asio::ip::address_v4::loopback(), 0}),
        back_(io_, {asio::ip::address_v4::loopback(), 0}),
        thread_([this] { loop(); }) {}
  ~Forwarder() {
    stop_ = true;
    thread_.join();
  }
  asio::ip::udp::endpoint address() const { return front_.local_endpoint(); }
  void delay(std::chrono::milliseconds d) { delay_ms_ = d.count(); }
  void hold(bool on) { hold_ = on; }
  // Takes every `n`th datagram each way out of the flow (0: none): the server's are lost, and of the
  // client's every other one is lost and the rest arrive late, after four more (reordered).
  void lose_every(size_t n) { drop_every_ = n; }
  size_t to_server() const { return to_server_; }
  size_t to_client() const { return to_client_; }
  // Datagrams received from each side, and those received and not forwarded yet.
  size_t from_client() const { return from_client_; }
  size_t from_server() const { return from_server_; }
  size_t waiting() const { return waiting_; }
  // Datagrams from the server shaped like a hole-punching probe (42 bytes, the first 0).
  size_t probe_shaped_from_server() const { return probe_shaped_; }

 private:
  struct Datagram {
    bool up;
    Bytes bytes;
    std::chrono::steady_clock::time_point due;
  };
  void loop() {
    std::deque<Datagram> queue;
    size_t up_seen = 0, down_seen = 0;
    std::deque<std::pair<Datagram, size_t>> late;
    std::optional<asio::ip::udp::endpoint> client;
    Bytes buf(2048);
    while (!stop_) {
      pollfd fds[2] = {{front_.native_handle(), POLLIN, 0}, {back_.native_handle(), POLLIN, 0}};
      ::poll(fds, 2, 1);
      for (int side = 0; side < 2; ++side) {
        if (!(fds[side].revents & POLLIN)) continue;
        asio::ip::udp::endpoint from;
        asio::error_code ec;
        const size_t n = (side == 0 ? front_ : back_).receive_from(asio::buffer(buf), from, 0, ec);
        if (ec) continue;
        if (side == 0) client = from;
        if (side == 1 && punch::looks_like_probe(std::span<const uint8_t>(buf.data(), n))) ++probe_shaped_;
        queue.push_back({side == 0, Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)),
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms_.load())});
        ++(side == 0 ? from_client_ : from_server_);
        waiting_ = queue.size();
      }
      while (!hold_ && !queue.empty() && queue.front().due <= std::chrono::steady_clock::now()) {
        const Datagram d = std::move(queue.front());
        queue.pop_front();
        asio::error_code ec;
        if (const size_t every = drop_every_; every && ++(d.up ? up_seen : down_seen) % every == 0) {
          if (d.up && (up_seen / every) % 2 == 0) late.push_back({d, up_seen + 4});  // reordered, not lost
          waiting_ = queue.size();
          continue;
        }
        while (!late.empty() && late.front().second <= up_seen) {
          back_.send_to(asio::buffer(late.front().first.bytes), server_, 0, ec);
          late.pop_front();
        }
        if (d.up) {
          back_.send_to(asio::buffer(d.bytes), server_, 0, ec);
          ++to_server_;
        } else if (client) {
          front_.send_to(asio::buffer(d.bytes), *client, 0, ec);
          ++to_client_;
        }
        waiting_ = queue.size();
      }
    }
  }
  asio::io_context io_;
  asio::ip::udp::endpoint server_;
  asio::ip::udp::socket front_, back_;
  std::atomic<bool> stop_{false}, hold_{false};
  std::atomic<long> delay_ms_{0};
  std::atomic<size_t> drop_every_{0};
  std::atomic<size_t> to_server_{0}, to_client_{0}, from_client_{0}, from_server_{0}, waiting_{0};
  std::atomic<size_t> probe_shaped_{0};
  std::thread thread_;
};

// A hole-punching probe is a 42-byte datagram whose first byte is 0 (punch_proto.hpp). ngtcp2 greases
// the fixed bit of short packets, so one in 32 closes of that size begins with 0 too: taken for a probe,
// it was dropped, and its peer learned of the close only at its idle limit, without code or reason.
// Connections are closed until one close is shaped like a probe; each close reaches the other end.
TEST(QuicClose, ACloseShapedLikeAProbeArrives) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  Forwarder fwd(loopback(s.server));
  int closes = 0;
  for (bool shaped = false; !shaped; ++closes) {
    SCOPED_TRACE(closes);
    auto [conn, server_side] = s.echoed(client, EndpointAddr{s.server.id(), {}, {fwd.address()}});
    // What is on its way goes first; then the close alone, told from what came before it.
    ASSERT_TRUE(zn::test::eventually([&] { return fwd.waiting() == 0; }));
    fwd.hold(true);
    const size_t from_server = fwd.from_server(), shaped_before = fwd.probe_shaped_from_server();
    // Code 4080 and a 4-byte reason make a close packet of 42 bytes.
    server_side.close(4080, "idle");
    ASSERT_TRUE(zn::test::eventually([&] { return fwd.from_server() > from_server; }));
    shaped = fwd.probe_shaped_from_server() > shaped_before;
    fwd.hold(false);
    auto info = s.net.run(conn.closed());
    EXPECT_EQ(info.kind, CloseInfo::Kind::peer_application) << "shaped like a probe: " << shaped;
    EXPECT_EQ(info.code, 4080u);
    EXPECT_EQ(info.reason, "idle");
  }
  s.net.run(client.close());
}

// Both ends of a connection close it at once (as both do with a duplicate connection): each answers
// the other's close a couple of times, not once per datagram for as long as it stays closing.
TEST(QuicClose, ClosesThatCrossAreNotBouncedBackAndForth) {
  Net net;
  auto server_impl = net.bind_impl(Net::config());
  Endpoint server(server_impl);
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
  auto client_impl = net.bind_impl(Net::config());
  Endpoint client(client_impl);
  Forwarder fwd(loopback(server));
  // A slow path while the connection starts: its probe timeout, and with it how long each end stays
  // closing, is then long enough for closes to bounce many times over the fast path that follows.
  fwd.delay(20ms);
  auto conn = net.run(client.connect(EndpointAddr{server.id(), {}, {fwd.address()}}, "test/echo"));
  net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    for (int i = 0; i < 3; ++i) {
      co_await write_frame(bi.send, mk(1));
      co_await read_frame(bi.recv);
    }
  }());
  Connection server_side;
  {
    std::lock_guard lock(echo->mu);
    server_side = echo->conns.back();
  }
  fwd.delay(0ms);
  // What is on its way (the last acknowledgements) goes first.
  ASSERT_TRUE(zn::test::eventually([&] { return fwd.waiting() == 0; }));
  fwd.hold(true);
  const size_t up = fwd.to_server(), down = fwd.to_client();
  const size_t from_client = fwd.from_client(), from_server = fwd.from_server();
  conn.close(0, "replaced");
  server_side.close(0, "duplicate connection");
  // Both closes are on their way before either arrives: they cross.
  ASSERT_TRUE(zn::test::eventually(
      [&] { return fwd.from_client() > from_client && fwd.from_server() > from_server; }));
  fwd.hold(false);
  // Both ends stay closing, answering what comes, until their deadline; then what is still on its way
  // arrives (an end gone answers at most with a reset too small to be answered).
  auto live = [&](const std::shared_ptr<detail::EndpointImpl>& impl) {
    return net.inspect(impl, [](detail::EndpointImpl& e) { return e.live_count(); });
  };
  ASSERT_TRUE(zn::test::eventually([&] { return live(client_impl) == 0 && live(server_impl) == 0; }));
  ASSERT_TRUE(zn::test::eventually([&] { return fwd.waiting() == 0; }));
  // Each end's close reached the other and was answered a few times (a datagram still on its way
  // when the ends closed is answered too), not once per datagram until a deadline.
  EXPECT_GE(fwd.to_server() - up, 1u);
  EXPECT_GE(fwd.to_client() - down, 1u);
  EXPECT_LE(fwd.to_server() - up, 8u);
  EXPECT_LE(fwd.to_client() - down, 8u);
  EXPECT_TRUE(conn.is_closed());
  EXPECT_TRUE(server_side.is_closed());
  net.run(client.close());
  net.run(router.shutdown());
}

// Many small writes over a path that loses and reorders datagrams: what is sent again, trimmed of what
// arrived meanwhile and joined with other pieces, comes through whole (under AddressSanitizer: ngtcp2
// reads queued bytes where they were first put, and no frame is lost when the connection ends).
TEST(QuicStreams, SmallWritesOverALossyPathArriveWhole) {
  Served s;
  auto client = s.net.bind(SecretKey::generate());
  Forwarder fwd(loopback(s.server));
  fwd.lose_every(5);
  auto conn = s.net.run(client.connect(EndpointAddr{s.server.id(), {}, {fwd.address()}}, "test/echo"));
  constexpr int kFrames = 2000;
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    auto reading = [](RecvStream* recv) -> asio::awaitable<int> {
      int n = 0;
      for (; n < kFrames; ++n) {
        auto back = co_await read_frame(*recv);
        EXPECT_EQ(back, pattern(30, static_cast<uint8_t>(n)));
      }
      co_return n;
    };
    for (int i = 0; i < kFrames; ++i) {
      // The length and the body as writes of their own.
      const Bytes body = pattern(30, static_cast<uint8_t>(i));
      co_await bi.send.write_all(mk(0, 0, 0, 30));
      co_await bi.send.write_all(body);
    }
    EXPECT_EQ(co_await reading(&bi.recv), kFrames);
  }());
  fwd.lose_every(0);
  conn.close(0, "bye");
  s.net.run(client.close());
}

// What a stream queues stays where it was put until acknowledged, and any run of it the size of a packet
// lies in at most three pieces of memory, whatever the sizes of the writes (ngtcp2 0.12 loses frames of
// four or more pieces that it later trims: see StreamState).
TEST(QuicStreams, QueuedDataStaysPutAndAPacketsWorthLiesInAtMostThreePieces) {
  constexpr size_t kBlock = detail::StreamState::kSendBlock;
  const std::vector<std::pair<std::string, std::vector<size_t>>> cases = {
      {"frames as a length and a body", {4, 30, 4, 30, 4, 30, 4, 1000, 4, 100000, 4, 30, 4, 30}},
      {"bytes one by one", std::vector<size_t>(40000, 1)},
      {"small and large in turn", {10, kBlock, 10, 3 * kBlock, 1, kBlock - 1, 2, kBlock + 1, 5, 1500, 5}},
      {"just past a block's room", {kBlock - 1400, 1401, 1399, kBlock - 1, 1, 1, kBlock, 1}},
  };
  for (const auto& [name, sizes] : cases) {
    SCOPED_TRACE(name);
    detail::StreamState s;
    Bytes all;
    std::vector<std::pair<const uint8_t*, Bytes>> seen;  // where each write's bytes went, and what they were
    uint8_t next = 0;
    for (size_t n : sizes) {
      Bytes data(n);
      for (auto& b : data) b = next++;
      const size_t at = all.size();
      all.insert(all.end(), data.begin(), data.end());
      s.queue(data);
      // Find where the write landed.
      size_t offset = 0;
      for (const auto& chunk : s.chunks) {
        if (at < offset + chunk.size()) {
          seen.emplace_back(chunk.data() + (at - offset), data);
          break;
        }
        offset += chunk.size();
      }
    }
    // Nothing moved: every write's bytes (a write is never split) are still where they were first put.
    for (const auto& [where, data] : seen)
      ASSERT_TRUE(std::equal(data.begin(), data.end(), where));
    Bytes joined;
    std::vector<size_t> ends;
    for (const auto& chunk : s.chunks) {
      joined.insert(joined.end(), chunk.begin(), chunk.end());
      ends.push_back(joined.size());
    }
    ASSERT_EQ(joined, all);
    constexpr size_t kPacket = 1500;
    for (size_t from = 0; from < joined.size(); from += 7) {
      const size_t to = std::min(joined.size(), from + kPacket);
      const auto first = std::upper_bound(ends.begin(), ends.end(), from);
      const auto last = std::lower_bound(ends.begin(), ends.end(), to);
      ASSERT_LE(last - first + 1, 3) << "bytes " << from << " to " << to;
    }
  }
}

TEST(QuicEndpoint, SameKeyBoundTwiceLeavesTheFirstWorking) {
  Served s;
  auto key = SecretKey::generate();
  auto first = s.net.bind(key);
  auto first_router = RouterBuilder(first).accept("test/echo", std::make_shared<EchoProto>()).spawn(s.net.ex());
  auto second = s.net.bind(key);
  EXPECT_EQ(first.id(), second.id());
  EXPECT_NE(loopback(first).port(), loopback(second).port());
  auto talk = [&](Endpoint from, EndpointAddr to) -> asio::awaitable<void> {
    auto conn = co_await from.connect(to, "test/echo");
    auto bi = co_await conn.open_bi();
    co_await write_frame(bi.send, mk(5));
    EXPECT_EQ(co_await read_frame(bi.recv), mk(5));
    conn.close(0, "bye");
  };
  s.net.run(talk(second, direct_addr(s.server)));
  s.net.run(talk(first, direct_addr(s.server)));
  auto other = s.net.bind(SecretKey::generate());
  s.net.run(talk(other, direct_addr(first)));
  s.net.run(second.close());
  s.net.run(talk(first, direct_addr(s.server)));
  s.net.run(talk(other, direct_addr(first)));
  s.net.run(other.close());
  s.net.run(first_router.shutdown());
}

TEST(QuicEndpoint, FixedPortTakenFailsTheBind) {
  Net net;
  auto a = net.bind(SecretKey::generate());
  auto taken = a.bound_sockets().front();
  EndpointBuilder b(SecretKey::generate());
  b.bind_v4(asio::ip::udp::endpoint(asio::ip::address_v4::any(), taken.port()));
  EXPECT_THROW(net.bind(b), Error);
  net.run(a.close());
}

TEST(QuicEndpoint, FixedPortBindsBothFamiliesOnThatPort) {
  Net net;
  uint16_t port;
  {
    asio::io_context io;
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    port = probe.local_endpoint().port();
  }
  bool v6 = true;
  {
    asio::io_context io;
    asio::error_code ec;
    asio::ip::udp::socket probe(io);
    probe.open(asio::ip::udp::v6(), ec);
    if (!ec) probe.bind(asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0), ec);
    v6 = !ec;
  }
  EndpointBuilder b(SecretKey::generate());
  b.bind_v4(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
  if (v6) b.bind_v6(asio::ip::udp::endpoint(asio::ip::address_v6::any(), port));
  auto ep = net.bind(b);
  auto bound = ep.bound_sockets();
  ASSERT_EQ(bound.size(), v6 ? 2u : 1u);
  EXPECT_EQ(bound[0], asio::ip::udp::endpoint(asio::ip::address_v4::any(), port));
  if (v6) {
    EXPECT_EQ(bound[1], asio::ip::udp::endpoint(asio::ip::address_v6::any(), port));
  }
}

TEST(QuicEndpoint, RouterShutdownEndsLiveConnectionsAndWaitsForHandlers) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());
  std::vector<Connection> conns;
  for (int i = 0; i < 3; ++i) {
    auto conn = net.run(client.connect(direct_addr(server), "test/echo"));
    net.run([&]() -> asio::awaitable<void> {
      auto bi = co_await conn.open_bi();
      co_await write_frame(bi.send, mk(1));
      co_await read_frame(bi.recv);
    }());
    conns.push_back(conn);
  }
  EXPECT_EQ(echo->accepted, 3);
  EXPECT_EQ(echo->ended, 0);
  net.run(router.shutdown());
  EXPECT_TRUE(server.is_closed());
  EXPECT_EQ(echo->ended, 3) << "shutdown returned before the handlers ended";
  for (auto& c : conns) {
    auto info = net.run(c.closed());
    EXPECT_EQ(info.kind, CloseInfo::Kind::peer_application);
    EXPECT_EQ(info.reason, "endpoint closed");
  }
  net.run(router.shutdown());  // again: returns at once
  EXPECT_THROW(net.run(server.connect(direct_addr(client), "test/echo")), Error);
  net.run(client.close());
}

TEST(QuicBadInput, GarbageDatagramsAreIgnored) {
  Served s;
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto target = loopback(s.server);
  std::vector<Bytes> junk = {Bytes{}, Bytes{0xc0}, Bytes(1200, 0xff), pattern(1200, 9), pattern(50, 3),
                             Bytes{0xc0, 0, 0, 0, 1, 20}, mk(0x40, 1, 2, 3)};
  auto initial_like = pattern(1300, 5);
  initial_like[0] = 0xc3;
  initial_like[1] = 0;
  initial_like[2] = 0;
  initial_like[3] = 0;
  initial_like[4] = 1;
  junk.push_back(initial_like);
  for (int round = 0; round < 20; ++round)
    for (auto& j : junk) sock.send_to(asio::buffer(j), target);
  until_handled(sock, target);
  auto client = s.net.bind(SecretKey::generate());
  auto conn = s.net.run(client.connect(direct_addr(s.server), "test/echo"));
  s.net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    co_await write_frame(bi.send, mk(4));
    EXPECT_EQ(co_await read_frame(bi.recv), mk(4));
  }());
  EXPECT_EQ(s.echo->accepted, 1) << "garbage reached a handler";
  s.net.run(client.close());
}

TEST(QuicBadInput, UnknownConnectionsGetOneSmallResetThatProvokesNothing) {
  Net net;
  auto ep = net.bind(SecretKey::generate());
  ep.serve_alpns({"test/echo"});  // so that it answers an unknown version (until_handled)
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  sock.non_blocking(true);
  auto target = loopback(ep);
  auto stray = pattern(1200, 8);
  stray[0] = 0x40;  // a short-header packet for a connection the endpoint does not have
  sock.send_to(asio::buffer(stray), target);
  auto receive = [&](std::chrono::milliseconds within) { return next_datagram(sock, within); };
  auto reset = receive(zn::test::kHangGuard);
  ASSERT_TRUE(reset) << "no stateless reset for an unknown connection";
  EXPECT_LT(reset->size(), 43u);
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);
  // Sent back, a reset is too small to be answered: two endpoints cannot bounce them.
  sock.send_to(asio::buffer(*reset), target);
  EXPECT_TRUE(until_handled(sock, target).empty()) << "the reset was answered";
}

TEST(QuicEndpoint, ConnectWithoutAnyAddressSaysSo) {
  Net net;
  auto client = net.bind(SecretKey::generate());
  try {
    net.run(client.connect(EndpointAddr{SecretKey::generate().public_key(), {}, {}}, "test/echo"));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "no_address");
    EXPECT_THAT(e.message(), HasSubstr("no address known"));
  }
  net.run(client.close());
}

}  // namespace
}  // namespace zn::quic::test

namespace zn::quic::test {
namespace {

// Real first datagrams of `n` dials (each a valid Initial with its own CIDs), caught on a socket
// that never answers.
std::vector<Bytes> caught_initials(Net& net, size_t n) {
  asio::io_context io;
  asio::ip::udp::socket tap(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  tap.non_blocking(true);
  auto dialer = net.bind(SecretKey::generate());
  for (size_t i = 0; i < n; ++i)
    asio::co_spawn(net.ex(), [](Endpoint d, EndpointAddr a) -> asio::awaitable<void> {
      try {
        co_await d.connect(a, "test/echo");
      } catch (const std::exception&) {
      }
    }(dialer, EndpointAddr{SecretKey::generate().public_key(), {}, {tap.local_endpoint()}}), asio::detached);
  std::set<Bytes> dcids;
  std::vector<Bytes> out;
  while (out.size() < n) {
    auto got = next_datagram(tap, zn::test::kHangGuard);
    if (!got) break;
    Bytes dcid(got->begin() + 6, got->begin() + 6 + (*got)[5]);
    if (dcids.insert(dcid).second) out.push_back(std::move(*got));
  }
  net.run(dialer.close());
  return out;
}

TEST(QuicBadInput, FloodOfInitialsMeetsRetriesAndLeavesRoomForRealClients) {
  Net net;
  detail::EndpointConfig cfg = Net::config();
  cfg.retry_threshold = 8;
  auto impl = net.bind_impl(cfg);
  Endpoint server(impl);
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  // Valid Initials from an address that never goes on with the handshake.
  auto initials = caught_initials(net, 100);
  ASSERT_EQ(initials.size(), 100u);
  asio::io_context io;
  asio::ip::udp::socket flood(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  for (auto& initial : initials) flood.send_to(asio::buffer(initial), loopback(server));
  auto half_open = [&] { return net.inspect(impl, [](detail::EndpointImpl& e) { return e.half_open_count(); }); };
  ASSERT_TRUE(zn::test::eventually([&] { return half_open() >= 8u; })) << "the flood never filled the handshakes";
  EXPECT_LE(half_open(), 8u);

  // A first probe timeout beyond the handshake's limit: an Initial of the real client lost behind the
  // flood fails its dial.
  detail::EndpointConfig client_cfg = Net::config();
  client_cfg.initial_rtt = client_cfg.limits.handshake;
  auto client = net.bind(client_cfg);
  auto conn = net.run(client.connect(direct_addr(server), "test/echo"));
  net.run([](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    co_await write_frame(bi.send, mk(5));
    EXPECT_EQ(co_await read_frame(bi.recv), mk(5));
  }(conn));
  conn.close(0, "bye");
  net.run(router.shutdown());
}

}  // namespace
}  // namespace zn::quic::test
