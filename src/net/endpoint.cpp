#include "net/endpoint.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "net/services.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "util/log.hpp"
#include "util/paths.hpp"

namespace zn::net {

namespace {

quic::RelayUrl must_parse(const std::string& text) {
  auto url = quic::RelayUrl::parse(text);
  if (!url) throw Error(fmt::format("not a relay url: {} (expected e.g. {})", text, kExampleRelay));
  return *url;
}

uint16_t bound_port(const quic::Endpoint& ep) {
  auto socks = ep.bound_sockets();
  for (const auto& s : socks)
    if (s.address().is_v4()) return s.port();
  return socks.empty() ? 0 : socks.front().port();
}

}  // namespace

std::vector<quic::RelayUrl> default_relays(const std::filesystem::path&) { return {must_parse(default_relay())}; }

std::vector<quic::RelayUrl> choose_relays(const std::optional<std::string>& relay) {
  if (relay) return {must_parse(*relay)};
  return default_relays(util::state_dir());
}

quic::EndpointBuilder endpoint_builder(const std::vector<quic::RelayUrl>& relays, bool relay_given,
                                       const crypto::SigningKey& key, const std::optional<std::string>& stack_proxy,
                                       bool mdns) {
  quic::EndpointBuilder b(quic::SecretKey::from_seed(key.seed()));
  std::vector<quic::RelayUrl> unique;
  for (const auto& r : relays)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(r);
  b.relays(std::move(unique));
  // An endpoint on a relay of its own is neither published nor looked up through the maker's services.
  if (!relay_given) b.lookup_relay(must_parse(address_relay()));
  if (stack_proxy) b.proxy(*stack_proxy);
  b.mdns(mdns);
  return b;
}

asio::awaitable<BoundEndpoint> make_endpoint(const crypto::SigningKey& key, std::optional<std::string> relay,
                                             std::optional<uint16_t> port, bool mdns) {
  auto relays = choose_relays(relay);
  auto ex = rt::Runtime::current().executor();
  BoundEndpoint out;
  out.port.fixed = port;
  if (!port) {
    out.endpoint = co_await endpoint_builder(relays, relay.has_value(), key, std::nullopt, mdns).bind(ex);
  } else {
    auto b = endpoint_builder(relays, relay.has_value(), key, std::nullopt, mdns);
    b.bind_v4(asio::ip::udp::endpoint(asio::ip::address_v4::any(), *port));
    b.bind_v6(asio::ip::udp::endpoint(asio::ip::address_v6::any(), *port));
    std::optional<Error> failed;
    try {
      out.endpoint = co_await b.bind(ex);
    } catch (...) {
      failed = Error::from_current_exception();
    }
    if (failed) {
      util::log_line(fmt::format("net: couldn't bind UDP port {} ({}): using a random one", *port,
                                 failed->short_form()));
      out.endpoint = co_await endpoint_builder(relays, relay.has_value(), key, std::nullopt, mdns).bind(ex);
      out.port.fell_back = true;
    }
  }
  out.port.port = bound_port(out.endpoint);
  co_return out;
}

}  // namespace zn::net
