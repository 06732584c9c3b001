#pragma once
// The way to the relays: directly or through the HTTP(S) proxy the environment names. The proxy's
// address is never stored; `relay-proxy` in the state folder only lists the relays that were last
// reached through it, so the next endpoint starts that way.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/types.hpp"

namespace zn::net {

// An absolute http:// or https:// URL with a host: scheme://[userinfo@]host[:port][rest].
struct ProxyUrl {
  std::string scheme;
  std::string userinfo;  // "user:password", never logged
  std::string host;      // an IPv6 literal keeps its brackets
  std::optional<std::uint16_t> port;
  std::string rest;      // path, query and fragment, as given

  static std::optional<ProxyUrl> parse(std::string_view text);
  std::string text() const;
  // The port given, else the scheme's default (80 for http, 443 for https).
  std::uint16_t port_or_default() const;
  bool operator==(const ProxyUrl&) const = default;
};

// The first of two environment variables that is set, valid UTF-8 and not blank (untrimmed).
std::optional<std::string> env_first(const char* first, const char* second);

// The proxy the environment names for these relays: none when no relay needs one (all local,
// all excluded by no_proxy, or no proxy variable worth reading).
std::optional<ProxyUrl> proxy_from_env(const std::vector<quic::RelayUrl>& relays);

// The lines of a `relay-proxy` file; a missing or unreadable file reads as none.
std::vector<std::string> read_relay_proxy_file(const std::filesystem::path& path);

// The proxy a new endpoint with these relays starts with: the environment's, when one of the
// relays is listed in `relay-proxy`.
std::optional<ProxyUrl> relay_proxy(const std::vector<quic::RelayUrl>& relays);

// Records that these relays are now reached through `proxy`, or directly when there is none.
void keep_way_to_relays(const std::optional<ProxyUrl>& proxy, const std::vector<quic::RelayUrl>& relays);

// "directly", or "through the proxy at {host}:{port}" (never the credentials).
std::string describe_proxy(const std::optional<ProxyUrl>& proxy);

// The first relay failure with an error as "{url}: {error}", else "no answer"; "closed" reads "ended".
std::string relay_status_text(const std::vector<quic::RelayStatus>& states);

// Why no relay answered and what to try; none while a relay is connected.
std::optional<std::string> proxy_hint(const std::vector<quic::RelayStatus>& states,
                                      const std::vector<quic::RelayUrl>& relays);

}  // namespace zn::net
