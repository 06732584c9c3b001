#include "net/relay_check.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "net/log.hpp"
#include "rt/error.hpp"
#include "util/paths.hpp"

namespace zn::net {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

bool is_online(const quic::Endpoint& endpoint) {
  for (const auto& s : endpoint.relay_status())
    if (s.state == quic::RelayState::connected) return true;
  return false;
}

asio::awaitable<bool> online_within(const quic::Endpoint& endpoint, std::chrono::steady_clock::duration within) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, within);
  try {
    auto r = co_await (endpoint.online() || timer.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  } catch (...) {
    co_return false;
  }
}

asio::awaitable<bool> probe_relays(std::vector<quic::RelayUrl> relays, std::optional<ProxyUrl> proxy) {
  quic::Endpoint ep;
  try {
    ep = (co_await bind_endpoint(BindRequest{std::move(relays), std::move(proxy), quic::SecretKey::generate(),
                                             std::nullopt, true, false}))
             .endpoint;
  } catch (...) {
    co_return false;
  }
  const bool online = co_await online_within(ep, 10s);
  co_await ep.close();
  co_return online;
}

asio::awaitable<FallbackEndpoint> bind_with_fallback(quic::SecretKey key, std::optional<std::string> relay, bool mdns) {
  auto relays = co_await choose_relays(relay);
  auto proxy0 = relay_proxy(util::state_dir(), relays);
  const bool given = relay.has_value();
  quic::Endpoint e = (co_await bind_endpoint(BindRequest{relays, proxy0, key, std::nullopt, given, mdns})).endpoint;
  auto env = proxy_from_env(relays);
  if (!env) co_return FallbackEndpoint{e, relays};
  if (co_await online_within(e, 5s)) co_return FallbackEndpoint{e, relays};
  std::optional<ProxyUrl> other = proxy0 ? std::nullopt : env;
  log(fmt::format("no relay {} ({}): trying {}", describe_proxy(proxy0), relay_status_text(e.relay_status()),
                  describe_proxy(other)));
  if (!co_await probe_relays(relays, other)) {
    log(fmt::format("no relay {} either", describe_proxy(other)));
    co_return FallbackEndpoint{e, relays};
  }
  co_await e.close();
  keep_way_to_relays(util::state_dir(), other, relays);
  log(fmt::format("on a relay {}", describe_proxy(other)));
  quic::Endpoint again = (co_await bind_endpoint(BindRequest{relays, other, key, std::nullopt, given, mdns})).endpoint;
  co_return FallbackEndpoint{again, relays};
}

asio::awaitable<void> check_relay(quic::SecretKey key, std::string relay) {
  FallbackEndpoint f = co_await bind_with_fallback(key, relay, false);
  const bool online = co_await online_within(f.endpoint, 10s);
  auto hint = proxy_hint(f.endpoint.relay_status(), f.relays);
  co_await f.endpoint.close();
  if (online) co_return;
  throw Error(fmt::format("couldn't reach relay {} from this machine{}: is it running, and is the address right?", relay,
                          hint ? " (" + *hint + ")" : std::string()));
}

}  // namespace zn::net
