#include "crypto/ed25519.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace zn::crypto {
namespace {

template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  auto v = unhex_array<N>(h);
  EXPECT_TRUE(v) << h;
  return v.value_or(std::array<uint8_t, N>{});
}

struct Vector {
  std::string seed, pub, msg, sig;
};

// RFC 8032 section 7.1, tests 1 to 3 and the 1023-byte test's key.
const std::vector<Vector> vectors = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb0"
     "0d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc0"
     "27beceea1ec40a"},
};

TEST(Ed25519, SignsAndVerifiesTheStandardVectors) {
  for (const auto& v : vectors) {
    auto key = SigningKey::from_seed(arr<32>(v.seed));
    EXPECT_EQ(hex(key.public_key()), v.pub);
    auto msg = *unhex(v.msg);
    auto sig = key.sign(msg);
    EXPECT_EQ(hex(sig), v.sig);
    EXPECT_TRUE(verify(key.public_key(), msg, sig));
    EXPECT_TRUE(is_curve_point(key.public_key()));
  }
}

TEST(Ed25519, RefusesAlteredMessagesSignaturesAndKeys) {
  const auto& v = vectors[2];
  auto pub = arr<32>(v.pub);
  auto msg = *unhex(v.msg);
  auto sig = arr<64>(v.sig);
  auto other_msg = msg;
  other_msg[0] ^= 1;
  EXPECT_FALSE(verify(pub, other_msg, sig));
  auto bad_sig = sig;
  bad_sig[10] ^= 0x40;
  EXPECT_FALSE(verify(pub, msg, bad_sig));
  // S + L: the same signature in a non-canonical form must not pass.
  auto malleable = sig;
  const uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                         0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned s = malleable[32 + i] + L[i] + carry;
    malleable[32 + i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  EXPECT_FALSE(verify(pub, msg, malleable));
  EXPECT_FALSE(verify(arr<32>(vectors[0].pub), msg, sig));
  // The identity point as a key is refused by the strict check.
  PublicKey identity{};
  identity[0] = 1;
  EXPECT_FALSE(verify(identity, msg, sig));
}

TEST(Ed25519, CurvePointCheckDecodesLikeTheStandard) {
  struct Case {
    std::string hex;
    bool point;
  };
  auto y = [](uint8_t low, uint8_t top = 0) {
    PublicKey k{};
    k[0] = low;
    k[31] = top;
    return hex(k);
  };
  const std::vector<Case> cases = {
      {y(0), true},           // small order, but a point
      {y(1), true},           // the identity
      {y(1, 0x80), false},    // x = 0 with the sign bit set
      {y(2), false},          // (y^2-1)/(d y^2+1) is not a square
      {y(3), true},
      {y(7), false},
      {y(8), false},
      {y(11), false},
      {"5866666666666666666666666666666666666666666666666666666666666666", true},  // the base point
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = p - 1
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  // Twice: the second pass meets the points the first one remembered (y(1) and y(1, 0x80) differ in
  // one bit only).
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& c : cases) EXPECT_EQ(is_curve_point(arr<32>(c.hex)), c.point) << c.hex << " pass " << pass;
  // Past what it remembers, older points are decoded again, with the same answers.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(is_curve_point(SigningKey::generate().public_key()));
  for (const auto& c : cases) EXPECT_EQ(is_curve_point(arr<32>(c.hex)), c.point) << c.hex << " after many keys";
}

TEST(Ed25519, GeneratedKeysDifferAndRoundTripTheirSeed) {
  auto a = SigningKey::generate();
  auto b = SigningKey::generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(SigningKey::from_seed(a.seed()).public_key(), a.public_key());
  auto copy = a;
  std::string m = "zephanor";
  EXPECT_TRUE(verify(a.public_key(), bytes_of(m), copy.sign(bytes_of(m))));
}

}  // namespace
}  // namespace zn::crypto
