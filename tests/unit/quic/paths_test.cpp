/*
 * These tests run endpoints against each other over the loopback interface and check what a
 * connection reports about its paths, and what an endpoint does when dials succeed, hang, are
 * cancelled or run side by side. In most of them one endpoint serves an echo protocol through a
 * router, another dials it, and frames sent on a bidirectional stream are compared with what comes
 * back. The test body drives coroutines to completion through the harness's `net.run`, or spawns
 * them itself when several must overlap. One helper forwards UDP datagrams on a thread of its own,
 * so that a test can silence a path without either endpoint being told. Tests that need IPv6 or
 * multicast skip themselves where the machine lacks it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "harness.hpp"
#include "quic/lookups/mdns.hpp"
#include "wait.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;

TEST(QuicPaths, WatcherGivesTheSelectedPathThenEndsWithTheConnection) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());
  // Taken before the dial, so that round trips measured during the handshake also fall within the
  // upper bound checked below.
  const auto began = std::chrono::steady_clock::now();
  auto conn = net.run(client.connect(direct_addr(server), "test/echo"));
  auto watch = conn.watch_paths();
  auto first = net.run(watch.next());
  ASSERT_TRUE(first);
  // Fatal on failure, because the checks after it index `paths[0]`.
  ASSERT_EQ(first->paths.size(), 1u);
  EXPECT_EQ(first->selected, first->paths[0].id);
  EXPECT_FALSE(first->paths[0].relay);
  EXPECT_EQ(first->paths[0].remote, loopback(server));
  net.run([&]() -> asio::awaitable<void> {
    auto bi = co_await conn.open_bi();
    for (int i = 0; i < 5; ++i) {
      co_await write_frame(bi.send, mk(i));
      co_await read_frame(bi.recv);
    }
  }());
  EXPECT_GT(conn.rtt().count(), 0) << "no round-trip estimate after five exchanges";
  // Every round trip it measured began and ended within this test's exchanges.
  EXPECT_LE(conn.rtt(), std::chrono::steady_clock::now() - began);
  conn.close(0, "bye");
  EXPECT_FALSE(net.run(watch.next())) << "the watcher outlived its connection";
  EXPECT_TRUE(conn.paths().paths.empty());
  net.run(router.shutdown());
}

// Passes datagrams between one client and `server` until cut, and drops them all while it is cut:
// a path that goes silent without a word.
class CuttablePath {
 public:
  // Binds to port 0 on loopback, so the kernel picks a free port, which `getsockname` then reads
  // back for `address()`. The thread starts last, because `pump` uses the descriptor as soon as it
  // runs.
  explicit CuttablePath(asio::ip::udp::endpoint server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { pump(); });
  }
  // The order matters: the flag ends the loop, the join waits for the thread's last use of the
  // descriptor, and only then is it closed. The poll timeout in `pump` keeps the join short even
  // when no datagram arrives.
  ~CuttablePath() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  asio::ip::udp::endpoint address() const { return {asio::ip::make_address_v4("127.0.0.1"), port_}; }
  // Called from the test's thread while `pump` reads the flag on its own, hence the atomic.
  void cut(bool on) { cut_ = on; }

 private:
  void pump() {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_.port());
    sockaddr_in client{};
    std::array<uint8_t, 2048> buf;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits at most 20 ms, so that `stop_` is looked at again on an idle path. A timeout and a
      // poll error both just go round the loop.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // The cut is checked after the datagram has been received, so what is sent during a cut is
      // drained and lost. Left in the socket's buffer, it would be delivered late once the path is
      // restored.
      if (n <= 0 || cut_) continue;
      // The source port alone tells the two sides apart. Any other sender becomes the client, and
      // the server's datagrams go to whichever client was heard last.
      const bool from_server = from.sin_port == server.sin_port;
      if (!from_server) client = from;
      const sockaddr_in& to = from_server ? client : server;
      ::sendto(fd_, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }
  asio::ip::udp::endpoint server_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false};
  std::thread thread_;
};

// A peer that stops answering, as a stopped process (its endpoint's thread stands still) or over a path
// cut without a word, leaves what it is sent unanswered: the sender sees for how long, long before the
// idle limit would end the connection, and sees the peer answer again once it goes on.
TEST(QuicConnection, UnansweredForShowsAPeerThatStoppedAnsweringAndClearsWhenItAnswers) {
  // Both kinds of silence must look the same to the sender, so the same steps and expectations run
  // for each.
  for (const bool stopped_process : {true, false}) {
    SCOPED_TRACE(stopped_process ? "stopped process" : "silently cut path");
    Net net;
    auto server = net.bind(SecretKey::generate());
    auto echo = std::make_shared<EchoProto>();
    auto router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
    auto client = net.bind(SecretKey::generate());
    CuttablePath path(loopback(server));
    // The dial names only the forwarder's address, so the connection starts out through the path
    // that can be cut.
    auto conn = net.run(client.connect(EndpointAddr{server.id(), {}, {path.address()}}, "test/echo"));
    auto bi = net.run(conn.open_bi());
    net.run([&]() -> asio::awaitable<void> {
      co_await write_frame(bi.send, mk(1));
      co_await read_frame(bi.recv);
    }());
    // Polled instead of read once, since acknowledgements for the last exchange may still be on
    // their way when the echo has been read.
    ASSERT_TRUE(zn::test::eventually([&] { return conn.unanswered_for() == 0ns; })) << "an answering peer owes nothing";
    Connection accepted;
    {
      std::lock_guard lock(echo->mu);
      ASSERT_EQ(echo->conns.size(), 1u);
      accepted = echo->conns[0];
    }
    std::promise<void> go_on;
    // The posted handler keeps its own copy of the future and blocks the thread that runs it until
    // `go_on` is set.
    std::shared_future<void> went_on = go_on.get_future().share();
    if (stopped_process)
      asio::post(accepted.executor(), [went_on] { went_on.wait(); });
    else
      path.cut(true);
    // Sent after the peer has gone silent: this is the frame that stays unanswered.
    net.run(write_frame(bi.send, mk(2)));
    EXPECT_TRUE(zn::test::eventually([&] { return conn.unanswered_for() >= 300ms; }));
    EXPECT_FALSE(conn.is_closed());
    // Both releases run in either case. The one that does not apply changes nothing: nobody waits
    // on the promise when the path was cut, and the path was never cut when the peer was stopped.
    go_on.set_value();
    path.cut(false);
    // The frame written during the silence still comes back. On the cut path its datagrams were
    // dropped, so this depends on the data being sent again.
    EXPECT_EQ(net.run(read_frame(bi.recv)), mk(2));
    EXPECT_TRUE(zn::test::eventually([&] { return conn.unanswered_for() == 0ns; }));
    conn.close(0, "bye");
    net.run(router.shutdown());
  }
}

TEST(QuicEndpoint, CurrentAddressListsReachableAddressesIpv4First) {
  Net net;
  auto ep = net.bind(SecretKey::generate());
  auto addr = ep.addr();
  EXPECT_EQ(addr.id, ep.id());
  EXPECT_TRUE(addr.relays.empty());
  ASSERT_FALSE(addr.direct.empty());
  EXPECT_TRUE(addr.direct.front().address().is_v4());
  // Latches at the first IPv6 address, so the order v4, v6, v4 fails at the third entry, while v4,
  // v4, v6 passes.
  bool seen_v6 = false;
  for (auto& d : addr.direct) {
    if (d.address().is_v6()) seen_v6 = true;
    EXPECT_FALSE(seen_v6 && d.address().is_v4()) << "IPv4 after IPv6";
    EXPECT_FALSE(d.address().is_unspecified());
  }
  EXPECT_NE(std::find(addr.direct.begin(), addr.direct.end(), loopback(ep)), addr.direct.end());
}

TEST(QuicEndpoint, DialsOverIpv6Loopback) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  // Keeps the port of an IPv6 socket the server has bound but dials it at `::1`, whatever address
  // the socket itself reports. It stays empty when there is no such socket, and the test is
  // skipped.
  std::optional<asio::ip::udp::endpoint> v6;
  for (auto& b : server.bound_sockets())
    if (b.address().is_v6()) v6 = asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), b.port());
  if (!v6) GTEST_SKIP() << "no IPv6 on this machine";
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());
  auto conn = net.run(client.connect(EndpointAddr{server.id(), {}, {*v6}}, "test/echo"));
  EXPECT_EQ(conn.paths().paths.at(0).remote, *v6);
  conn.close(0, "bye");
  net.run(router.shutdown());
}

TEST(QuicEndpoint, ManyConnectionsAtOnceEachGetTheirOwnHandler) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
  std::vector<Endpoint> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(net.bind(SecretKey::generate()));
  std::vector<std::future<void>> runs;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    // Spreads 16 connections over 4 endpoints: runs 0, 4, 8 and 12 share the first client, so each
    // client holds several connections to the same server.
    auto c = clients[i % clients.size()];
    // The lambda captures nothing and takes its data as parameters, which live in the coroutine's
    // frame. Captures would live in the lambda object, which is gone once this statement ends,
    // while the coroutine is still running.
    runs.push_back(asio::co_spawn(
        net.ex(),
        [](Endpoint c, EndpointAddr to, int i, std::atomic<int>* ok) -> asio::awaitable<void> {
          auto conn = co_await c.connect(to, "test/echo");
          auto bi = co_await conn.open_bi();
          for (int k = 0; k < 20; ++k) {
            // Length and seed both depend on the run: i = 3, k = 5 asks for `pattern(135, 3)`.
            // Another run may use the same length but not the same seed.
            auto p = pattern(100 + static_cast<size_t>(i * 10 + k), static_cast<uint8_t>(i));
            co_await write_frame(bi.send, p);
            // A wrong echo ends the run without counting it, so it shows up as `ok` falling short
            // of 16.
            if (co_await read_frame(bi.recv) != p) co_return;
          }
          conn.close(0, "bye");
          ++*ok;
        }(c, direct_addr(server), i, &ok),
        asio::use_future));
  }
  for (auto& r : runs) {
    // Bounds the wait, so a stuck run fails the test instead of hanging it; `get` then rethrows
    // whatever the coroutine threw.
    ASSERT_EQ(r.wait_for(zn::test::kHangGuard), std::future_status::ready);
    r.get();
  }
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(echo->accepted, 16);
  EXPECT_EQ(echo->frames, 16 * 20);
  net.run(router.shutdown());
}

TEST(QuicEndpoint, CancelledDialLeavesTheEndpointUsable) {
  Net net;
  auto quiet = net.bind(SecretKey::generate());  // serves nothing: dials to it hang
  auto server = net.bind(SecretKey::generate());
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());
  for (int i = 0; i < 3; ++i) {
    net.run([&]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(200ms);
      // The first side to succeed cancels the other, and the result's index says which one it was:
      // 0 for the dial, 1 for the timer. The expression resumes only when both have ended, so the
      // cancelled dial has finished before the next round starts.
      auto r = co_await (client.connect(direct_addr(quiet), "test/echo") || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u);
    }());
  }
  auto conn = net.run(client.connect(direct_addr(server), "test/echo"));
  EXPECT_EQ(conn.remote_id(), server.id());
  conn.close(0, "bye");
  net.run(router.shutdown());
}

// A task on the connection's own executor calls straight through; a read cancelled there leaves
// the stream usable, and a write from there still reaches the peer.
TEST(QuicEndpoint, TaskOnTheConnectionsExecutorTalksAndCancelsCleanly) {
  Net net;
  auto server = net.bind(SecretKey::generate());
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
  auto client = net.bind(SecretKey::generate());
  auto conn = net.run(client.connect(direct_addr(server), "test/echo"));
  auto task = [](Connection conn) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await conn.open_bi();
    for (int i = 0; i < 50; ++i) {
      co_await write_frame(bi.send, pattern(100 + i, static_cast<uint8_t>(i)));
      EXPECT_EQ(co_await read_frame(bi.recv), pattern(100 + i, static_cast<uint8_t>(i)));
    }
    for (int i = 0; i < 3; ++i) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(50ms);
      // Nothing has been sent since the last echo, so the timer must win and the read is cancelled
      // while it waits. The exchange that follows would fail if the cancelled read had swallowed
      // part of the next frame or broken the stream.
      auto r = co_await (read_frame(bi.recv) || t.async_wait(asio::use_awaitable));
      EXPECT_EQ(r.index(), 1u) << "a frame nobody sent";
      co_await write_frame(bi.send, mk(i, 7));
      EXPECT_EQ(co_await read_frame(bi.recv), mk(i, 7));
    }
    co_await bi.send.finish();
  };
  // The task runs on the connection's executor, while `net.run` only waits for its end.
  net.run(asio::co_spawn(conn.executor(), task(conn), asio::use_awaitable));
  // 50 plain exchanges plus one after each of the 3 cancelled reads.
  EXPECT_EQ(echo->frames, 53);
  conn.close(0, "bye");
  net.run(router.shutdown());
}

TEST(QuicLookup, LocalNetworkLookupFindsAnEndpointById) {
  Net net;
  EndpointBuilder sb(SecretKey::generate());
  sb.mdns(mdns_lookup);
  // Declared outside the `try` because the rest of the test uses it; the bind inside may throw
  // where multicast is unavailable, and that skips the test.
  Endpoint server;
  try {
    server = net.bind(sb);
  } catch (const Error& e) {
    GTEST_SKIP() << "no multicast here: " << e.message();
  }
  auto router = RouterBuilder(server).accept("test/echo", std::make_shared<EchoProto>()).spawn(net.ex());
  EndpointBuilder cb(SecretKey::generate());
  cb.mdns(mdns_lookup);
  auto client = net.bind(cb);
  try {
    // The address carries an id but no relay and no direct address, so the dial has to learn where
    // the server is through the lookup.
    auto conn = net.run(client.connect(EndpointAddr{server.id(), {}, {}}, "test/echo"));
    EXPECT_EQ(conn.remote_id(), server.id());
    EXPECT_FALSE(conn.paths().paths.at(0).relay);
    conn.close(0, "bye");
  } catch (const Error& e) {
    // Only a lookup that found nothing counts as a limit of the machine; any other error is
    // rethrown and fails the test.
    if (e.code() == "no_address") GTEST_SKIP() << "multicast does not loop back here";
    throw;
  }
  // An id nobody answers for stays unknown.
  try {
    net.run(client.connect(EndpointAddr{SecretKey::generate().public_key(), {}, {}}, "test/echo"));
    // Reached only if the dial to the fresh id succeeded.
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), "no_address");
  }
  net.run(router.shutdown());
}

}  // namespace
}  // namespace zn::quic::test
