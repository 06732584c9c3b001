#pragma once
// Whether relays can be reached from here, and short-lived endpoints that fall back to the other
// way to their relays (directly instead of through the proxy, or the reverse).

#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/endpoint.hpp"

namespace zn::net {

bool is_online(const quic::Endpoint& endpoint);
// Waits at most `within` for the endpoint to come online; whether it did.
asio::awaitable<bool> online_within(const quic::Endpoint& endpoint, std::chrono::steady_clock::duration within);

// A throw-away endpoint tries this way to the relays; whether it came online within 10 s.
asio::awaitable<bool> probe_relays(std::vector<quic::RelayUrl> relays, std::optional<ProxyUrl> proxy);

struct FallbackEndpoint {
  quic::Endpoint endpoint;
  std::vector<quic::RelayUrl> relays;
};
asio::awaitable<FallbackEndpoint> bind_with_fallback(quic::SecretKey key, std::optional<std::string> relay, bool mdns);

// Whether two relay texts (none: the default relays) name one relay, however each was typed.
bool same_relay(const std::optional<std::string>& a, const std::optional<std::string>& b);

// A relay reached by `dialled` that refuses this machine's login there, as it goes by `goes_by` only.
std::string goes_by_another_url(const std::string& dialled, const std::string& goes_by);

// Succeeds when this machine reaches the relay within 10 s; fails at once when nothing listens there
// (the error coded quic::kConnectionRefused).
asio::awaitable<void> check_relay(quic::SecretKey key, std::string relay);

}  // namespace zn::net
