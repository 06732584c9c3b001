#pragma once
// Relay test scaffolding: a relay on loopback, a hand-made client of the relay protocol, and a
// server that never says a word.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "harness.hpp"
#include "quic/relay_proto.hpp"
#include "quic/server/relay_server.hpp"

namespace zn::quic::test {

// A relay's clock that moves only when the test moves it (RelayServerOptions::clock).
struct HandClock {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<std::atomic<Clock::rep>> at =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  std::function<Clock::time_point()> fn() const {
    return [at = at] { return Clock::time_point(Clock::duration(at->load())); };
  }
  void advance(Clock::duration d) const { *at += d.count(); }
  Clock::time_point now() const { return fn()(); }
};

struct Relayed {
  Net net;
  std::unique_ptr<RelayServer> relay;
  RelayUrl url;

  explicit Relayed(RelayServerOptions options = {}, std::string scheme = "http", std::string host = "127.0.0.1") {
    relay = std::make_unique<RelayServer>(net.ex(), options);
    relay->start();
    url = *RelayUrl::parse(scheme + "://" + host + ":" + std::to_string(relay->local_endpoint().port()));
  }
  ~Relayed() {
    try {
      net.run(relay->stop());
    } catch (...) {
    }
  }
  EndpointBuilder builder() {
    EndpointBuilder b(SecretKey::generate());
    b.relays({url});
    return b;
  }
  // As builder() and Net::bind, from `cfg` for the limits the builder does not offer.
  detail::EndpointConfig config(detail::EndpointConfig cfg) {
    cfg.key = SecretKey::generate();
    cfg.relays = {url};
    cfg.limits = Net::kPatient;
    return cfg;
  }
};

// Two endpoints on the relay, both online; `a` serves the echo. Both bound from `cfg`.
struct EchoPair {
  Relayed& r;
  Endpoint a;
  std::shared_ptr<EchoProto> echo = std::make_shared<EchoProto>();
  Router router;
  Endpoint b;
  explicit EchoPair(Relayed& relayed, const detail::EndpointConfig& cfg = {})
      : r(relayed),
        a(r.net.bind(r.config(cfg))),
        router(RouterBuilder(a).accept("test/echo", echo).spawn(r.net.ex())),
        b(r.net.bind(r.config(cfg))) {
    r.net.run(a.online());
    r.net.run(b.online());
  }
};

// Direct paths: exchanges `n` numbered frames on one stream; each comes back in order.
inline asio::awaitable<void> numbered(BiStream* bi, int from, int n) {
  for (int i = from; i < from + n; ++i) {
    auto frame = pattern(64 + size_t(i % 7) * 100, uint8_t(i));
    co_await write_frame(bi->send, frame);
    auto back = co_await read_frame(bi->recv);
    EXPECT_TRUE(back == frame) << "frame " << i << " came back wrong";
  }
}

// The selected path of the first snapshot in which it is direct (or nothing once the connection ends).
inline asio::awaitable<std::optional<PathInfo>> until_direct(PathWatcher watch) {
  while (auto snap = co_await watch.next())
    for (const auto& p : snap->paths)
      if (snap->selected && p.id == *snap->selected && !p.relay) co_return p;
  co_return std::nullopt;
}

// Endpoints that do not give a direct path up for want of an answer, however slowly a starved machine
// answers.
inline detail::EndpointConfig patient() {
  detail::EndpointConfig cfg;
  cfg.paths.fallback = zn::test::kHangGuard;
  cfg.paths.first_answer = zn::test::kHangGuard;
  return cfg;
}

inline asio::awaitable<void> echo_once(Connection conn, Bytes payload) {
  auto bi = co_await conn.open_bi();
  co_await write_frame(bi.send, payload);
  auto back = co_await read_frame(bi.recv);
  EXPECT_TRUE(back == payload);
}

// A hand-made client that speaks the relay protocol badly.
struct RawClient {
  asio::io_context io;
  asio::ip::tcp::socket sock{io};
  // `rcvbuf`: a receive buffer this small (0: the system's). `from`: the loopback address it connects
  // from (127.0.0.0/8 is all this machine's), when not the system's choice.
  explicit RawClient(uint16_t port, int rcvbuf = 0, const char* from = nullptr) {
    sock.open(asio::ip::tcp::v4());
    if (rcvbuf) sock.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
    if (from) sock.bind({asio::ip::make_address(from), 0});
    sock.connect({asio::ip::address_v4::loopback(), port});
  }
  relay::Frame read() {
    uint8_t hdr[5];
    asio::read(sock, asio::buffer(hdr));
    relay::Frame f;
    f.type = static_cast<relay::FrameType>(hdr[0]);
    f.payload.resize(static_cast<size_t>(hdr[1]) << 24 | hdr[2] << 16 | hdr[3] << 8 | hdr[4]);
    asio::read(sock, asio::buffer(f.payload));
    return f;
  }
  void write(const Bytes& b) { asio::write(sock, asio::buffer(b)); }
  // Reads whatever the server still says until it ends the link (within `limit`, which only keeps a
  // broken test from hanging).
  bool closed_by_server(std::chrono::milliseconds limit = zn::test::kHangGuard) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t b[256];
    for (int i = 0; i < 64; ++i) {
      auto n = ::recv(sock.native_handle(), b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
    return false;
  }
};

// A login as a client might send it, signed by `signer` whatever id it claims.
inline Bytes login_frame(const SecretKey& signer, const EndpointId& claimed, const std::string& url,
                  std::span<const uint8_t> nonce, std::span<const uint8_t> binding = {},
                  uint32_t features = 0) {
  relay::Login login;
  login.features = features;
  login.url = url;
  login.id = claimed;
  login.signature = signer.sign(relay::login_message(features, url, nonce, binding));
  return relay::encode_frame(relay::FrameType::auth, relay::encode_login(login));
}

inline std::span<const uint8_t> nonce_of(const relay::Frame& challenge) {
  return std::span(challenge.payload).subspan(relay::kMagic.size());
}

inline std::string text_of(const relay::Frame& f) { return std::string(f.payload.begin(), f.payload.end()); }

// Accepts TCP connections, counts them and never says a word (a relay or proxy gone silent).
struct SilentServer {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::vector<asio::ip::tcp::socket> held;
  std::atomic<int> connections{0};
  std::thread thread;
  SilentServer() {
    accept();
    thread = std::thread([this] { io.run(); });
  }
  ~SilentServer() {
    io.stop();
    thread.join();
  }
  void accept() {
    acceptor.async_accept([this](asio::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++connections;
      held.push_back(std::move(s));
      accept();
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
};

// Logs a raw client in as `key`.
inline void log_in(RawClient& c, const SecretKey& key, const RelayUrl& url) {
  auto challenge = c.read();
  c.write(login_frame(key, key.public_key(), url.text(), nonce_of(challenge)));
  ASSERT_EQ(c.read().type, relay::FrameType::accepted);
}

}  // namespace zn::quic::test
