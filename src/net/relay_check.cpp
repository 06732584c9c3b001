#include "net/relay_check.hpp"

#include <algorithm>
#include <variant>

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

namespace {

// The relay's refusal of the address it was dialled by, with the address it goes by.
const quic::RelayRefusal* other_url_refusal(const std::vector<quic::RelayStatus>& states) {
  for (const auto& s : states)
    if (s.refusal && s.refusal->code == quic::kRefusedOtherUrl && s.refusal->answers_as) return &*s.refusal;
  return nullptr;
}

// Whether nothing listens at any of the relays: each one's last connection was refused. Another try a
// moment later finds the same, so a check need not wait for one.
bool nothing_listens(const std::vector<quic::RelayStatus>& states) {
  return !states.empty() && std::all_of(states.begin(), states.end(), [](const quic::RelayStatus& s) {
    return s.state != quic::RelayState::connected && s.error_code == quic::kConnectionRefused;
  });
}

// Waits at most `within` for the endpoint to come online, for a relay to refuse the address it was
// dialled by (it says the same at every try) or for nothing to listen at the relays; their state then.
asio::awaitable<std::vector<quic::RelayStatus>> settled_within(const quic::Endpoint& endpoint,
                                                               std::chrono::steady_clock::duration within) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, within);
  auto watcher = endpoint.watch_relays();
  for (;;) {
    std::variant<std::optional<std::vector<quic::RelayStatus>>, std::monostate> got;
    try {
      got = co_await (watcher.next() || timer.async_wait(asio::use_awaitable));
    } catch (...) {
      break;  // the timer's wait or the watch ended: the state as it is now is the answer
    }
    auto* list = std::get_if<0>(&got);
    if (!list || !*list) break;
    if (other_url_refusal(**list) || nothing_listens(**list)) co_return std::move(**list);
    for (const auto& s : **list)
      if (s.state == quic::RelayState::connected) co_return std::move(**list);
  }
  co_return endpoint.relay_status();
}

}  // namespace

bool same_relay(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return !a && !b;
  const auto ua = quic::RelayUrl::parse(*a), ub = quic::RelayUrl::parse(*b);
  return ua && ub ? *ua == *ub : *a == *b;
}

std::string goes_by_another_url(const std::string& dialled, const std::string& goes_by) {
  return fmt::format("the relay at {} answered, but it goes by {} and refuses this machine by any other address",
                     dialled, goes_by);
}

asio::awaitable<void> check_relay(quic::SecretKey key, std::string relay) {
  FallbackEndpoint f = co_await bind_with_fallback(key, relay, false);
  const auto states = co_await settled_within(f.endpoint, 10s);
  const bool online = std::any_of(states.begin(), states.end(),
                                  [](const quic::RelayStatus& s) { return s.state == quic::RelayState::connected; });
  auto hint = proxy_hint(states, f.relays);
  co_await f.endpoint.close();
  if (online) co_return;
  // Reached, and turned away for the name it was dialled by: no proxy or network to look at, only the
  // address to type in its place.
  if (const auto* refusal = other_url_refusal(states)) {
    const std::string as = refusal->answers_as->typed();
    throw Error(fmt::format("{}: use {} instead", goes_by_another_url(relay, as), as),
                std::string(quic::kRefusedOtherUrl));
  }
  throw Error(fmt::format("couldn't reach relay {} from this machine{}: is it running, and is the address right?", relay,
                          hint ? " (" + *hint + ")" : std::string()),
              nothing_listens(states) ? std::string(quic::kConnectionRefused) : std::string());
}

}  // namespace zn::net
