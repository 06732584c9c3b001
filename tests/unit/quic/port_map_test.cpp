// The endpoint's port mapping against a scripted NAT-PMP router (RFC 6886) on a loopback address of
// its own: the mapped address is published, renewed before it lapses, removed at close; a router
// that does not answer, or refuses, leaves the endpoint as it was. UPnP IGD is tested against a real
// router daemon in the namespace harness (tests/e2e/quic_netns/nat_test.cpp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <random>
#include <thread>

#include "harness.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kMapped(asio::ip::make_address_v4("203.0.113.7"), 40000);

struct Request {
  uint8_t opcode = 0;
  uint16_t private_port = 0, public_port = 0;
  uint32_t lifetime = 0;
};

// Answers NAT-PMP requests at `address`:5351 as told: the outside address and public port it maps
// to, the lifetime it grants, or a result code that refuses.
class NatPmpRouter {
 public:
  NatPmpRouter(asio::ip::address_v4 address, udp::endpoint mapped, uint32_t lifetime, uint16_t result = 0)
      : mapped_(mapped), lifetime_(lifetime), result_(result) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5351);
    sa.sin_addr.s_addr = htonl(address.to_uint());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw Error("couldn't bind the scripted router");
    thread_ = std::thread([this] { serve(); });
  }
  ~NatPmpRouter() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
    ::close(fd_);
  }
  // The requests heard so far, once `pred` holds for them.
  template <typename Pred>
  std::vector<Request> until(Pred pred) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pred(requests_); });
    return requests_;
  }

 private:
  void serve() {
    while (true) {
      {
        std::lock_guard lock(mu_);
        if (stop_) return;
      }
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      uint8_t in[64];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2 || in[0] != 0) continue;
      Request req;
      req.opcode = in[1];
      std::vector<uint8_t> out = {0, static_cast<uint8_t>(128 + in[1]), static_cast<uint8_t>(result_ >> 8),
                                  static_cast<uint8_t>(result_), 0, 0, 0, 1};
      if (in[1] == 0 && n == 2) {
        uint32_t a = mapped_.address().to_v4().to_uint();
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(a >> shift));
      } else if (in[1] == 1 && n == 12) {
        req.private_port = static_cast<uint16_t>(in[4] << 8 | in[5]);
        req.public_port = static_cast<uint16_t>(in[6] << 8 | in[7]);
        req.lifetime = static_cast<uint32_t>(in[8]) << 24 | static_cast<uint32_t>(in[9]) << 16 |
                       static_cast<uint32_t>(in[10]) << 8 | in[11];
        uint32_t granted = req.lifetime == 0 ? 0 : lifetime_;
        uint16_t mapped = req.lifetime == 0 ? 0 : mapped_.port();
        out.insert(out.end(), {in[4], in[5], static_cast<uint8_t>(mapped >> 8), static_cast<uint8_t>(mapped)});
        for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(granted >> shift));
      } else {
        continue;
      }
      {
        // Recorded before it is answered: a caller that has its answer finds it here.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  udp::endpoint mapped_;
  uint32_t lifetime_;
  uint16_t result_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A loopback address no other test run uses (127.0.0.0/8 is all loopback here).
asio::ip::address_v4 router_address() {
  std::random_device rd;
  return asio::ip::address_v4(0x7f000000u | (0x530000u + (rd() % 0xffffu) + 1));
}

detail::EndpointConfig mapping_config(asio::ip::address_v4 gateway) {
  detail::EndpointConfig cfg;
  cfg.key = SecretKey::generate();
  cfg.bind_v4 = udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
  detail::PortMapOptions options;
  options.upnp = false;  // nothing leaves the machine: UPnP's discovery is multicast
  options.gateway = gateway;
  options.natpmp_wait = 1000ms;
  cfg.port_mapping = options;
  return cfg;
}

bool publishes(const Endpoint& ep, const udp::endpoint& at) {
  auto direct = ep.addr().direct;
  return std::find(direct.begin(), direct.end(), at) != direct.end();
}

TEST(PortMapTest, MappedAddressIsPublishedRenewedBeforeItLapsesAndRemovedAtClose) {
  auto gateway = router_address();
  NatPmpRouter router(gateway, kMapped, 2);
  Net net;
  auto impl = net.bind_impl(mapping_config(gateway));
  Endpoint ep(impl);
  const uint16_t port = ep.bound_sockets().front().port();
  ASSERT_TRUE(zn::test::eventually([&] { return publishes(ep, kMapped); }))
      << "the router's mapping is not among the published addresses";
  // Granted 2 s: asked again before they run out, for the port the router gave.
  auto requests = router.until([](const std::vector<Request>& r) {
    return std::count_if(r.begin(), r.end(), [](const Request& q) { return q.opcode == 1; }) >= 2;
  });
  std::vector<Request> maps;
  for (const auto& q : requests)
    if (q.opcode == 1) maps.push_back(q);
  EXPECT_EQ(maps[0].private_port, port);
  EXPECT_EQ(maps[0].public_port, port) << "the port asked for is the endpoint's own";
  EXPECT_GT(maps[0].lifetime, 0u);
  EXPECT_EQ(maps[1].private_port, port);
  EXPECT_EQ(maps[1].public_port, kMapped.port()) << "a renewal asks for the port held";
  EXPECT_TRUE(publishes(ep, kMapped));

  net.run(ep.close());
  // Removed before close returned: a mapping request of lifetime 0 for our port.
  auto after = router.until([](const std::vector<Request>&) { return true; });
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back().opcode, 1);
  EXPECT_EQ(after.back().lifetime, 0u);
  EXPECT_EQ(after.back().private_port, port);
}

// A router that refuses, or none at all: nothing is published, and the endpoint binds, connects and
// closes as without a mapping.
TEST(PortMapTest, NoMappingWhenTheRouterRefusesOrDoesNotAnswer) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the router refuses (not authorized)" : "no router answers");
    auto gateway = router_address();
    std::optional<NatPmpRouter> router;
    if (answers) router.emplace(gateway, kMapped, 3600, 2);
    Net net;
    auto impl = net.bind_impl(mapping_config(gateway));
    Endpoint ep(impl);
    auto server = net.bind(SecretKey::generate());
    auto echo = std::make_shared<EchoProto>();
    auto router_handle = RouterBuilder(server).accept("test/echo", echo).spawn(net.ex());
    auto conn = net.run(ep.connect(direct_addr(server), "test/echo"));
    auto bi = net.run(conn.open_bi());
    net.run(write_frame(bi.send, mk(1, 2, 3)));
    EXPECT_EQ(net.run(read_frame(bi.recv)), mk(1, 2, 3));
    if (router) router->until([](const std::vector<Request>& r) { return !r.empty(); });
    EXPECT_FALSE(publishes(ep, kMapped));
    for (const auto& a : ep.addr().direct) EXPECT_NE(a.address(), kMapped.address());
    conn.close(0, "bye");
    net.run(ep.close());
    net.run(router_handle.shutdown());
  }
}

}  // namespace
}  // namespace zn::quic::test
