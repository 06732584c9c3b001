/*
 * Checks how keys and string values are written as TOML: bare where a key allows it, otherwise in
 * the quoting style that needs the fewest escapes. Keys and values share the quoted forms, and a
 * dotted path applies the key rule to each part.
 */
#include "tomledit/quote.hpp"

#include <gtest/gtest.h>

namespace zn::tomledit {
namespace {

struct QuoteCase {
  std::string in, key, value;
};

TEST(Quote, KeysAndStringsTakeThePlainestForm) {
  const QuoteCase cases[] = {
      {"ann", "ann", "\"ann\""},
      {"a_b-9", "a_b-9", "\"a_b-9\""},
      {"", "\"\"", "\"\""},
      {"/Users/ann/work", "\"/Users/ann/work\"", "\"/Users/ann/work\""},
      {"~/work", "\"~/work\"", "\"~/work\""},
      {"C:\\x", "'C:\\x'", "'C:\\x'"},
      {"say \"hi\"", "'say \"hi\"'", "'say \"hi\"'"},
      {"it's", "\"it's\"", "\"it's\""},
      {"it's \\", "\"it's \\\\\"", "\"it's \\\\\""},
      {"a\tb\\", "'a\tb\\'", "'a\tb\\'"},
      {"line\nbreak", "\"line\\nbreak\"", "\"line\\nbreak\""},
      {std::string("nul\x01" "x\x7f", 6), "\"nul\\u0001x\\u007F\"", "\"nul\\u0001x\\u007F\""},
      {"\b\f\r", "\"\\b\\f\\r\"", "\"\\b\\f\\r\""},
      {"é", "\"é\"", "\"é\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_key(c.in), c.key) << c.in;
    EXPECT_EQ(quote_string(c.in), c.value) << c.in;
  }
  // Only the part with a space is quoted; the dots between parts stay outside the quotes.
  EXPECT_EQ(dotted({"a", "b c", "d"}), "a.\"b c\".d");
}

}  // namespace
}  // namespace zn::tomledit
