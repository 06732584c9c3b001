/*
 * Builds and checks the bytes two relayed endpoints exchange to find a direct path; sockets,
 * streams and timers are left to the caller. Addresses travel as control messages, and
 * is_probe_target filters them both when written and when read. Probes are sealed and checked with
 * the key from path_key, which each end derives for itself. On receipt, parse_probe gives the
 * claimed sender and verify_probe then tells whether the key confirms it. Nothing here keeps state
 * between calls.
 */
#include "quic/punch_proto.hpp"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "quic/relay_proto.hpp"

namespace zn::quic::punch {

namespace {

constexpr size_t kMacLen = 16;
constexpr size_t kSigned = kProbeLen - kMacLen;
// The stand-in addresses of relayed peers (endpoint_impl.cpp): a probe there would be relayed.
constexpr uint8_t kStandInPrefix[8] = {0xfd, 0x5a, 0x6e, 0x5a, 0x72, 0x65, 0x6c, 0x61};

// Hashes just the first kSigned (42 - 16 = 26) bytes whatever the span's size, so `data` must hold
// at least that many. This lets the same call serve an unfinished probe and a whole one.
std::array<uint8_t, kMacLen> mac(const Key& key, std::span<const uint8_t> data) {
  std::array<uint8_t, kMacLen> out;
  crypto_generichash(out.data(), out.size(), data.data(), kSigned, key.data(), key.size());
  return out;
}

}  // namespace

bool is_probe_target(const asio::ip::udp::endpoint& ep) {
  if (ep.port() == 0) return false;
  const auto& a = ep.address();
  if (a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] != 0 && b[0] < 240;  // 0/8 "this network"; 240/4 reserved, with 255.255.255.255
  }
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return false;
  auto b = v6.to_bytes();
  return std::memcmp(b.data(), kStandInPrefix, sizeof kStandInPrefix) != 0;
}

std::optional<size_t> read_control(std::span<const uint8_t> buf,
                                   const std::function<void(uint8_t type, std::span<const uint8_t> payload)>& on) {
  size_t pos = 0;
  while (buf.size() - pos >= 3) {
    const uint8_t type = buf[pos];
    const size_t n = static_cast<size_t>(buf[pos + 1]) << 8 | buf[pos + 2];
    // Tested before waiting for the payload, so an oversized length fails as soon as its header is
    // in. Messages ahead of it have already gone to `on`.
    if (n > kMaxControlMessage) return std::nullopt;
    // With 8 bytes of whole message followed by 2 of the next header, the loop ends and 8 is
    // returned; the caller keeps the other 2.
    if (buf.size() - pos - 3 < n) break;
    on(type, buf.subspan(pos + 3, n));
    pos += 3 + n;
  }
  return pos;
}

Bytes encode_candidates(const std::vector<asio::ip::udp::endpoint>& addrs) {
  // The first byte is the count, raised in place as addresses are added; with no usable address
  // the payload is a single 0.
  Bytes payload{0};
  for (const auto& a : addrs) {
    if (payload[0] == kMaxCandidates) break;
    if (!is_probe_target(a)) continue;
    relay::put_udp_addr(payload, a);
    ++payload[0];
  }
  Bytes out{kCandidates, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<std::vector<asio::ip::udp::endpoint>> decode_candidates(std::span<const uint8_t> payload) {
  if (payload.empty() || payload[0] > kMaxCandidates) return std::nullopt;
  std::vector<asio::ip::udp::endpoint> out;
  size_t pos = 1;
  for (size_t i = 0; i < payload[0]; ++i) {
    auto ep = relay::get_udp_addr(payload, pos);
    if (!ep) return std::nullopt;
    // Unusable or repeated addresses are dropped without failing the message, so the result may be
    // shorter than the count.
    if (is_probe_target(*ep) && std::find(out.begin(), out.end(), *ep) == out.end()) out.push_back(*ep);
  }
  if (pos != payload.size()) return std::nullopt;
  return out;
}

std::optional<Key> path_key(const SecretKey& ours, const EndpointId& theirs) {
  std::array<uint8_t, 32> pk, our_x, their_x, shared;
  std::array<uint8_t, 64> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), ours.seed().data());
  // The && chain stops at the first failure, so no step reads a key that an earlier one did not
  // produce.
  bool ok = crypto_sign_ed25519_sk_to_curve25519(our_x.data(), sk.data()) == 0 &&
            crypto_sign_ed25519_pk_to_curve25519(their_x.data(), theirs.bytes.data()) == 0 &&
            crypto_scalarmult(shared.data(), our_x.data(), their_x.data()) == 0;
  sodium_memzero(sk.data(), sk.size());
  sodium_memzero(our_x.data(), our_x.size());
  if (!ok) return std::nullopt;
  // Both ids in one order, so both ends hash the same bytes.
  const EndpointId mine = ours.public_key();
  const auto& lo = mine < theirs ? mine : theirs;
  const auto& hi = mine < theirs ? theirs : mine;
  static constexpr char kContext[] = "zephanor direct path probe key v1";
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, 32);
  // sizeof takes in the terminating zero, so 34 bytes are hashed; both ends must keep this and the
  // order of the updates, or their keys differ.
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(kContext), sizeof kContext);
  crypto_generichash_update(&st, shared.data(), shared.size());
  crypto_generichash_update(&st, lo.bytes.data(), lo.bytes.size());
  crypto_generichash_update(&st, hi.bytes.data(), hi.bytes.size());
  Key key;
  crypto_generichash_final(&st, key.data(), key.size());
  sodium_memzero(shared.data(), shared.size());
  return key;
}

Bytes encode_probe(const Key& key, ProbeKind kind, const EndpointId& sender, const Nonce& nonce) {
  Bytes out{0, static_cast<uint8_t>(kind)};
  out.insert(out.end(), sender.bytes.begin(), sender.bytes.begin() + 8);
  out.insert(out.end(), nonce.begin(), nonce.end());
  // `out` is exactly 26 bytes here (2 + 8 + 16), the whole signed part.
  auto m = mac(key, out);
  out.insert(out.end(), m.begin(), m.end());
  return out;
}

// The size is tested first, so an empty datagram is never indexed.
bool looks_like_probe(std::span<const uint8_t> data) { return data.size() == kProbeLen && data[0] == 0; }

std::optional<Probe> parse_probe(std::span<const uint8_t> data) {
  if (!looks_like_probe(data)) return std::nullopt;
  if (data[1] != static_cast<uint8_t>(ProbeKind::probe) && data[1] != static_cast<uint8_t>(ProbeKind::reply))
    return std::nullopt;
  Probe p;
  p.kind = static_cast<ProbeKind>(data[1]);
  std::copy_n(data.begin() + 2, 8, p.sender.begin());
  std::copy_n(data.begin() + 10, 16, p.nonce.begin());
  return p;
}

bool verify_probe(const Key& key, std::span<const uint8_t> data) {
  if (!looks_like_probe(data)) return false;
  auto m = mac(key, data);
  // Compares in constant time, so timing does not show how many MAC bytes matched.
  return sodium_memcmp(m.data(), data.data() + kSigned, kMacLen) == 0;
}

}  // namespace zn::quic::punch
