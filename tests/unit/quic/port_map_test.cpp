// The endpoint's port mapping against a scripted router on a loopback address of its own, speaking
// PCP (RFC 6887) or NAT-PMP alone (RFC 6886): the mapped address is published, renewed before it
// lapses, removed at close; a router that does not answer, or refuses, leaves the endpoint as it
// was; answers that are not ours, or out of bounds, are not taken. UPnP IGD, and PCP against a real
// router daemon, are tested in the namespace harness (tests/e2e/quic_netns/nat_test.cpp and
// port_map_netns_test.cpp). An outside address that cannot be this machine's on the internet is
// never published, and the log says why.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "harness.hpp"
#include "quic/mapping/port_map.hpp"
#include "quic/mapping/port_map_proto.hpp"
#include "stderr_file.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint kMapped(asio::ip::make_address_v4("203.0.113.7"), 40000);

struct Request {
  uint8_t version = 0, opcode = 0;
  uint16_t private_port = 0, public_port = 0;  // PCP: the internal port and the one suggested
  uint32_t lifetime = 0;
  std::array<uint8_t, 12> nonce{};  // PCP's
  bool client_is_sender = false;    // PCP: the client address field names where it came from
};

uint16_t get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t get32(const uint8_t* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 | static_cast<uint32_t>(at[2]) << 8 | at[3];
}
void put16(std::vector<uint8_t>& out, uint16_t v) { out.insert(out.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); }
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<uint8_t>(v >> shift));
}
void put_v4(std::vector<uint8_t>& out, uint32_t v4) {
  out.insert(out.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  put32(out, v4);
}

enum class Speaks { natpmp, pcp };

// Answers at `address`:5351 as told: the outside address and public port it maps to, the lifetime
// it grants, or a result code that refuses. A NAT-PMP router answers PCP's requests with NAT-PMP's
// "unsupported version", as RFC 6886 has it. `before` makes datagrams sent ahead of each PCP answer,
// and of NAT-PMP's answer naming the outside address.
class ScriptedRouter {
 public:
  using Before = std::function<std::vector<std::vector<uint8_t>>(const Request&)>;
  ScriptedRouter(Speaks speaks, asio::ip::address_v4 address, udp::endpoint mapped, uint32_t lifetime,
                 uint16_t result = 0, Before before = {})
      : speaks_(speaks), mapped_(mapped), lifetime_(lifetime), result_(result), before_(std::move(before)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5351);
    sa.sin_addr.s_addr = htonl(address.to_uint());
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw Error("couldn't bind the scripted router");
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRouter() {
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
  // A PCP answer to `req` with these values (a test shapes hostile ones from it).
  static std::vector<uint8_t> pcp_answer(const Request& req, uint8_t result, uint32_t lifetime, udp::endpoint mapped) {
    std::vector<uint8_t> out = {2, 0x81, 0, result};
    put32(out, lifetime);
    put32(out, 1);  // the epoch
    out.resize(24);
    out.insert(out.end(), req.nonce.begin(), req.nonce.end());
    out.insert(out.end(), {17, 0, 0, 0});
    put16(out, req.private_port);
    put16(out, mapped.port());
    put_v4(out, mapped.address().to_v4().to_uint());
    return out;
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
      uint8_t in[1200];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2) continue;
      Request req;
      req.version = in[0];
      req.opcode = in[1];
      std::vector<std::vector<uint8_t>> out;
      if (in[0] == 2 && speaks_ == Speaks::natpmp) {
        out.push_back({0, static_cast<uint8_t>(128 + in[1]), 0, 1, 0, 0, 0, 1});
      } else if (in[0] == 2 && in[1] == 1 && n == 60) {
        req.lifetime = get32(in + 4);
        static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        req.client_is_sender = std::memcmp(in + 8, kMappedPrefix, 12) == 0 && get32(in + 20) == ntohl(from.sin_addr.s_addr);
        std::memcpy(req.nonce.data(), in + 24, 12);
        req.private_port = get16(in + 40);
        req.public_port = get16(in + 42);
        if (before_) out = before_(req);
        bool removal = req.lifetime == 0;
        out.push_back(pcp_answer(req, static_cast<uint8_t>(result_), removal ? 0 : lifetime_,
                                 removal ? udp::endpoint(mapped_.address(), 0) : mapped_));
      } else if (in[0] == 0 && in[1] == 0 && n == 2 && speaks_ == Speaks::natpmp) {
        if (before_) out = before_(req);
        out.push_back({0, 128, static_cast<uint8_t>(result_ >> 8), static_cast<uint8_t>(result_), 0, 0, 0, 1});
        put32(out.back(), mapped_.address().to_v4().to_uint());
      } else if (in[0] == 0 && in[1] == 1 && n == 12 && speaks_ == Speaks::natpmp) {
        req.private_port = get16(in + 4);
        req.public_port = get16(in + 6);
        req.lifetime = get32(in + 8);
        uint32_t granted = req.lifetime == 0 ? 0 : lifetime_;
        uint16_t mapped = req.lifetime == 0 ? 0 : mapped_.port();
        out.push_back({0, 129, static_cast<uint8_t>(result_ >> 8), static_cast<uint8_t>(result_), 0, 0, 0, 1});
        out.back().insert(out.back().end(), {in[4], in[5]});
        put16(out.back(), mapped);
        put32(out.back(), granted);
      } else {
        continue;
      }
      {
        // Recorded before it is answered: a caller that has its answer finds it here.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      for (const auto& d : out) ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Speaks speaks_;
  udp::endpoint mapped_;
  uint32_t lifetime_;
  uint16_t result_;
  Before before_;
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
  cfg.port_mapping = router_port_mapping(options);
  return cfg;
}

bool publishes(const Endpoint& ep, const udp::endpoint& at) {
  auto direct = ep.addr().direct;
  return std::find(direct.begin(), direct.end(), at) != direct.end();
}

// Waits for the mapper's last word on the mapping in its log: made, or not made.
bool said_whether_mapped(const zn::test::StderrFile& log) {
  return zn::test::eventually([&] {
    auto text = log.text();
    return text.find(" mapped to ") != std::string::npos || text.find("is not mapped") != std::string::npos;
  });
}

TEST(PortMapTest, MappedAddressIsPublishedRenewedBeforeItLapsesAndRemovedAtClose) {
  for (auto speaks : {Speaks::pcp, Speaks::natpmp}) {
    SCOPED_TRACE(speaks == Speaks::pcp ? "PCP" : "NAT-PMP alone: asked by PCP first, then by NAT-PMP");
    auto gateway = router_address();
    ScriptedRouter router(speaks, gateway, kMapped, 2);
    Net net;
    auto impl = net.bind_impl(mapping_config(gateway));
    Endpoint ep(impl);
    const uint16_t port = ep.bound_sockets().front().port();
    ASSERT_TRUE(zn::test::eventually([&] { return publishes(ep, kMapped); }))
        << "the router's mapping is not among the published addresses";
    // Granted 2 s: asked again before they run out, for the port the router gave.
    const uint8_t version = speaks == Speaks::pcp ? 2 : 0;
    auto maps_of = [&](const std::vector<Request>& r) {
      std::vector<Request> maps;
      for (const auto& q : r)
        if (q.opcode == 1 && q.version == version) maps.push_back(q);
      return maps;
    };
    auto requests = router.until([&](const std::vector<Request>& r) { return maps_of(r).size() >= 2; });
    EXPECT_EQ(requests.front().version, 2) << "PCP is asked first";
    auto maps = maps_of(requests);
    EXPECT_EQ(maps[0].private_port, port);
    EXPECT_EQ(maps[0].public_port, port) << "the port asked for is the endpoint's own";
    EXPECT_GT(maps[0].lifetime, 0u);
    EXPECT_EQ(maps[1].private_port, port);
    EXPECT_EQ(maps[1].public_port, kMapped.port()) << "a renewal asks for the port held";
    if (speaks == Speaks::pcp) {
      EXPECT_TRUE(maps[0].client_is_sender) << "the client address is not where the request came from";
      EXPECT_EQ(maps[1].nonce, maps[0].nonce) << "a renewal names the mapping by its nonce";
    }
    EXPECT_TRUE(publishes(ep, kMapped));

    net.run(ep.close());
    // Removed before close returned: a mapping request of lifetime 0 for our port.
    auto after = router.until([](const std::vector<Request>&) { return true; });
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().opcode, 1);
    EXPECT_EQ(after.back().version, version);
    EXPECT_EQ(after.back().lifetime, 0u);
    EXPECT_EQ(after.back().private_port, port);
    if (speaks == Speaks::pcp) EXPECT_EQ(after.back().nonce, maps[0].nonce);
  }
}

// Datagrams ahead of the router's answer that are not an answer to our request, or not within PCP's
// bounds (at most 1,100 bytes, whole words), map nothing; the answer at the limit of 1,100 bytes
// (options after the fields) is taken.
TEST(PortMapTest, PcpTakesOnlyItsOwnAnswerWithinBounds) {
  const udp::endpoint kForged(asio::ip::make_address_v4("198.51.100.66"), 6666);
  auto before = [&](const Request& req) {
    std::vector<std::vector<uint8_t>> out;
    auto forged = ScriptedRouter::pcp_answer(req, 0, 3600, kForged);
    auto too_long = forged;
    too_long.resize(1104);  // whole words, one past the limit
    out.push_back(too_long);
    auto ragged = forged;
    ragged.push_back(0);  // not whole words
    out.push_back(ragged);
    out.push_back(std::vector<uint8_t>(forged.begin(), forged.begin() + 56));  // short of the fields
    auto other_nonce = forged;
    other_nonce[24] ^= 1;
    out.push_back(other_nonce);
    auto other_port = forged;
    other_port[41] ^= 1;  // another internal port's mapping
    out.push_back(other_port);
    return out;
  };
  auto gateway = router_address();
  // The router's own answer is padded to the limit: 1,100 bytes.
  ScriptedRouter router(Speaks::pcp, gateway, kMapped, 3600, 0, [&](const Request& req) {
    auto out = before(req);
    auto padded = ScriptedRouter::pcp_answer(req, 0, 3600, kMapped);
    padded.resize(1100);
    out.push_back(padded);
    return out;
  });
  Net net;
  auto impl = net.bind_impl(mapping_config(gateway));
  Endpoint ep(impl);
  ASSERT_TRUE(zn::test::eventually([&] { return publishes(ep, kMapped); })) << "the answer at the limit was not taken";
  for (const auto& a : ep.addr().direct) EXPECT_NE(a.address(), kForged.address()) << "a forged answer was taken";
  net.run(ep.close());
}

// A router that refuses, or none at all: nothing is published, and the endpoint binds, connects and
// closes as without a mapping.
TEST(PortMapTest, NoMappingWhenTheRouterRefusesOrDoesNotAnswer) {
  struct Case {
    const char* name;
    std::optional<Speaks> router;
  };
  for (auto c : {Case{"PCP refuses (not authorized)", Speaks::pcp}, Case{"NAT-PMP refuses (not authorized)", Speaks::natpmp},
                 Case{"no router answers", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto gateway = router_address();
    std::optional<ScriptedRouter> router;
    if (c.router) router.emplace(*c.router, gateway, kMapped, 3600, 2);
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
    // The refusal itself was heard: PCP's, or NAT-PMP's after PCP's "unsupported version".
    if (router)
      router->until([&](const std::vector<Request>& r) {
        return std::any_of(r.begin(), r.end(),
                           [&](const Request& q) { return q.version == (*c.router == Speaks::pcp ? 2 : 0); });
      });
    EXPECT_FALSE(publishes(ep, kMapped));
    for (const auto& a : ep.addr().direct) EXPECT_NE(a.address(), kMapped.address());
    conn.close(0, "bye");
    net.run(ep.close());
    net.run(router_handle.shutdown());
  }
}

// NAT-PMP's answers shorter than their kind (libnatpmp would read the rest from what its buffer held
// before) are not taken: the whole answer behind them is.
TEST(PortMapTest, NatPmpTakesNoAnswerShorterThanItsKind) {
  zn::test::StderrFile log;
  auto gateway = router_address();
  ScriptedRouter router(Speaks::natpmp, gateway, kMapped, 3600, 0, [](const Request&) {
    // The public address answer cut after the address's first two bytes, then after its result.
    return std::vector<std::vector<uint8_t>>{{0, 128, 0, 0, 0, 0, 0, 1, 198, 51}, {0, 128, 0, 0}};
  });
  Net net;
  auto impl = net.bind_impl(mapping_config(gateway));
  Endpoint ep(impl);
  ASSERT_TRUE(said_whether_mapped(log));
  EXPECT_NE(log.text().find(" mapped to 203.0.113.7:40000 by NAT-PMP"), std::string::npos) << log.text();
  // The log line comes from the mapper's thread; the endpoint takes the address on its own strand after it.
  EXPECT_TRUE(zn::test::eventually([&] { return publishes(ep, kMapped); }));
  net.run(ep.close());
}

// What a router may name as our outside address: only public unicast with a port.
TEST(PortMapTest, OnlyAPublicUnicastOutsideAddressWithAPortIsUsable) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* why;  // nullptr: usable
  };
  const Case cases[] = {
      {"203.0.113.7", 40000, nullptr},
      {"1.1.1.1", 1, nullptr},
      {"100.63.255.255", 9999, nullptr},  // just below the carriers' shared range
      {"100.128.0.0", 9999, nullptr},     // just above it
      {"172.15.255.255", 9999, nullptr},
      {"172.32.0.0", 9999, nullptr},
      {"223.255.255.255", 9999, nullptr},  // the last before multicast
      {"0.0.0.0", 9999, "is unspecified"},
      {"0.1.2.3", 9999, "is unspecified"},
      {"127.0.0.1", 22, "is a loopback address"},
      {"127.255.255.254", 9999, "is a loopback address"},
      {"10.0.0.1", 9999, "is a private address"},
      {"172.16.0.1", 9999, "is a private address"},
      {"172.31.255.255", 9999, "is a private address"},
      {"192.168.1.20", 9999, "is a private address"},
      {"100.64.0.1", 9999, "is a carrier's shared address, behind another NAT"},
      {"100.127.255.255", 9999, "is a carrier's shared address, behind another NAT"},
      {"169.254.3.4", 9999, "is link-local"},
      {"224.0.0.1", 9999, "is multicast"},
      {"239.255.255.250", 1900, "is multicast"},
      {"240.0.0.1", 9999, "is reserved"},
      {"255.255.255.255", 9999, "is the broadcast address"},
      {"203.0.113.7", 0, "has port 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + ":" + std::to_string(c.port));
    auto why = detail::unusable_outside(udp::endpoint(asio::ip::make_address_v4(c.address), c.port));
    if (c.why)
      EXPECT_EQ(why.value_or("usable"), c.why);
    else
      EXPECT_EQ(why, std::nullopt);
  }
  EXPECT_EQ(detail::unusable_outside(udp::endpoint(asio::ip::make_address_v6("2001:db8::1"), 9999)), "is not IPv4");
}

// A UPnP device's URL names the gateway only when its host is the gateway's address as written.
TEST(PortMapTest, UrlNamesTheGatewayOnlyByItsAddress) {
  const auto gateway = asio::ip::make_address_v4("192.168.1.1");
  struct Case {
    const char* url;
    bool gateway;
  };
  for (auto c : {Case{"http://192.168.1.1:5000/rootDesc.xml", true}, Case{"HTTP://192.168.1.1/desc", true},
                 Case{"http://192.168.1.1", true}, Case{"http://192.168.1.10:5000/rootDesc.xml", false},
                 Case{"http://192.168.1.1.example:80/", false}, Case{"http://192.168.1.1@10.0.0.1:80/", false},
                 Case{"http://0300.0250.1.1/", false}, Case{"http://[::ffff:192.168.1.1]:80/", false},
                 Case{"https://192.168.1.1/", false}, Case{"192.168.1.1:5000", false}, Case{"", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(detail::url_host_is(c.url, gateway), c.gateway);
  }
}

// A router that names an outside address no peer can reach (the broadcast or a loopback address, a
// private or a carrier's shared one, the unspecified one, port 0): nothing is published and the log
// says why; a PCP mapping granted so is removed at once, NAT-PMP's address answer maps nothing.
TEST(PortMapTest, AnOutsideAddressThatIsNotPublicUnicastIsNotPublished) {
  struct Case {
    Speaks speaks;
    const char* address;
    uint16_t port;
    const char* why;
  };
  for (auto c : {Case{Speaks::pcp, "255.255.255.255", 9999, "is the broadcast address"},
                 Case{Speaks::pcp, "127.0.0.1", 22, "is a loopback address"},
                 Case{Speaks::pcp, "100.64.7.1", 40000, "is a carrier's shared address"},
                 Case{Speaks::pcp, "203.0.113.7", 0, "has port 0"},
                 Case{Speaks::natpmp, "0.0.0.0", 9999, "is unspecified"},
                 Case{Speaks::natpmp, "192.168.1.20", 40000, "is a private address"},
                 Case{Speaks::natpmp, "203.0.113.7", 0, "has port 0"}}) {
    const udp::endpoint outside(asio::ip::make_address_v4(c.address), c.port);
    SCOPED_TRACE(std::string(c.speaks == Speaks::pcp ? "PCP " : "NAT-PMP ") + c.address + ":" + std::to_string(c.port));
    zn::test::StderrFile log;
    auto gateway = router_address();
    ScriptedRouter router(c.speaks, gateway, outside, 3600);
    Net net;
    auto impl = net.bind_impl(mapping_config(gateway));
    Endpoint ep(impl);
    ASSERT_TRUE(said_whether_mapped(log));
    const std::string way = c.speaks == Speaks::pcp ? "PCP" : "NAT-PMP";
    // NAT-PMP names the address before any port.
    const std::string named = c.speaks == Speaks::natpmp && c.port != 0 ? std::string(c.address)
                                                                         : fmt::format("{}", fmt::streamed(outside));
    ASSERT_NE(log.text().find("is not mapped by " + way + ": the outside address the router names, " + named +
                              ", " + c.why),
              std::string::npos)
        << log.text();
    EXPECT_EQ(log.count(" mapped to "), 0u) << log.text();
    EXPECT_FALSE(publishes(ep, outside));
    auto requests = router.until([&](const std::vector<Request>& r) {
      // PCP's mapping, granted, is removed; NAT-PMP asks for none (nor removes) but for port 0's.
      return c.speaks == Speaks::natpmp || std::any_of(r.begin(), r.end(), [](const Request& q) {
               return q.version == 2 && q.opcode == 1 && q.lifetime == 0;
             });
    });
    if (c.speaks == Speaks::natpmp && c.port != 0)
      for (const auto& q : requests) EXPECT_FALSE(q.version == 0 && q.opcode == 1) << "a mapping was asked for";
    net.run(ep.close());
  }
}

}  // namespace
}  // namespace zn::quic::test
