/*
 * Pins the hex, base64url and base32 codecs in both directions. Known pairs are encoded and
 * decoded back, then malformed texts must decode to nullopt, so that a value has just one accepted
 * base64url or base32 spelling.
 */
#include "crypto/encoding.hpp"

#include <gtest/gtest.h>

namespace zn::crypto {
namespace {

// Turns decoded bytes into text for comparison while keeping a refusal (nullopt) distinct from a
// successful empty result.
std::optional<std::string> as_text(const std::optional<ByteVec>& v) {
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

TEST(Encoding, HexIsLowerCaseAndStrict) {
  const uint8_t b[] = {0x00, 0xab, 0xff, 0x10};
  EXPECT_EQ(hex(b), "00abff10");
  EXPECT_EQ(as_text(unhex("4a6b")), "Jk");
  EXPECT_EQ(as_text(unhex("4A6B")), "Jk");
  // With the flag set, the upper-case digits accepted just above are refused.
  EXPECT_EQ(unhex("4A6B", true), std::nullopt);
  EXPECT_EQ(unhex("4a6"), std::nullopt);
  EXPECT_EQ(unhex("4g"), std::nullopt);
  EXPECT_EQ(unhex(" 4a"), std::nullopt);
  EXPECT_EQ((unhex_array<2>("4a6b")), (std::array<uint8_t, 2>{0x4a, 0x6b}));
  EXPECT_EQ((unhex_array<2>("4a6b00")), std::nullopt);
}

// RFC 4648 section 10 vectors.
struct Vec {
  std::string plain, encoded;
};

TEST(Encoding, Base64UrlVectorsAndRefusals) {
  const std::vector<Vec> vectors = {{"", ""},        {"f", "Zg"},          {"fo", "Zm8"},       {"foo", "Zm9v"},
                                    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base64url(bytes_of(v.plain)), v.encoded);
    EXPECT_EQ(as_text(unbase64url(v.encoded)), v.plain) << v.encoded;
  }
  // "Zh" has a valid length, but h is 100001 and only its top two bits carry data; the other four
  // must be zero, as in "Zg".
  for (std::string bad : {"Zg==", "Zg=", "Zh", "Z", "Zm9vY", "Zm 9v", "Zm9v\n", "Zm+v", "Zm/v", "Zm9v."})
    EXPECT_EQ(unbase64url(bad), std::nullopt) << bad;
}

TEST(Encoding, Base32VectorsAndRefusals) {
  const std::vector<Vec> vectors = {{"", ""},          {"f", "MY"},          {"fo", "MZXQ"},      {"foo", "MZXW6"},
                                    {"foob", "MZXW6YQ"}, {"fooba", "MZXW6YTB"}, {"foobar", "MZXW6YTBOI"}};
  for (const auto& v : vectors) {
    EXPECT_EQ(base32(bytes_of(v.plain)), v.encoded);
    EXPECT_EQ(as_text(unbase32(v.encoded)), v.plain) << v.encoded;
  }
  for (std::string bad : {"MY======", "my", "M", "MZ", "MZX", "MZXW61", "MZXW6YT8", "MZXW6YTBO"})
    EXPECT_EQ(unbase32(bad), std::nullopt) << bad;
  // A 32-byte key is 52 characters.
  std::array<uint8_t, 32> key{};
  // The cast wraps, as at i = 7, where 260 becomes 4.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 1);
  auto text = base32(key);
  // 256 bits at 5 per character make 51.2, rounded up to 52.
  EXPECT_EQ(text.size(), 52u);
  EXPECT_EQ(unbase32(text), ByteVec(key.begin(), key.end()));
}

}  // namespace
}  // namespace zn::crypto
