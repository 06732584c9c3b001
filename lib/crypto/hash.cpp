/*
 * Wraps libsodium for hashing, comparing and random bytes. The functions run ensure_sodium before
 * they touch the library, random_bytes through random_fill, so callers need no set-up step.
 */
#include "crypto/hash.hpp"

#include <sodium.h>

#include "crypto/sodium_init.hpp"
#include "rt/error.hpp"

namespace zn::crypto {

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads, and keeps a failure, so later
  // calls throw too. A result of 1 means it was already initialised, hence the test for below 0.
  static const int status = sodium_init();
  if (status < 0) throw zn::Error("cannot initialise the crypto library");
}

Digest sha256(Bytes data) {
  ensure_sodium();
  Digest out{};
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

Digest hmac_sha256(Bytes key, Bytes message) {
  ensure_sodium();
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, message.data(), message.size());
  Digest out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  // The state is derived from the key, so it must not stay behind on the stack.
  sodium_memzero(&st, sizeof st);
  return out;
}

bool equal_constant_time(Bytes a, Bytes b) {
  ensure_sodium();
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void random_fill(std::span<uint8_t> out) {
  ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

ByteVec random_bytes(size_t n) {
  ByteVec out(n);
  random_fill(out);
  return out;
}

}  // namespace zn::crypto
