#pragma once
// What the benchmarks of a team on direct paths share: counts of the ends' paths, kept by a task
// that follows each connection's selected path, and the team's protocol, which lets a teammate's
// connection punch.

#include <atomic>
#include <cstdio>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "quic/router.hpp"
#include "quic/strand.hpp"

namespace zn::quic::bench {

struct Counts {
  std::atomic<int> direct{0};     // ends whose selected path is direct now
  std::atomic<int> moved{0};      // ends that went direct at least once
  std::atomic<int> fallbacks{0};  // direct -> relay, every end
  std::atomic<bool> idle{false};  // counting fallbacks from now on
  std::atomic<int> fallbacks_idle{0};
  std::atomic<int> ended{0};  // connections that ended, at either end
  std::atomic<bool> closing{false};  // the benchmark closes them from now on
};

// Follows one end's selected path until the connection ends.
inline asio::awaitable<void> follow(Connection conn, std::shared_ptr<Counts> counts) {
  auto watch = conn.watch_paths();
  bool direct = false, ever = false;
  while (auto snap = co_await watch.next()) {
    bool now = false;
    for (const auto& p : snap->paths)
      if (snap->selected && p.id == *snap->selected && !p.relay) now = true;
    if (now && !ever) ++counts->moved, ever = true;
    if (now != direct) {
      counts->direct += now ? 1 : -1;
      if (!now) {
        ++counts->fallbacks;
        if (counts->idle) ++counts->fallbacks_idle;
      }
    }
    direct = now;
  }
  if (direct) --counts->direct;
  ++counts->ended;
  // One that ends while idle is a fault of the layer: say how.
  if (auto why = conn.close_reason(); why && counts->idle && !counts->closing)
    std::fprintf(stderr, "a connection ended while idle: %s (kind %d)\n", why->text().c_str(), int(why->kind));
}

// The team's protocol here: lets a teammate's connection punch, then follows its path.
class Team : public ProtocolHandler {
 public:
  explicit Team(std::shared_ptr<Counts> c) : counts_(std::move(c)) {}
  asio::awaitable<void> accept(Connection conn) override {
    conn.allow_direct();
    co_await follow(conn, counts_);
  }

 private:
  std::shared_ptr<Counts> counts_;
};

// A member of the team: an endpoint on the relay at `url`, started and online, serving the team's
// protocol. `io` runs on threads of the caller's.
struct Member {
  std::shared_ptr<detail::EndpointImpl> impl;
  Endpoint ep;
  Router router;
};

inline Member start_member(asio::io_context& io, const RelayUrl& url, std::shared_ptr<Counts> counts) {
  auto run = [&](auto a) { return asio::co_spawn(io, std::move(a), asio::use_future).get(); };
  detail::EndpointConfig cfg;
  cfg.key = SecretKey::generate();
  cfg.relays = {url};
  auto impl = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
  run(detail::on_strand<void>(impl->strand, [](std::shared_ptr<detail::EndpointImpl> i) -> asio::awaitable<void> {
    i->start();
    co_return;
  }(impl)));
  Endpoint ep(impl);
  auto router = RouterBuilder(ep).accept("bench/team", std::make_shared<Team>(std::move(counts))).spawn(io.get_executor());
  run(ep.online());
  return Member{impl, ep, router};
}

}  // namespace zn::quic::bench
