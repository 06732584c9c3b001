/*
 * Opens short-lived endpoints that answer the join protocol, one per invite key. A start binds the
 * endpoint, spawns its router, files it in the network's `invite_listeners` under the endpoint's
 * id and leaves a detached timer behind. The timer, or an earlier stop, takes the router out of
 * that map and shuts it down in the background; `listeners_mu` guards the map throughout.
 */
#include "peer/invite_listener.hpp"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "net/endpoint.hpp"
#include "peer/connection.hpp"
#include "rt/spawn.hpp"

namespace zn::peer {

namespace {

// About 100 years: far beyond any code's life, far below the clock's range.
constexpr std::uint64_t kMaxDelayMs = 3'153'600'000'000ULL;

// Takes the router by value, so the detached coroutine keeps it alive after its map entry is gone.
asio::awaitable<void> await_router_shutdown(quic::Router router) {
  try {
    co_await router.shutdown();
  } catch (...) {
    // A router that fails to shut down cleanly is dropped all the same.
  }
}

asio::awaitable<void> expire_invite_listener(std::weak_ptr<TeamNetwork> weak, std::uint64_t delay_ms,
                                             quic::EndpointId id, asio::any_io_executor ex) {
  // Only a weak pointer is held during the wait, so a long expiry does not keep a stopped network
  // alive.
  asio::steady_timer t(ex, std::chrono::milliseconds(delay_ms));
  co_await t.async_wait(asio::use_awaitable);
  if (auto net = weak.lock()) stop_invite_listener(*net, id);
}

}  // namespace

std::uint64_t listener_delay_ms(std::int64_t expires, std::int64_t now) {
  if (expires <= now) return 0;
  // A negative `now` counts as 0: with `expires` 5000, a `now` of 2000 gives 3000 and one of -10
  // gives 5000.
  const auto d = static_cast<std::uint64_t>(expires) - static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0));
  return std::min(d, kMaxDelayMs);
}

asio::awaitable<void> start_invite_listener(std::shared_ptr<TeamNetwork> network, quic::SecretKey key,
                                            std::optional<std::string> relay, bool mdns, std::int64_t expires) {
  net::BoundEndpoint bound = co_await net::make_endpoint(std::move(key), std::move(relay), std::nullopt, mdns);
  const quic::EndpointId id = bound.endpoint.id();
  quic::RouterBuilder builder(bound.endpoint);
  // The handler holds the network weakly: the network owns this router through its map, and a
  // strong pointer back would be a cycle.
  register_join_protocol(builder, std::make_shared<JoinProto>(network, id));
  quic::Router router = builder.spawn(network->executor);
  std::optional<quic::Router> replaced;
  {
    util::MutexLock lock(network->listeners_mu);
    if (auto it = network->invite_listeners.find(id); it != network->invite_listeners.end()) {
      replaced = std::move(it->second);
      it->second = std::move(router);
    } else {
      network->invite_listeners.emplace(id, std::move(router));
    }
  }
  // The replaced router closes nothing when dropped: shut it down on its own.
  if (replaced)
    rt::spawn_detached(network->executor, "await_router_shutdown", await_router_shutdown(std::move(*replaced)));
  const std::uint64_t delay = listener_delay_ms(expires, network->now_ms ? network->now_ms() : 0);
  rt::spawn_detached(network->executor, "expire_invite_listener",
                     expire_invite_listener(std::weak_ptr<TeamNetwork>(network), delay, id, network->executor));
}

void stop_invite_listener(TeamNetwork& network, const quic::EndpointId& id) {
  util::MutexLock lock(network.listeners_mu);
  auto it = network.invite_listeners.find(id);
  // An id already stopped is ignored, so a timer firing after an early stop does nothing.
  if (it == network.invite_listeners.end()) return;
  rt::spawn_detached(network.executor, "await_router_shutdown", await_router_shutdown(std::move(it->second)));
  network.invite_listeners.erase(it);
}

}  // namespace zn::peer
