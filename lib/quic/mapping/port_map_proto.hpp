#pragma once
// Internal: the port mapper's records, apart from the code that asks the router (port_map.*): PCP's
// MAP request and the reading of its answer (RFC 6887), what NAT-PMP's answers say as libnatpmp read
// them (RFC 6886), and the checks every router's answer meets before its outside address is
// published as this machine's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>
#include <natpmp.h>

namespace zn::quic::detail {

// The router's port, for PCP and NAT-PMP; a PCP message is at most 1,100 bytes.
constexpr std::uint16_t kRouterPort = 5351;
constexpr std::size_t kMaxPcpMessage = 1100;
constexpr std::size_t kPcpMapSize = 60;  // a header of 24 bytes, then MAP's 36

using PcpNonce = std::array<std::uint8_t, 12>;

// A MAP request for UDP port `port`, suggesting `suggested_port` outside, from `client` (our address
// as the router sees it); `lifetime` 0 removes the mapping.
std::array<std::uint8_t, kPcpMapSize> pcp_map_request(std::uint16_t port, std::uint16_t suggested_port,
                                                      std::uint32_t lifetime, const PcpNonce& nonce,
                                                      asio::ip::address_v4 client);

// What one datagram from the router's port says to our MAP request for `port` under `nonce`.
struct PcpReading {
  enum class Kind {
    other,        // not an answer to it (another request's, malformed, out of bounds)
    natpmp_only,  // NAT-PMP's "unsupported version": the router speaks NAT-PMP alone
    refused,      // an answer that maps nothing; `result` is PCP's result code
    mapped,       // mapped to `outside` for `lifetime` seconds (not yet checked: see unusable_outside)
  } kind = Kind::other;
  std::uint8_t result = 0;
  std::uint32_t lifetime = 0;
  asio::ip::udp::endpoint outside;
};
PcpReading read_pcp_answer(std::span<const std::uint8_t> datagram, const PcpNonce& nonce, std::uint16_t port);

// Takes the next datagram waiting on libnatpmp's socket `fd` off when it is shorter than a NAT-PMP
// answer of its opcode (12 bytes for the public address, 16 for a mapping, 4 for another), which
// libnatpmp would read with what its buffer held before; true when it did.
bool drop_partial_natpmp_answer(int fd);

// The outside address of NAT-PMP's public address answer; nothing for any other answer.
std::optional<asio::ip::address_v4> natpmp_outside(const natpmpresp_t& answer);
// The outside port and lifetime of NAT-PMP's answer mapping our UDP port `port`; nothing for any other
// answer, or one that grants no time.
struct NatpmpGrant {
  std::uint16_t outside_port = 0;
  std::uint32_t lifetime = 0;
};
std::optional<NatpmpGrant> natpmp_grant(const natpmpresp_t& answer, std::uint16_t port);

// Why a router's outside address cannot be this machine's address on the internet ("is a private
// address", ...), or nothing when it is public unicast with a port: unspecified, loopback, private,
// shared (a carrier's NAT), link-local, multicast, broadcast and reserved addresses, and port 0, are not.
std::optional<std::string_view> unusable_outside(const asio::ip::udp::endpoint& outside);

// True when `url` is an http URL whose host is `host` written as an IPv4 address.
bool url_host_is(std::string_view url, asio::ip::address_v4 host);

}  // namespace zn::quic::detail
