#include "crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>

#include "crypto/sodium_init.hpp"
#include "rt/error.hpp"

namespace zn::crypto {

SigningKey SigningKey::from_seed(const Seed& seed) {
  ensure_sodium();
  SigningKey k;
  k.seed_ = seed;
  crypto_sign_seed_keypair(k.public_.data(), k.secret_.data(), seed.data());
  return k;
}

SigningKey SigningKey::generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey k = from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return k;
}

SigningKey::SigningKey(const SigningKey& other) = default;
SigningKey& SigningKey::operator=(const SigningKey& other) = default;

SigningKey::~SigningKey() {
  sodium_memzero(seed_.data(), seed_.size());
  sodium_memzero(secret_.data(), secret_.size());
}

Signature SigningKey::sign(Bytes message) const {
  Signature sig{};
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), secret_.data());
  return sig;
}

bool verify(const PublicKey& key, Bytes message, const Signature& signature) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

namespace {
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn bn() {
  Bn b(BN_new());
  if (!b) throw zn::Error("out of memory");
  return b;
}

// The curve's constants: p = 2^255 - 19, d = -121665 / 121666, (p - 5) / 8 and 2^((p - 1) / 4), a square
// root of -1. d and the root are written out (RFC 8032, section 5.1): working them out takes a modular
// inverse and a 255-bit exponentiation, a tenth of a millisecond at the first check of a process.
struct CurveConstants {
  Bn p = bn(), d = bn(), one = bn(), exp_root = bn(), sqrt_m1 = bn();
  CurveConstants() {
    Bn t = bn();
    BN_one(one.get());
    BN_one(p.get());
    BN_lshift(p.get(), p.get(), 255);
    BN_set_word(t.get(), 19);
    BN_sub(p.get(), p.get(), t.get());
    BIGNUM* d_raw = d.get();
    BIGNUM* root_raw = sqrt_m1.get();
    if (!BN_hex2bn(&d_raw, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") ||
        !BN_hex2bn(&root_raw, "2b8324804fc1df0b2b4d00993dfbd7a72f431806ad2fe478c4ee1b274a0ea0b0"))
      throw zn::Error("out of memory");
    BN_set_word(t.get(), 5);
    BN_sub(exp_root.get(), p.get(), t.get());
    BN_rshift(exp_root.get(), exp_root.get(), 3);
  }
};

// Point decoding of RFC 8032 section 5.1.3, done with big numbers: only public data is involved.
bool decodes_to_point(const PublicKey& key) {
  static const CurveConstants k;
  const BIGNUM *p = k.p.get(), *one = k.one.get();
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) throw zn::Error("out of memory");
  BN_CTX* c = ctx.get();

  PublicKey le = key;
  bool x0 = (le[31] & 0x80) != 0;
  le[31] &= 0x7F;
  Bn y = bn();
  BN_lebin2bn(le.data(), static_cast<int>(le.size()), y.get());
  if (BN_cmp(y.get(), p) >= 0) return false;

  // u = y^2 - 1, v = d y^2 + 1
  Bn y2 = bn(), u = bn(), v = bn();
  BN_mod_sqr(y2.get(), y.get(), p, c);
  BN_mod_sub(u.get(), y2.get(), one, p, c);
  BN_mod_mul(v.get(), k.d.get(), y2.get(), p, c);
  BN_mod_add(v.get(), v.get(), one, p, c);

  // x = u v^3 (u v^7)^((p-5)/8)
  Bn v3 = bn(), v7 = bn(), x = bn(), tmp = bn();
  BN_mod_sqr(tmp.get(), v.get(), p, c);
  BN_mod_mul(v3.get(), tmp.get(), v.get(), p, c);
  BN_mod_sqr(tmp.get(), v3.get(), p, c);
  BN_mod_mul(v7.get(), tmp.get(), v.get(), p, c);
  BN_mod_mul(tmp.get(), u.get(), v7.get(), p, c);
  BN_mod_exp(x.get(), tmp.get(), k.exp_root.get(), p, c);
  BN_mod_mul(x.get(), x.get(), v3.get(), p, c);
  BN_mod_mul(x.get(), x.get(), u.get(), p, c);

  // v x^2 must be u or -u.
  Bn vx2 = bn(), neg_u = bn();
  BN_mod_sqr(tmp.get(), x.get(), p, c);
  BN_mod_mul(vx2.get(), v.get(), tmp.get(), p, c);
  BN_mod_sub(neg_u.get(), p, u.get(), p, c);
  if (BN_cmp(vx2.get(), u.get()) != 0) {
    if (BN_cmp(vx2.get(), neg_u.get()) != 0) return false;
    BN_mod_mul(x.get(), x.get(), k.sqrt_m1.get(), p, c);
  }
  // x = 0 with the sign bit set has no encoding.
  if (BN_is_zero(x.get()) && x0) return false;
  return true;
}

// Keys this thread has already found to be points: a team ledger names the same few signers in most
// of its records, and reading it checks every key it holds.
constexpr std::size_t kKnownPoints = 64;
struct KnownPoints {
  std::array<PublicKey, kKnownPoints> keys{};
  std::size_t size = 0, next = 0;
};
thread_local KnownPoints known_points;

}  // namespace

bool is_curve_point(const PublicKey& key) {
  KnownPoints& known = known_points;
  for (std::size_t i = 0; i < known.size; ++i)
    if (known.keys[i] == key) return true;
  if (!decodes_to_point(key)) return false;
  known.keys[known.next] = key;
  known.next = (known.next + 1) % kKnownPoints;
  known.size = std::min(known.size + 1, kKnownPoints);
  return true;
}

}  // namespace zn::crypto
