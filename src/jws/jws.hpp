#pragma once
// Compact JWS documents signed by the maker's service (sign-in proofs, the relay list): checked
// against the RSA public keys built into the program, and the payload handed back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zn::jws {

struct TrustedKey {
  std::string kid;
  std::vector<std::uint8_t> n;  // modulus, big-endian, no leading zero bytes
  std::vector<std::uint8_t> e;  // public exponent, the same
};

// One key as a JSON Web Key gives it: the key id, modulus and exponent as base64url without padding.
struct PublicKeyText {
  std::string_view kid;
  std::string_view n;
  std::string_view e;
};

// The usable keys of `entries`, in order: an entry whose numbers do not decode, whose modulus has
// fewer than 2048 bits or whose exponent is empty is skipped.
std::vector<TrustedKey> decode_public_keys(const std::vector<PublicKeyText>& entries);

// The keys of a JWKS file ({"keys":[{"kty":"RSA","kid":...,"n":...,"e":...}]}) that decode; keys of
// another kty are skipped. Throws zn::Error when the file cannot be read or is not such a document.
std::vector<TrustedKey> read_public_key_file(const std::string& path);

// The trusted key list, built on first use and never changed afterwards: the keys built into this
// build, then those of the JWKS file that ZEPHANOR_NETWORK_TRUSTED_KEYS names (empty: unset). A file
// that cannot be read adds nothing and leaves one line on standard error.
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

}  // namespace zn::jws
