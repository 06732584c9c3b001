#pragma once
// Ed25519 (RFC 8032) signing keys, signatures and public-key checks.

#include "crypto/bytes.hpp"

namespace zn::crypto {

using PublicKey = std::array<uint8_t, 32>;
using Seed = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// A signing key: the 32-byte seed (what key files hold) and what is derived from it. The secret bytes
// are wiped when the key goes away.
class SigningKey {
 public:
  static SigningKey from_seed(const Seed& seed);
  // A new key from the system's secure random source.
  static SigningKey generate();

  SigningKey(const SigningKey& other);
  SigningKey& operator=(const SigningKey& other);
  ~SigningKey();

  const Seed& seed() const { return seed_; }
  const PublicKey& public_key() const { return public_; }
  Signature sign(Bytes message) const;

 private:
  SigningKey() = default;
  Seed seed_{};
  PublicKey public_{};
  std::array<uint8_t, 64> secret_{};  // seed followed by the public key, as the library wants it
};

// Strict verification: refuses non-canonical signatures and encodings and small-order keys or R values.
bool verify(const PublicKey& key, Bytes message, const Signature& signature);

// Whether the 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3). Small-order points
// decode too; `verify` refuses them as keys.
bool is_curve_point(const PublicKey& key);

}  // namespace zn::crypto
