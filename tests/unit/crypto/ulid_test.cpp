#include "crypto/ulid.hpp"

#include <gtest/gtest.h>

namespace zn::crypto {
namespace {

TEST(Ulid, TextRoundTripAndTimestamp) {
  auto u = Ulid::generate(1469918176385);
  std::string t = u.text();
  ASSERT_EQ(t.size(), 26u);
  EXPECT_EQ(t.substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(u.timestamp_ms(), 1469918176385u);
  auto back = Ulid::parse(t);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
  EXPECT_NE(Ulid::generate(1).text(), Ulid::generate(1).text());

  std::array<uint8_t, 16> max;
  max.fill(0xff);
  EXPECT_EQ(Ulid::from_bytes(max).text(), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  EXPECT_EQ(Ulid::from_bytes({}).text(), "00000000000000000000000000");
  EXPECT_EQ(Ulid::generate(0xFFFFFFFFFFFFull).timestamp_ms(), 0xFFFFFFFFFFFFull);

  auto fresh = new_ulid();
  EXPECT_TRUE(Ulid::parse(fresh)) << fresh;
}

TEST(Ulid, RefusesNonCanonicalText) {
  for (std::string bad : {
           "01arz3ndektsv4rrffq69g5fav",   // lower case
           "01ARZ3NDEKTSV4RRFFQ69G5FA",    // 25 characters
           "01ARZ3NDEKTSV4RRFFQ69G5FAVV",  // 27
           "01ARZ3NDEKTSV4RRFFQ69G5FAI",   // I is not in the alphabet
           "01ARZ3NDEKTSV4RRFFQ69G5FAL",   // nor L
           "01ARZ3NDEKTSV4RRFFQ69G5FAO",   // nor O
           "01ARZ3NDEKTSV4RRFFQ69G5FAU",   // nor U
           "81ARZ3NDEKTSV4RRFFQ69G5FAV",   // beyond 128 bits
           "../ARZ3NDEKTSV4RRFFQ69G5FAV",
           "",
       })
    EXPECT_EQ(Ulid::parse(bad), std::nullopt) << bad;
  EXPECT_TRUE(Ulid::parse("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
}

// Ids made one after another sort in that order, whatever the clock says: in the same millisecond, a
// millisecond the clock went back to, and across a carry out of the random part.
TEST(Ulid, AnIdMadeAfterAnotherSortsAfterIt) {
  std::array<uint8_t, 16> carry{};
  for (int i = 0; i < 6; ++i) carry[static_cast<std::size_t>(i)] = 0x11;
  for (std::size_t i = 6; i < 16; ++i) carry[i] = 0xff;
  struct Case {
    const char* what;
    Ulid prev;
    uint64_t ms;
  } cases[] = {
      {"the same millisecond", Ulid::generate(1'000), 1'000},
      {"a millisecond before", Ulid::generate(1'000), 999},
      {"the clock at zero", Ulid::generate(5'000), 0},
      {"a carry into the time", Ulid::from_bytes(carry), 0x111111111111},
  };
  for (const auto& c : cases) {
    Ulid prev = c.prev;
    for (int i = 0; i < 100; ++i) {
      const Ulid next = Ulid::generate_after(prev, c.ms);
      ASSERT_GT(next, prev) << c.what;
      ASSERT_GT(next.text(), prev.text()) << c.what;
      prev = next;
    }
  }
  // A later millisecond gets a fresh id of its own time.
  EXPECT_EQ(Ulid::generate_after(Ulid::generate(1'000), 2'000).timestamp_ms(), 2'000u);
}

}  // namespace
}  // namespace zn::crypto
