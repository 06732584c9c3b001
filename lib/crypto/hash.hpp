#pragma once
// SHA-256, HMAC-SHA256, constant-time comparison and the system's secure random source.

#include "crypto/bytes.hpp"

namespace zn::crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(Bytes data);
// HMAC-SHA256 with a key of any length (RFC 2104).
Digest hmac_sha256(Bytes key, Bytes message);

// Equal length and equal bytes, in time that depends only on the length.
bool equal_constant_time(Bytes a, Bytes b);

void random_fill(std::span<uint8_t> out);
ByteVec random_bytes(size_t n);
template <size_t N>
std::array<uint8_t, N> random_array() {
  std::array<uint8_t, N> out{};
  random_fill(out);
  return out;
}

}  // namespace zn::crypto
