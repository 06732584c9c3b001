#pragma once
// Compact JWS documents signed by the maker's service (sign-in proofs, the relay list): checked
// against the RSA public keys built into the program, and the payload handed back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zn::util {

struct TrustedKey {
  std::string kid;
  std::vector<std::uint8_t> n;  // modulus, big-endian, no leading zero bytes
  std::vector<std::uint8_t> e;  // public exponent, the same
};

// The public keys built into this build, decoded on first use.
const std::vector<TrustedKey>& trusted_keys();

// What a caller expects: the header's `typ`, the name used in error texts, the length limit in bytes.
struct JwsKind {
  std::string_view typ;
  std::string_view name;
  std::size_t limit;
};
inline constexpr JwsKind kSignInProof{"zephanor-network-proof", "sign-in proof", 4096};
inline constexpr JwsKind kRelayList{"zephanor-network-relays", "relay list", 65536};

// The payload of a compact JWS that is RS256-signed by one of `keys` and has the expected `typ`.
// Throws zn::Error with one text naming the document ("this relay list is damaged", ...).
std::string verify_jws(std::string_view document, std::string_view typ, std::string_view name, std::size_t limit,
                       const std::vector<TrustedKey>& keys);
inline std::string verify_jws(std::string_view document, const JwsKind& kind, const std::vector<TrustedKey>& keys) {
  return verify_jws(document, kind.typ, kind.name, kind.limit, keys);
}

}  // namespace zn::util
