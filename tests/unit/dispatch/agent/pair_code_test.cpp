// The pairing code reader: each check in its order, at its limits.

#include <gtest/gtest.h>

#include "crypto/encoding.hpp"
#include "dispatch/agent/pair.hpp"
#include "temp_dir.hpp"

namespace zn::dispatch::agent {
namespace {

// Builds the text form of a code: the payload in base32, lowered, after the prefix. The base32
// text carries no padding, which the lengths counted below rely on.
std::string code_of(const crypto::ByteVec& payload) {
  std::string b = crypto::base32(payload);
  // tolower takes an int and is undefined for negative values, so the char goes through unsigned
  // char first.
  for (auto& c : b) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return "pc1-" + b;
}

// Lays out 32 bytes of public key, then 16 secret bytes counting 0 to 15, then the relay text,
// then `extra` filler bytes where the relay would continue. The key is new on each call, so two
// payloads never serve as the same code.
crypto::ByteVec payload(size_t extra, std::string_view relay = "") {
  auto key = crypto::SigningKey::generate().public_key();
  crypto::ByteVec p(key.begin(), key.end());
  for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint8_t>(i));
  p.insert(p.end(), relay.begin(), relay.end());
  p.insert(p.end(), extra, 'a');
  return p;
}

// Turns the outcome into text so that one table can hold good and bad codes. An exception other
// than Error is not caught here and fails the test.
std::string pair_error_of(std::string_view text) {
  try {
    parse_pair_code(text);
    return "ok";
  } catch (const Error& e) {
    return e.short_form();
  }
}

TEST(PairCode, ChecksInOrder) {
  auto plain = code_of(payload(0));
  // 48 bytes are 384 bits, which take 77 base32 characters; with the 4 of the prefix that makes
  // 81.
  ASSERT_EQ(plain.size(), 81u);
  const std::string starts = "not a pairing code (it starts with pc1-)";
  const std::string length = "not a pairing code (wrong length)";
  std::string upper = plain.substr(4);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The full 48 bytes get this code past the length check, so only the key can be at fault.
  crypto::ByteVec bad_key(48, 0);
  bad_key[0] = 2;  // y = 2 decompresses to no point
  crypto::ByteVec short_payload = payload(0);
  short_payload.pop_back();  // 47 bytes: 76 characters
  auto longest = code_of(payload(200));  // 248 bytes: 401 characters
  ASSERT_EQ(longest.size(), 401u);
  // Message by message the table shows which check answers first. An extra "=" or a final "1"
  // gives a length that could be right, so the alphabet check refuses it, while 402 characters
  // fail on length although each one is valid. The 200 filler bytes fit the limit and fail only as
  // a relay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plain, "ok"},
      {" \t\r\n" + plain + "\n ", "ok"},
      {"pc1-" + upper, "ok"},
      {"PC1-" + upper, starts},
      {"", starts},
      {" \n ", starts},
      {"pc1", starts},
      {plain + "\v", "not a pairing code"},
      {plain + "\u00a0", "not a pairing code"},
      {plain.substr(0, 80), length},
      {code_of(short_payload), length},
      {plain + "=", "not a pairing code"},
      {plain.substr(0, 80) + "1", "not a pairing code"},
      {longest, "not a pairing code (relay)"},
      {longest + "a", length},
      {code_of(payload(201)), length},  // 249 bytes cannot fit in 401 characters
      {code_of(bad_key), "not a pairing code (bad key)"},
      {code_of(payload(0, "https://relay.example.com/")), "ok"},
      {code_of(payload(0, "https://relay.example.com:443/")), "not a pairing code (relay)"},
      {code_of(payload(0, "https://relay.example.com/\xff")), "not a pairing code (relay)"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pair_error_of(text), want) << text;
}

TEST(PairCode, FieldsOfAGoodCode) {
  auto p = payload(0, "https://relay.example.com/");
  auto code = parse_pair_code(code_of(p));
  EXPECT_TRUE(std::equal(code.central.bytes.begin(), code.central.bytes.end(), p.begin()));
  // The secret counts up from 0, so a reader starting one byte early would find 14 here, and one
  // starting late the "h" of the relay.
  EXPECT_EQ(code.secret[15], 15);
  EXPECT_EQ(code.relay, "https://relay.example.com/");
  // A payload that ends after the secret means no relay, not an empty one.
  EXPECT_EQ(parse_pair_code(code_of(payload(0))).relay, std::nullopt);
}

TEST(PairingKey, RefusedWhilePairedAndFreshOtherwise) {
  zn::test::TempDir dir;
  dir.write("agent.key", "old");
  // An empty central.json is enough to count as paired: the file's presence decides, not its
  // content.
  dir.write("central.json", "");
  try {
    prepare_pairing_key(dir.path);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "이 PC는 이미 중앙 컴퓨터와 연결돼 있어요. 다시 연결하려면 먼저 `agent forget`을 하세요.");
  }
  // The refusal must come before the key is touched, or a paired agent would lose its identity.
  EXPECT_EQ(zn::test::slurp(dir.path / "agent.key"), "old");
  fs::remove(dir.path / "central.json");
  // The folder "sub" does not exist yet; the call creates it along with the key.
  auto key = prepare_pairing_key(dir.path / "sub");
  EXPECT_EQ(load_key(dir.path / "sub").public_key(), key.public_key());
  // Without central.json a second call replaces the stored key instead of loading it.
  auto again = prepare_pairing_key(dir.path / "sub");
  EXPECT_NE(again.public_key(), key.public_key());
  EXPECT_EQ(fs::status(dir.path / "sub" / "agent.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace zn::dispatch::agent
