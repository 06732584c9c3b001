#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zn::text {
namespace {

struct Utf8Case {
  std::string bytes;
  bool valid;
  std::string repaired;  // to_valid_utf8's result
};

TEST(Utf8, ValidationAndRepair) {
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<Utf8Case> cases = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80", true, "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},         // U+10FFFF
      {"a\xC0\x80z", false, "a" + R + R + "z"},                 // overlong NUL
      {"\xED\xA0\x80", false, R + R + R},                       // a surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},               // past U+10FFFF
      {"x\xF0\x9F\x98", false, "x" + R},                        // cut short: one replacement
      {"\xF0\x9F\x98y", false, R + "y"},
      {"\x80\xBF", false, R + R},                               // stray continuation bytes
      {"\xFF", false, R},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes)));
  }
}

TEST(Utf8, EncodeDecodeRoundTrip) {
  for (char32_t c : {U'\0', U'A', U'\x7F', U'\x80', U'\u07FF', U'\u0800', U'\uFFFD', U'\U00010000', U'\U0010FFFF'}) {
    std::string s;
    append_utf8(s, c);
    std::size_t pos = 0;
    bool ok = false;
    EXPECT_EQ(next_scalar(s, pos, ok), c);
    EXPECT_TRUE(ok);
    EXPECT_EQ(pos, s.size());
  }
}

TEST(WhiteSpace, FollowsTheUnicodeProperty) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u2003', U'\u2028', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark look blank but are not White_Space.
  for (char32_t c : {U'a', U'\0', U'\x1F', U'\u200B', U'\uFEFF', U'-'}) {
    EXPECT_FALSE(is_white_space(c)) << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimSplitBlank) {
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00A0"), "a b");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("\u2003\n"));
  EXPECT_FALSE(is_blank(" . "));
  EXPECT_EQ(split_white_space("  a\tb\u00A0\u00A0c  "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(split_white_space(" \t ").empty());
}

// The columns a prompt's line takes: colours take none, wide characters two, combining marks none.
TEST(DisplayWidth, CountsTerminalColumns) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"https://zephanor.net/join/#tl1-abc", 34},
      {"\x1b[36m\xe2\x97\x86\x1b[0m  Paste", 8},   // ◆ in colour, two spaces, five letters
      {"\xed\x8c\x8c\xea\xb2\xac", 4},                // 파견: two wide syllables
      {"e\xcc\x81", 1},                              // e and a combining acute
      {"\x1b[2m", 0},                                 // an escape alone
  };
  for (const auto& [text, width] : cases) EXPECT_EQ(display_width(text), width) << text;
}

TEST(Scalars, CountAndTake) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80z";  // a é 中 😀 z
  EXPECT_EQ(scalar_count(s), 5u);
  EXPECT_EQ(take_scalars(s, 0), "");
  EXPECT_EQ(take_scalars(s, 3), "a\xC3\xA9\xE4\xB8\xAD");
  EXPECT_EQ(take_scalars(s, 4), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(take_scalars(s, 99), s);
}

TEST(Lower, FullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC xyz 123", "abc xyz 123"},
      {"\xC3\x84PFEL", "\xC3\xA4pfel"},                               // ÄPFEL
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ: final sigma
      {"\xC4\xB0", "i\xCC\x87"},                                        // İ grows to i + combining dot
      {"\xD0\x96", "\xD0\xB6"},                                         // Ж
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower(in), want) << in;
  // Long input that grows: every İ becomes three bytes.
  std::string many;
  for (int i = 0; i < 1000; ++i) many += "\xC4\xB0";
  EXPECT_EQ(to_lower(many).size(), 3000u);
  EXPECT_EQ(ascii_lower("\xC3\x84" "Bc"), "\xC3\x84" "bc");
}

}  // namespace
}  // namespace zn::text
