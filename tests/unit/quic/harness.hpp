#pragma once
// Shared test scaffolding: a small thread pool (so the strand rules are exercised), a blocking
// runner with a time limit, and an echo protocol with its own length-prefixed framing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/router.hpp"
#include "rt/error.hpp"
#include "wait.hpp"

namespace zn::quic::test {

class Net {
 public:
  Net() : pool_(2) {}
  ~Net() {
    // Endpoints live until closed; close what a test left open so nothing outlives the pool.
    for (auto& ep : endpoints_) {
      try {
        run(ep.close(), std::chrono::seconds(5));
      } catch (...) {
      }
    }
    pool_.stop();
    pool_.join();
  }
  asio::any_io_executor ex() { return pool_.get_executor(); }

  // Each step runs on a strand of its own (still not the layer's): a step that races operations
  // with `||` must not have them complete on two threads at once.
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = zn::test::kHangGuard) {
    auto fut = asio::co_spawn(asio::make_strand(pool_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) == std::future_status::timeout) throw Error("test step timed out");
    return fut.get();
  }
  void run(asio::awaitable<void> a, std::chrono::seconds limit = zn::test::kHangGuard) {
    auto fut = asio::co_spawn(asio::make_strand(pool_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) == std::future_status::timeout) throw Error("test step timed out");
    fut.get();
  }

  // Its handshakes, quiet connections, lookups and relay logins wait as long as the test may run: a
  // starved machine fails no dial and ends no connection or relay link for want of time.
  static constexpr EndpointLimits kPatient{zn::test::kHangGuard, zn::test::kHangGuard, zn::test::kHangGuard,
                                           zn::test::kHangGuard};
  Endpoint bind(EndpointBuilder b) {
    b.limits(kPatient);
    auto ep = run(b.bind(ex()));
    endpoints_.push_back(ep);
    return ep;
  }
  Endpoint bind(SecretKey key) { return bind(EndpointBuilder(std::move(key))); }
  // The internal configuration, for knobs the builder does not offer: a new key and the limits above.
  static detail::EndpointConfig config() {
    detail::EndpointConfig cfg;
    cfg.key = SecretKey::generate();
    cfg.limits = kPatient;
    return cfg;
  }
  // Binds from the internal configuration (see config()).
  Endpoint bind(detail::EndpointConfig cfg) { return Endpoint(bind_impl(std::move(cfg))); }
  std::shared_ptr<detail::EndpointImpl> bind_impl(detail::EndpointConfig cfg) {
    auto impl = std::make_shared<detail::EndpointImpl>(ex(), std::move(cfg));
    run([](std::shared_ptr<detail::EndpointImpl> impl) -> asio::awaitable<void> {
      co_await detail::on_strand<void>(impl->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<void> {
        i->start();
        co_return;
      }(impl));
    }(impl));
    endpoints_.push_back(Endpoint(impl));
    return impl;
  }
  // Reads something of an endpoint's internal state on its strand.
  template <typename F>
  auto inspect(const std::shared_ptr<detail::EndpointImpl>& impl, F f) {
    using T = decltype(f(*impl));
    return run([](std::shared_ptr<detail::EndpointImpl> i, F f) -> asio::awaitable<T> {
      co_return co_await detail::on_strand<T>(
          i->strand, [](std::shared_ptr<detail::EndpointImpl> i, F f) -> asio::awaitable<T> { co_return f(*i); }(i, f));
    }(impl, f));
  }

 private:
  asio::thread_pool pool_;
  std::vector<Endpoint> endpoints_;
};

inline asio::ip::udp::endpoint loopback(const Endpoint& ep) {
  for (auto& b : ep.bound_sockets())
    if (b.address().is_v4()) return {asio::ip::make_address_v4("127.0.0.1"), b.port()};
  throw Error("no IPv4 socket");
}

inline EndpointAddr direct_addr(const Endpoint& ep) { return EndpointAddr{ep.id(), {}, {loopback(ep)}}; }

// Frames of our own here: a 4-byte big-endian length, then the bytes.
inline asio::awaitable<void> write_frame(SendStream& s, const Bytes& payload) {
  Bytes out(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  out[0] = static_cast<uint8_t>(n >> 24);
  out[1] = static_cast<uint8_t>(n >> 16);
  out[2] = static_cast<uint8_t>(n >> 8);
  out[3] = static_cast<uint8_t>(n);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  co_await s.write_all(out);
}

constexpr size_t kMaxFrame = 4 * 1024 * 1024;

// Throws for a frame over the limit without reading its body.
inline asio::awaitable<Bytes> read_frame(RecvStream& r) {
  uint8_t hdr[4];
  co_await r.read_exact(hdr);
  size_t n = static_cast<size_t>(hdr[0]) << 24 | static_cast<size_t>(hdr[1]) << 16 |
             static_cast<size_t>(hdr[2]) << 8 | hdr[3];
  if (n > kMaxFrame) throw Error("frame of " + std::to_string(n) + " bytes is too large");
  Bytes out(n);
  if (n) co_await r.read_exact(out);
  co_return out;
}

// Echoes every frame back until the stream ends, then finishes; records who connected.
class EchoProto : public ProtocolHandler {
 public:
  std::string debug_text() const override { return "EchoProto"; }
  asio::awaitable<void> accept(Connection conn) override {
    {
      std::lock_guard lock(mu);
      peers.push_back(conn.remote_id());
      conns.push_back(conn);
    }
    // An application that knows its peers lets their connections look for a direct path.
    if (allow_direct) conn.allow_direct();
    ++accepted;
    try {
      auto bi = co_await conn.accept_bi();
      try {
        while (true) {
          auto frame = co_await read_frame(bi.recv);
          ++frames;
          co_await write_frame(bi.send, frame);
        }
      } catch (const Error& e) {
        std::lock_guard lock(mu);
        last_error = e.message();
      }
      co_await bi.send.finish();
    } catch (const Error&) {
      // the connection ended under us
    }
    ++ended;
  }
  std::mutex mu;
  std::vector<EndpointId> peers;
  std::vector<Connection> conns;
  std::string last_error;
  std::atomic<int> accepted{0}, frames{0}, ended{0};
  bool allow_direct = true;  // false: a peer it does not know, which steers no probe
};

// Bytes from small numbers; g++ 12 cannot use a braced list inside a coroutine.
template <typename... T>
Bytes mk(T... v) {
  return Bytes{static_cast<uint8_t>(v)...};
}

inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

}  // namespace zn::quic::test
