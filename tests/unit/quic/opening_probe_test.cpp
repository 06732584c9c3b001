// The probes that open our own NAT leave with a hop limit of their own; the socket they share with
// every connection never keeps it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "relay_harness.hpp"

namespace zn::quic::test {
namespace {

using asio::ip::udp;

// Where the hop limit cannot be put back after an opening probe, the socket is made anew on its port
// with its own limit: left at the opening's, its datagrams would die at the second router.
TEST(QuicOpeningProbe, ASocketWhoseHopLimitCannotBePutBackIsOpenedAgain) {
  Relayed r;
  // Nobody answers at the candidate b names, so a's punch fails and the next one opens first.
  asio::io_context io;
  udp::socket silent(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::mutex mu;
  std::condition_variable cv;
  int restores_failed = 0;
  auto ca = r.config(patient());
  ca.announced_candidates = std::vector<udp::endpoint>{};  // b has nothing to punch, so nothing answers a
  ca.paths.repunch_first = std::chrono::milliseconds(1);
  ca.paths.repunch_turn = std::chrono::milliseconds(1);
  ca.hop_fault = [&](int hops) -> asio::error_code {
    if (hops == punch::kOpeningHops) return {};
    std::lock_guard lock(mu);
    if (restores_failed++ > 0) return {};
    cv.notify_all();
    return asio::error::no_buffer_space;
  };
  auto cb = r.config({});
  cb.announced_candidates = std::vector<udp::endpoint>{silent.local_endpoint()};
  auto a_impl = r.net.bind_impl(ca);
  Endpoint a(a_impl);
  auto echo = std::make_shared<EchoProto>();
  auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
  Endpoint b = r.net.bind(cb);
  r.net.run(a.online());
  r.net.run(b.online());
  auto hops = [&] { return r.net.inspect(a_impl, [](detail::EndpointImpl& e) { return e.socket_hops(false); }); };
  const auto own = hops();
  ASSERT_TRUE(own);
  ASSERT_NE(*own, punch::kOpeningHops);

  auto relayed = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
  relayed.allow_direct();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, zn::test::kHangGuard, [&] { return restores_failed > 0; }))
        << "no punch was tried again";
  }
  EXPECT_EQ(hops(), own) << "the socket kept the opening probe's hop limit";
  // The port still takes datagrams: a dial straight to it.
  auto direct = r.net.run(b.connect(direct_addr(a), "test/echo"));
  r.net.run(echo_once(direct, pattern(300, 7)));
  direct.close(0, "bye");
  relayed.close(0, "bye");
  r.net.run(router.shutdown());
}

}  // namespace
}  // namespace zn::quic::test
