#pragma once
// The maker's services that endpoints use, in one place: the default relay, the relay that
// publishes and resolves endpoint addresses, the DNS origin, the relay-list host and the DNS suffix
// of the public relays. Tests point them elsewhere with ZEPHANOR_NETWORK_* settings; an empty
// setting counts as unset.

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace zn::services {

// The suffix under which the public relays are named; team links shorten URLs of those relays to
// their label.
inline constexpr std::string_view kPublicRelayDomain = ".relay.zephanor.net";
static_assert(kPublicRelayDomain.size() == 19);

inline constexpr std::string_view kDefaultRelay = "https://use1-1.relay.zephanor.net./";
inline constexpr std::string_view kAddressRelay = "https://lookup.relay.zephanor.net./";
inline constexpr std::string_view kDnsOrigin = "dns.zephanor.net";
inline constexpr std::string_view kRelayListHost = "zephanor.net";
// The sign-in service that issues proofs: their issuer is "https://{host}/network". Fixed, unlike the
// hosts above: it names who vouches for a proof, not where to fetch something.
inline constexpr std::string_view kSignInHost = "login.zephanor.net";
// Releases: a page that redirects to the newest release's ".../tag/v{version}" page, and the folder from
// which the newest release's install script and its detached signature are fetched.
inline constexpr std::string_view kLatestReleasePage = "https://zephanor.net/network/releases/latest";
inline constexpr std::string_view kLatestDownload = "https://zephanor.net/network/releases/latest/download";
// Public keys (64 hex) whose signature on install.sh lets it run; empty until the maker publishes its key.
// ZEPHANOR_NETWORK_UPDATE_KEY adds more (comma-separated).
inline constexpr std::array<std::string_view, 0> kUpdateKeys{};
// The page that opens a team link: "{base}/join/#{link}".
inline constexpr std::string_view kJoinPage = "https://zephanor.net";
inline std::string join_page_url(std::string_view link) {
  return std::string(kJoinPage) + "/join/#" + std::string(link);
}
// Shown in the message for a relay text that is not a URL.
inline constexpr std::string_view kExampleRelay = "https://relay.example.com";

namespace services_detail {
inline std::string setting_or(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}
}  // namespace services_detail

inline std::string default_relay() {
  return services_detail::setting_or("ZEPHANOR_NETWORK_DEFAULT_RELAY", kDefaultRelay);
}
inline std::string address_relay() {
  return services_detail::setting_or("ZEPHANOR_NETWORK_ADDRESS_RELAY", kAddressRelay);
}
inline std::string dns_origin() { return services_detail::setting_or("ZEPHANOR_NETWORK_DNS_ORIGIN", kDnsOrigin); }
inline std::string relay_list_host() {
  return services_detail::setting_or("ZEPHANOR_NETWORK_RELAY_LIST_HOST", kRelayListHost);
}

// A PEM file of extra trust anchors for https relays (a team's own certificate authority).
inline std::optional<std::string> relay_ca_file() {
  const char* v = std::getenv("ZEPHANOR_NETWORK_RELAY_CA");
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace zn::services
