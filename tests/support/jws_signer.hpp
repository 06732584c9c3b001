#pragma once
// An RSA key made for one test run, signing compact JWS documents the way the maker's services do, and
// handing out its public half as a TrustedKey or as a JWKS file for ZEPHANOR_NETWORK_TRUSTED_KEYS.

#include <memory>
#include <string>
#include <string_view>

#include "jws/jws.hpp"

namespace zn::testing {

class JwsSigner {
 public:
  explicit JwsSigner(std::string kid = "test-key", unsigned bits = 2048);
  ~JwsSigner();
  JwsSigner(const JwsSigner&) = delete;
  JwsSigner& operator=(const JwsSigner&) = delete;

  const jws::TrustedKey& trusted() const { return trusted_; }
  // header.payload.signature with {"alg":"RS256","kid":kid,"typ":typ} and the payload text as given.
  std::string sign(std::string_view typ, std::string_view payload) const;
  // The RS256 signature of `input`, base64url.
  std::string signature(std::string_view input) const;
  // {"keys":[{"kty":"RSA","kid":...,"n":...,"e":...}]}
  std::string jwks() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  jws::TrustedKey trusted_;
};

// One signer per test program (key generation is slow under the sanitizers).
const JwsSigner& shared_signer();

}  // namespace zn::testing
