#pragma once
// Wire records for moving a relayed connection to a direct path, apart from the code that drives it.
//
// Control stream: each end of a relayed connection opens one unidirectional QUIC stream (a peer
// that allows none does not speak this) and writes messages: a type byte, a 2-byte big-endian
// length, the payload (at most kMaxControlMessage bytes).
//   candidates   a count byte and that many addresses (relay::put_udp_addr), at most kMaxCandidates
//
// Probes: UDP datagrams of exactly kProbeLen bytes on the endpoint's own socket, outside QUIC:
//   0x00 (a short QUIC packet whose peer greases its fixed bit may begin so too: a datagram is a
//   probe only when its MAC checks, the rest goes to QUIC), kind (probe or reply), the first 8 bytes of
//   the sender's id, a 16-byte nonce, and a 16-byte MAC (keyed BLAKE2b) over the 26 bytes before it
//   under a key only the two endpoints can derive (path_key). A reply echoes the probe's nonce.
//   kProbeLen stays under the 43 bytes past which an endpoint answers an unknown packet with a
//   stateless reset, so a stray probe never draws one.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <asio/ip/udp.hpp>

#include "quic/types.hpp"

namespace zn::quic::punch {

constexpr size_t kMaxCandidates = 8;
constexpr size_t kMaxControlMessage = 512;
constexpr size_t kProbeLen = 42;
constexpr uint8_t kCandidates = 1;
enum class ProbeKind : uint8_t { probe = 1, reply = 2 };

using Key = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, 16>;

// False for addresses no probe may go to: unspecified, multicast, broadcast and reserved IPv4,
// port 0, and the private range of the endpoint's own stand-in addresses.
bool is_probe_target(const asio::ip::udp::endpoint& ep);

// Reads the whole control messages at the front of `buf`, calling `on` with each one's type and
// payload; returns the bytes they took (what is left is a message not yet whole), or nothing once
// a message is longer than kMaxControlMessage (the stream is then broken).
std::optional<size_t> read_control(std::span<const uint8_t> buf,
                                   const std::function<void(uint8_t type, std::span<const uint8_t> payload)>& on);

// A candidates message (type, length, payload) with the first kMaxCandidates probe targets.
Bytes encode_candidates(const std::vector<asio::ip::udp::endpoint>& addrs);
// The probe targets of a candidates payload; nothing when it is malformed or lists more than
// kMaxCandidates.
std::optional<std::vector<asio::ip::udp::endpoint>> decode_candidates(std::span<const uint8_t> payload);

// The probe key of the pair (ours, theirs), the same at both ends: X25519 of the two Ed25519 keys,
// hashed with both ids. Nothing for a key that is no valid point.
std::optional<Key> path_key(const SecretKey& ours, const EndpointId& theirs);

struct Probe {
  ProbeKind kind{};
  std::array<uint8_t, 8> sender{};
  Nonce nonce{};
};

Bytes encode_probe(const Key& key, ProbeKind kind, const EndpointId& sender, const Nonce& nonce);
// True when `data` has a probe's size and first byte (whoever sent it).
bool looks_like_probe(std::span<const uint8_t> data);
// The header of a probe-shaped datagram (not yet checked).
std::optional<Probe> parse_probe(std::span<const uint8_t> data);
// True when the MAC of a probe-shaped datagram is right under `key`.
bool verify_probe(const Key& key, std::span<const uint8_t> data);

}  // namespace zn::quic::punch
