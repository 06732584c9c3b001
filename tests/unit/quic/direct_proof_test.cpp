// What makes an address the peer's on a direct path: only an answer to a probe of ours, with our
// fresh nonce, from that address. A probe proves nothing of where it came from: whoever saw one pass
// can send it again from anywhere.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <sodium.h>

#include "quic/path_choice.hpp"
#include "relay_harness.hpp"

namespace zn::quic::test {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using asio::ip::udp;
using punch::Clock;
using punch::PathChoice;
using Datagrams = std::vector<PathChoice::Datagram>;

bool is_kind(const Bytes& b, punch::ProbeKind kind) {
  auto p = punch::parse_probe(b);
  return p && p->kind == kind;
}

// An observer who copies one genuine probe of the peer's and sends it again from many addresses
// neither becomes the peer nor pushes the peer's proven address out of the few kept.
TEST(QuicDirectProof, ProbesSentAgainFromElsewhereProveNoAddress) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto key = *punch::path_key(ka, kb.public_key());
  auto now = Clock::time_point{} + 1h;
  PathChoice a{key, ka.public_key(), kb.public_key(), {}, now};
  PathChoice b{key, kb.public_key(), ka.public_key(), {}, now};
  const udp::endpoint at_a(make_address("198.51.100.1"), 4000), at_b(make_address("203.0.113.2"), 4000);

  // b probes a; a answers and probes b back where the probe came from; b answers that.
  b.candidates({at_a}, now);
  Datagrams from_b, from_a, back;
  b.poll(now, from_b);
  ASSERT_EQ(from_b.size(), 1u);
  const Bytes copied = from_b[0].bytes;
  ASSERT_TRUE(a.on_probe(at_b, copied, now, from_a));
  EXPECT_FALSE(a.heard_from(at_b)) << "a probe proved where it came from";
  auto probe_back = std::find_if(from_a.begin(), from_a.end(), [&](const PathChoice::Datagram& g) {
    return g.to == at_b && is_kind(g.bytes, punch::ProbeKind::probe);
  });
  ASSERT_NE(probe_back, from_a.end()) << "a new source was not probed back";
  ASSERT_TRUE(b.on_probe(at_a, probe_back->bytes, now, back));
  for (const auto& g : back)
    if (is_kind(g.bytes, punch::ProbeKind::reply)) a.on_probe(at_b, g.bytes, now, from_a);
  ASSERT_TRUE(a.heard_from(at_b)) << "the answer to our own probe did not prove the address";

  // The copy, from more addresses than are kept.
  for (int i = 0; i < int(punch::kMaxHeard) * 2; ++i) {
    udp::endpoint elsewhere(make_address(fmt::format("192.0.2.{}", 10 + i)), 5000);
    Datagrams out;
    EXPECT_TRUE(a.on_probe(elsewhere, copied, now, out));
    EXPECT_FALSE(a.heard_from(elsewhere)) << "a copied probe made " << elsewhere << " the peer's";
  }
  EXPECT_TRUE(a.heard_from(at_b)) << "copied probes pushed the peer's proven address out";
}

// What a proven path says, its checks and its answers to the peer's, goes apart from the budget of
// probes to addresses not proven yet (so many teammates' punches cannot starve it); what goes
// anywhere else does not.
TEST(QuicDirectProof, OnlyDatagramsToProvenAddressesSkipTheProbeBudget) {
  auto ka = SecretKey::generate(), kb = SecretKey::generate();
  auto key = *punch::path_key(ka, kb.public_key());
  auto now = Clock::time_point{} + 1h;
  const udp::endpoint at_b(make_address("203.0.113.2"), 4000), stranger(make_address("192.0.2.9"), 4000);
  PathChoice b{key, kb.public_key(), ka.public_key(), {}, now};
  Datagrams b_probes;
  b.candidates({at_b}, now);
  b.poll(now, b_probes);  // a's address is b's candidate here too: any probe of b's serves
  ASSERT_FALSE(b_probes.empty());
  const Bytes b_probe = b_probes[0].bytes;

  struct Case {
    const char* what;
    bool born_direct;   // a's path to b began direct (proven by its handshake)
    bool poll;          // else: a answers b's probe
    udp::endpoint from; // where b's probe comes from
    punch::ProbeKind kind;
    bool proven;
  };
  const Case cases[] = {
      {"a check of the direct path", true, true, at_b, punch::ProbeKind::probe, true},
      {"the answer to the peer's check on it", true, false, at_b, punch::ProbeKind::reply, true},
      {"the answer to a probe from an address not proven", true, false, stranger, punch::ProbeKind::reply, false},
      {"a punch's probe", false, true, at_b, punch::ProbeKind::probe, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PathChoice a{key, ka.public_key(), kb.public_key(), {}, now};
    if (c.born_direct) {
      a.born_direct(at_b, now);
      a.traffic(now);  // checked only while the connection has traffic
    } else {
      a.candidates({at_b}, now);
    }
    Datagrams out;
    if (c.poll) a.poll(now, out);
    else ASSERT_TRUE(a.on_probe(c.from, b_probe, now, out));
    auto it = std::find_if(out.begin(), out.end(), [&](const PathChoice::Datagram& g) { return is_kind(g.bytes, c.kind); });
    ASSERT_NE(it, out.end());
    EXPECT_EQ(it->to, c.from);
    EXPECT_EQ(it->proven, c.proven);
  }
}

// A middlebox at `at` between a test's two endpoints on loopback: what `a` sends there goes to `b`
// and the other way round (b's address learnt from its first datagram), except a's probes when
// `pass_our_probes` is false, as an observer who can copy b's probes toward a but cannot take a's
// questions to b. It counts b's QUIC datagrams passed on to a, and can ask a a probe of its own (as b
// would make it) to learn that a has read everything it passed on before.
class Middlebox {
 public:
  Middlebox(punch::Key key, EndpointId b_id, bool pass_our_probes) : key_(key), b_id_(b_id), pass_(pass_our_probes) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    at = udp::endpoint(make_address("127.0.0.1"), ntohs(sa.sin_port));
    timeval tv{0, 20000};  // only so that the thread sees its stop
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Starts passing datagrams on, once a is bound.
  void start(udp::endpoint a) {
    a_ = a;
    thread_ = std::thread([this] { loop(); });
  }
  ~Middlebox() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Waits until `n` of b's QUIC datagrams went on to a.
  void wait_quic(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, zn::test::kHangGuard, [&] { return quic_ >= n; }));
  }
  // Sends a a probe from here and waits for its answer: a has read every earlier datagram from here.
  void flush() {
    punch::Nonce nonce;
    randombytes_buf(nonce.data(), nonce.size());
    {
      std::lock_guard lock(mu_);
      sentinel_ = nonce;
      answered_ = false;
    }
    send(a_, punch::encode_probe(key_, punch::ProbeKind::probe, b_id_, nonce));
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, zn::test::kHangGuard, [&] { return answered_; }));
  }

  udp::endpoint at;

 private:
  void send(const udp::endpoint& to, std::span<const uint8_t> bytes) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(to.port());
    sa.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  void loop() {
    std::array<uint8_t, 2048> buf;
    while (!stop_) {
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      auto n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n <= 0) continue;
      std::span<const uint8_t> bytes(buf.data(), size_t(n));
      udp::endpoint from(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
      auto probe = punch::looks_like_probe(bytes) ? punch::parse_probe(bytes) : std::nullopt;
      if (from == a_) {
        std::lock_guard lock(mu_);
        if (probe && probe->kind == punch::ProbeKind::reply && sentinel_ && probe->nonce == *sentinel_) {
          answered_ = true;
          cv_.notify_all();
          continue;
        }
        if (!b_ || (probe && probe->kind == punch::ProbeKind::probe && !pass_)) continue;
        send(*b_, bytes);
        continue;
      }
      std::lock_guard lock(mu_);
      if (!b_) b_ = from;
      if (from != *b_) continue;
      send(a_, bytes);
      if (!probe) {
        ++quic_;
        cv_.notify_all();
      }
    }
  }

  udp::endpoint a_;
  punch::Key key_;
  EndpointId b_id_;
  bool pass_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<udp::endpoint> b_;
  size_t quic_ = 0;
  std::optional<punch::Nonce> sentinel_;
  bool answered_ = false;
};

// `a` names only the middlebox as its address, so `b`'s relayed connection to it punches there; b's
// probes reach a from the middlebox's address. a takes b's datagrams from there only once the
// middlebox carried a's own probe to b and b's answer back.
TEST(QuicDirectProof, DatagramsFromAnAddressAreTakenOnlyOnceItAnsweredOurProbe) {
  struct Case {
    const char* what;
    bool pass_our_probes;
    bool taken;
  };
  const Case cases[] = {
      {"a middlebox that carries both ways (a NAT)", true, true},
      {"an observer sending b's probes again, which cannot carry a's questions", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Relayed r;
    auto ca = r.config(patient()), cb = r.config(patient());
    cb.announced_candidates = std::vector<udp::endpoint>{};  // a probes nothing but where b's probes came from
    Middlebox box(*punch::path_key(*ca.key, cb.key->public_key()), cb.key->public_key(), c.pass_our_probes);
    ca.announced_candidates = std::vector<udp::endpoint>{box.at};
    auto a_impl = r.net.bind_impl(ca);
    Endpoint a(a_impl);
    box.start(loopback(a));
    auto echo = std::make_shared<EchoProto>();
    auto router = RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex());
    Endpoint b = r.net.bind(cb);
    r.net.run(a.online());
    r.net.run(b.online());

    auto conn = r.net.run(b.connect(EndpointAddr{a.id(), {r.url}, {}}, "test/echo"));
    conn.allow_direct();
    auto bi = r.net.run(conn.open_bi());
    // b goes direct to the middlebox either way: a's answers to its probes pass.
    ASSERT_TRUE(r.net.run(until_direct(conn.watch_paths())));
    auto taken = [&] { return r.net.inspect(a_impl, [](detail::EndpointImpl& e) { return e.off_path_datagrams(); }); };
    if (c.taken) {
      r.net.run(numbered(&bi, 0, 20));
      box.wait_quic(1);
      EXPECT_GT(taken(), 0u);
    } else {
      // b's frame goes to the middlebox and on to a, which must drop it.
      r.net.run([](BiStream* bi) -> asio::awaitable<void> { co_await write_frame(bi->send, pattern(100, 1)); }(&bi));
      box.wait_quic(1);
      box.flush();
      EXPECT_EQ(taken(), 0u) << "a took datagrams from an address that never answered its probe";
    }
    conn.close(0, "bye");
    r.net.run(router.shutdown());
  }
}

}  // namespace
}  // namespace zn::quic::test
