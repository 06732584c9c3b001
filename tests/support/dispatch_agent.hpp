#pragma once
// A stand-in for the dispatched agent in tests: its own endpoint on a small thread pool, dialling a
// central under the dispatch protocol and speaking `Up` and `Down` frames on one stream.

#include <chrono>
#include <future>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "dispatch/wire/frame.hpp"
#include "dispatch/wire/messages.hpp"
#include "dispatch/wire/wait.hpp"
#include "quic/endpoint.hpp"
#include "rt/error.hpp"
#include "wait.hpp"

namespace zn::test {

// Runs awaitables to their end on a pool of its own; the limit only stops a broken test from hanging.
class Pool {
 public:
  explicit Pool(int threads = 2) : pool_(threads) {}
  ~Pool() {
    pool_.stop();
    pool_.join();
  }
  asio::any_io_executor ex() { return pool_.get_executor(); }
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = kHangGuard) {
    auto fut = asio::co_spawn(asio::make_strand(pool_), std::move(a), asio::use_future);
    if (fut.wait_for(limit) == std::future_status::timeout) throw Error("test step timed out");
    return fut.get();
  }

 private:
  asio::thread_pool pool_;
};

struct AgentConn {
  quic::Connection conn;
  quic::BiStream bi;
};

class TestAgent {
 public:
  // With relays and a lookup relay it finds the central by its id alone; without, it dials direct
  // addresses it is given.
  explicit TestAgent(std::vector<quic::RelayUrl> relays = {}, std::optional<quic::RelayUrl> lookup = {},
                     quic::SecretKey key = quic::SecretKey::generate()) {
    quic::EndpointBuilder b(std::move(key));
    b.relays(std::move(relays));
    if (lookup) b.lookup_relay(*lookup);
    endpoint_ = pool_.run(b.bind(pool_.ex()));
  }
  ~TestAgent() {
    try {
      pool_.run(endpoint_.close(), std::chrono::seconds(5));
    } catch (...) {
    }
  }
  quic::EndpointId id() const { return endpoint_.id(); }
  Pool& pool() { return pool_; }

  AgentConn dial(const quic::EndpointAddr& central) {
    return pool_.run(dial_task(endpoint_, central));
  }
  void send(AgentConn& c, const dispatch::wire::Up& up) { pool_.run(dispatch::wire::write_up_frame(c.bi.send, up)); }
  // The next frame; throws on a read error or when `limit` passes.
  dispatch::wire::Down read(AgentConn& c, std::chrono::seconds limit = kHangGuard) {
    auto got = pool_.run(dispatch::wire::within(limit, dispatch::wire::read_down_frame(c.bi.recv)),
                         limit + std::chrono::seconds(5));
    if (!got) throw Error("no frame in time");
    return *got;
  }
  quic::CloseInfo closed(AgentConn& c, std::chrono::seconds limit = kHangGuard) {
    auto got = pool_.run(dispatch::wire::within(limit, c.conn.closed()), limit + std::chrono::seconds(5));
    if (!got) throw Error("the connection stayed open");
    return *got;
  }

 private:
  static asio::awaitable<AgentConn> dial_task(quic::Endpoint ep, quic::EndpointAddr central) {
    auto conn = co_await ep.connect(central, std::string(dispatch::wire::kAlpn));
    auto bi = co_await conn.open_bi();
    co_return AgentConn{conn, bi};
  }

  Pool pool_;
  quic::Endpoint endpoint_;
};

}  // namespace zn::test
