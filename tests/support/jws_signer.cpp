/*
 * Makes an RSA key with OpenSSL and builds compact JWS text with it. The constructor keeps the key
 * pair in `key_` and copies its public numbers into `trusted_`. sign() and jwks() both take the
 * kid from there, so a token's header and the published key agree.
 */
#include "jws_signer.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

#include "crypto/encoding.hpp"

namespace zn::testing {

// Freeing a null key is harmless, so a constructor that throws after failed generation still
// cleans up.
struct JwsSigner::Key {
  EVP_PKEY* pkey = nullptr;
  ~Key() { EVP_PKEY_free(pkey); }
};

namespace {

// OpenSSL allocates the number because `bn` starts null, so it is freed here. The bytes are
// big-endian without leading zeros: 65537 gives 01 00 01.
std::vector<std::uint8_t> bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) throw std::runtime_error("rsa parameter");
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

}  // namespace

JwsSigner::JwsSigner(std::string kid, unsigned bits) : key_(std::make_unique<Key>()) {
  key_->pkey = EVP_RSA_gen(bits);
  if (!key_->pkey) throw std::runtime_error("rsa key generation");
  trusted_.kid = std::move(kid);
  trusted_.n = bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_N);
  trusted_.e = bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_E);
}

// Defined where Key is complete, as unique_ptr's deleter needs.
JwsSigner::~JwsSigner() = default;

std::string JwsSigner::signature(std::string_view input) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key_->pkey) != 1)
    throw std::runtime_error("sign init");
  std::size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(input.data());
  // With no buffer this only reports the size needed, 256 bytes for a 2048-bit key.
  if (EVP_DigestSign(md.get(), nullptr, &len, data, input.size()) != 1) throw std::runtime_error("sign");
  std::vector<std::uint8_t> sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, data, input.size()) != 1) throw std::runtime_error("sign");
  sig.resize(len);
  return crypto::base64url(sig);
}

std::string JwsSigner::sign(std::string_view typ, std::string_view payload) const {
  // `kid` and `typ` go in unescaped, so they must need no JSON escaping.
  std::string header = fmt::format(R"({{"alg":"RS256","kid":"{}","typ":"{}"}})", trusted_.kid, typ);
  std::string input = crypto::base64url(crypto::bytes_of(header)) + "." + crypto::base64url(crypto::bytes_of(payload));
  return input + "." + signature(input);
}

std::string JwsSigner::jwks() const {
  return fmt::format(R"({{"keys":[{{"kty":"RSA","kid":"{}","n":"{}","e":"{}"}}]}})", trusted_.kid,
                     crypto::base64url(trusted_.n), crypto::base64url(trusted_.e));
}

const JwsSigner& shared_signer() {
  static const JwsSigner signer("zephanor-network-test");
  return signer;
}

}  // namespace zn::testing
