// Endpoints on separate network namespaces joined by a bridge: a direct path when they can route
// to each other, the relay when direct UDP between them is dropped, and the relay reached through
// an HTTP CONNECT proxy when the relay's port is blocked. Each "host" is an io_context whose one
// thread has entered the host's namespace, so every socket it makes lives there.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "harness.hpp"
#include "netns.hpp"
#include "quic/server/relay_server.hpp"
#include "test_proxy.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  bool relay = false;
};

enum class Block { nothing, direct_udp, relay_port };

Outcome connect_across(Host& a, Host& b, Host& r, Block block) {
  RelayServer relay(r.ex(), relay_options_on_r());
  auto proxy = start_relay_and_proxy(r, relay);
  auto url = *RelayUrl::parse("http://10.213.0.3:3340");

  auto builder = [&] {
    EndpointBuilder eb(SecretKey::generate());
    eb.relays({url});
    if (block == Block::relay_port) eb.proxy(proxy->url());
    return eb;
  };
  auto server = a.run(builder().bind(a.ex()));
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(server).accept("test/echo", echo).spawn(a.ex());
  auto client = b.run(builder().bind(b.ex()));
  a.run(server.online());
  b.run(client.online());
  if (block == Block::relay_port) {
    EXPECT_EQ(proxy->tunnels, 2) << "the relay was reached some other way than the proxy";
  }

  asio::ip::udp::endpoint direct(asio::ip::make_address("10.213.0.1"), loopback(server).port());
  auto conn = b.run(client.connect(EndpointAddr{server.id(), {url}, {direct}}, "test/echo"));
  b.run([](Connection c) -> asio::awaitable<void> {
    auto bi = co_await c.open_bi();
    auto payload = pattern(100000, 4);
    co_await write_frame(bi.send, payload);
    auto back = co_await read_frame(bi.recv);
    EXPECT_TRUE(back == payload);
  }(conn));
  Outcome out;
  auto paths = conn.paths();
  // The path it was made on comes first (a relayed one may have punched a direct path since).
  EXPECT_GE(paths.paths.size(), 1u);
  if (!paths.paths.empty()) out.relay = paths.paths[0].relay;
  conn.close(0, "bye");
  b.run(client.close());
  a.run(router.shutdown());
  proxy->stop();
  r.run(relay.stop());
  return out;
}

TEST_F(NetnsTest, DirectWhenRoutableRelayWhenUdpDroppedProxyWhenRelayPortBlocked) {
  struct Case {
    const char* name;
    Block block;
    bool relay;
  };
  std::vector<Case> cases = {{"routable", Block::nothing, false},
                             {"direct UDP dropped", Block::direct_udp, true},
                             {"relay only through the proxy", Block::relay_port, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.block != Block::nothing && !has_nft_) {
      std::printf("skipping \"%s\": nft is not installed\n", c.name);
      continue;
    }
    if (c.block == Block::direct_udp) {
      nft_drop("a", "input", {"ip", "saddr", "10.213.0.2", "meta", "l4proto", "udp"});
      nft_drop("b", "input", {"ip", "saddr", "10.213.0.1", "meta", "l4proto", "udp"});
    }
    if (c.block == Block::relay_port) {
      for (auto h : {"a", "b"}) nft_drop(h, "output", {"ip", "daddr", "10.213.0.3", "tcp", "dport", "3340"});
    }
    Host a(ns("a")), b(ns("b")), r(ns("r"));
    auto out = connect_across(a, b, r, c.block);
    EXPECT_EQ(out.relay, c.relay);
  }
}

}  // namespace
}  // namespace zn::quic::test
