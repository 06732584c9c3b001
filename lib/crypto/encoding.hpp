#pragma once
// Text encodings of bytes. Decoders are strict: they return nothing for any text that the matching
// encoder would not have written (apart from the letter case where a function says so).

#include <optional>

#include "crypto/bytes.hpp"

namespace zn::crypto {

// Lower-case hex.
std::string hex(Bytes data);
// Hex of either case, or only lower case with `lower_only`.
std::optional<ByteVec> unhex(std::string_view text, bool lower_only = false);
// Exactly N bytes of hex, else nothing.
template <size_t N>
std::optional<std::array<uint8_t, N>> unhex_array(std::string_view text, bool lower_only = false) {
  if (text.size() != 2 * N) return std::nullopt;
  auto v = unhex(text, lower_only);
  if (!v) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(v->begin(), v->end(), out.begin());
  return out;
}

// base64url (RFC 4648 section 5) without padding. The decoder refuses "=", white space, characters
// outside the alphabet, a length no encoding has (4k+1) and non-zero leftover bits.
std::string base64url(Bytes data);
std::optional<ByteVec> unbase64url(std::string_view text);

// base32 with the RFC 4648 alphabet (A-Z, 2-7), upper case, without padding. The decoder takes upper
// case only (callers fold the case first where either is allowed) and refuses "=", impossible lengths
// and non-zero leftover bits.
std::string base32(Bytes data);
std::optional<ByteVec> unbase32(std::string_view text);

}  // namespace zn::crypto
