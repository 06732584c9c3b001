/*
 * Checks SHA-256 and HMAC-SHA-256 against published digests, then the equality helper and the
 * random byte source, which have no fixed answers to compare with. Digests are compared as
 * lower-case hex, so these tests also depend on the hex encoder.
 */
#include "crypto/hash.hpp"

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"

namespace zn::crypto {
namespace {

TEST(Hash, Sha256KnownAnswers) {
  EXPECT_EQ(hex(sha256(bytes_of(""))), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231 test cases 1, 2, 3, 6 and 7 (6 and 7 use a key longer than the block).
TEST(Hash, HmacSha256Rfc4231) {
  struct Case {
    std::string key, data, mac;
  };
  // SHA-256 works on 64-byte blocks: HMAC pads the 4- and 20-byte keys with zeros to that size,
  // while the 131-byte keys are first hashed down to 32 bytes.
  const std::vector<Case> cases = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmac_sha256(bytes_of(c.key), bytes_of(c.data))), c.mac) << c.data;
}

TEST(Hash, ConstantTimeEquality) {
  EXPECT_TRUE(equal_constant_time(bytes_of("abc"), bytes_of("abc")));
  EXPECT_TRUE(equal_constant_time(bytes_of(""), bytes_of("")));
  EXPECT_FALSE(equal_constant_time(bytes_of("abc"), bytes_of("abd")));
  // Here the shorter input is a prefix of the longer, so comparing only the common length would
  // wrongly report a match.
  EXPECT_FALSE(equal_constant_time(bytes_of("abc"), bytes_of("ab")));
}

TEST(Hash, RandomBytesAreFresh) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  // Two random 32-byte values coincide with probability 2^-256, so a failure here means repeated
  // output, not bad luck.
  EXPECT_NE(a, b);
  EXPECT_EQ(random_bytes(7).size(), 7u);
}

}  // namespace
}  // namespace zn::crypto
