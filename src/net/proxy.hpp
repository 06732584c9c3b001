#pragma once
// Reaching the relays through an HTTP(S) proxy: which proxy the environment names for a set of relays,
// the `relay-proxy` file that remembers the relays last reached only through it, and the texts that
// describe the way to the relays. The proxy's address is never stored, only read from the environment.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/types.hpp"

namespace zn::net {

// An http or https proxy with a host. `url` is the text as configured (credentials included, never
// logged); `host` and `port` are what the texts show.
struct ProxyUrl {
  std::string url;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProxyUrl&) const = default;
};

// The value of the first of the two variables that is set, valid UTF-8 and not blank (untrimmed).
std::optional<std::string> env_first(const char* first, const char* second);

// The proxy the environment names for these relays (https_proxy, then all_proxy; no_proxy excludes
// hosts; local hosts never use one). None when every relay goes direct or no usable proxy is named.
std::optional<ProxyUrl> proxy_from_env(const std::vector<quic::RelayUrl>& relays);

// The lines of a relay-proxy file; a missing, unreadable or non-UTF-8 file reads as none.
std::vector<std::string> read_relay_proxy_file(const std::filesystem::path& path);

// The proxy to start with: the environment's, when the relay-proxy file of `state_dir` lists one of
// the relays.
std::optional<ProxyUrl> relay_proxy(const std::filesystem::path& state_dir, const std::vector<quic::RelayUrl>& relays);

// Records that the relays are now reached through `proxy` (listed in the file) or directly (taken out);
// an empty list deletes the file. Failures are logged.
void keep_way_to_relays(const std::filesystem::path& state_dir, const std::optional<ProxyUrl>& proxy,
                        const std::vector<quic::RelayUrl>& relays);

// "directly", or "through the proxy at {host}:{port}".
std::string describe_proxy(const std::optional<ProxyUrl>& proxy);

// The first failed relay's error ("{url}: {error}"), else "no answer"; "closed" reads "ended".
std::string relay_status_text(const std::vector<quic::RelayStatus>& states);

// What to add to a "couldn't reach relay" error; none while a relay is connected.
std::optional<std::string> proxy_hint(const std::vector<quic::RelayStatus>& states,
                                      const std::vector<quic::RelayUrl>& relays);

}  // namespace zn::net
