#pragma once
// Turning a secret key into a bound endpoint: which relays, directly or through a proxy, how
// addresses are published and looked up, and which UDP port (a fixed one with a fall-back).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/proxy.hpp"
#include "quic/endpoint.hpp"

namespace zn::net {

struct UdpPort {
  std::optional<std::uint16_t> fixed;
  std::uint16_t port = 0;
  bool fell_back = false;
  bool operator==(const UdpPort&) const = default;
};

struct BindRequest {
  std::vector<quic::RelayUrl> relays;
  std::optional<ProxyUrl> proxy;
  quic::SecretKey key;
  std::optional<std::uint16_t> port;
  bool relay_given = false;
  bool mdns = false;
  bool port_mapping = false;  // the router asked to map the UDP port
};

struct BoundEndpoint {
  UdpPort udp;
  quic::Endpoint endpoint;
  std::optional<ProxyUrl> proxy;
  std::optional<ProxyUrl> stack_proxy;
};

// mDNS is used when `lan` is on and ZEPHANOR_NETWORK_NO_MDNS is not set (to anything, empty included).
bool mdns_enabled(bool lan);
// The team network asks its router to map its UDP port unless ZEPHANOR_NETWORK_NO_PORT_MAPPING is set
// (tests: no request leaves for the machine's real router).
bool port_mapping_enabled();

// A test setting: ZEPHANOR_NETWORK_TEST_LIMITS (whole seconds, read once) raises each real-time limit of
// the team network and of a join that passes through here to at least that, so that a starved daemon a
// test starts meets them; unset (or 0, or not a number), the limit is as given. A value past
// kMaxTestLimits counts as that: the setting lengthens a limit, it never switches one off.
std::chrono::milliseconds lengthened(std::chrono::milliseconds limit);
inline constexpr std::chrono::seconds kMaxTestLimits{600};
// The setting as `text` holds it, at most kMaxTestLimits; nothing when it lengthens nothing.
std::optional<std::chrono::seconds> parse_test_limits(std::string_view text);
// This process's setting (read once); a daemon logs it at its start.
std::optional<std::chrono::seconds> test_limits();
// A test setting: ZEPHANOR_NETWORK_TEST_STEP_ASIDE (whole seconds, read once, at most kMaxTestLimits)
// takes the place of the minutes after which mail turned away again and again steps aside for the mail
// sent after it, on both ends (peer/outbox.hpp); unset (or 0, or not a number), nothing. A daemon logs
// it at its start.
std::optional<std::chrono::seconds> test_step_aside();
// A test setting: ZEPHANOR_NETWORK_TEST_HANDSHAKE (whole seconds, read once, at most kMaxTestLimits)
// lengthens a dial's and an accept's handshake alone, so that a test can keep a dial to a machine that no
// longer answers under way while everything else meets its real limit.
std::optional<std::chrono::seconds> test_handshake();

// The relay list of the state folder's signed list when one is cached, else the built-in default.
std::vector<quic::RelayUrl> default_relays(const std::filesystem::path& state_dir);
// A relay named by the caller (which must parse), else the default relays.
asio::awaitable<std::vector<quic::RelayUrl>> choose_relays(std::optional<std::string> relay);

quic::EndpointBuilder endpoint_builder(const std::vector<quic::RelayUrl>& relays, bool relay_given,
                                       const quic::SecretKey& key, const std::optional<ProxyUrl>& stack_proxy,
                                       bool mdns);
// An http proxy named by host name gets that name's address (looked up within 2 s); anything else,
// or a failed lookup, comes back unchanged.
asio::awaitable<ProxyUrl> resolve_proxy_host(ProxyUrl url);

asio::awaitable<BoundEndpoint> bind_endpoint(BindRequest request);
// `also`: relays kept beside the chosen ones, after them in the relay map.
asio::awaitable<BoundEndpoint> make_endpoint(quic::SecretKey key, std::optional<std::string> relay,
                                             std::optional<std::uint16_t> port, bool mdns,
                                             std::vector<quic::RelayUrl> also = {}, bool port_mapping = false);

}  // namespace zn::net
