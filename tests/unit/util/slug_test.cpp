/*
 * Pins down how free text becomes a short lower-case ASCII slug, and what is built on it: joining
 * two parts within the same 40-byte limit, and naming the machine. Slugs rest on the
 * transliteration table, so some tests query that table directly and so explain results the others
 * expect. Most cases sit in small tables, with the input printed on failure. The machine-name
 * tests depend on process-wide environment variables, which their fixture clears before a test and
 * puts back after it.
 */
#include "util/slug.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "translit/translit.hpp"

namespace zn::util {
namespace {

struct Case {
  std::string in;
  std::string want;
};

// A run of characters that are neither letters nor digits becomes one dash, and none is left at
// either end. Input with nothing usable gives an empty slug, so callers must expect one.
TEST(Slug, Examples) {
  const std::vector<Case> cases = {
      {"My Project", "my-project"},
      {"Caf\u00e9 Z\u00fcrich", "cafe-zurich"},
      {"Stra\u00dfe 12", "strasse-12"},
      {"--Hello,  World!--", "hello-world"},
      {"Ab-Cd_Ef.Gh", "ab-cd-ef-gh"},
      {"\u4e2d\u6587", "zhong-wen"},
      {"   ", ""},
      {"", ""},
      {"!?.,;-_", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
}

TEST(Slug, TransliterationAndEmoji) {
  const std::vector<Case> cases = {
      {"\u0416\u0443\u043a", "zhuk"},                      // Cyrillic
      {"\ufb01le", "file"},                                // ligature spelled out
      {"\U0001F600", "grinning"},                           // emoji by name
      {"party \U0001F389 time", "party-tada-time"},
      {"\u263a\ufe0f smile", "relaxed-smile"},              // emoji with a variation selector
      {"\u00a9 2024", "c-2024"},                            // the table's own spelling wins over the emoji name
      {"\u0391\u03b8\u03ae\u03bd\u03b1", "athena"},       // Greek
      {"\uc11c\uc6b8", "seoul"},                            // Hangul
      {"\u2160\u2161", "iii"},                              // Roman numerals: I, II
      {"a\u0301b", "ab"},                                   // a combining mark contributes nothing
      {"a\u200db", "ab"},                                   // so does a zero-width joiner
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
}

TEST(Slug, ControlsAndCodePointsPastTheTableAreBlanks) {
  const std::vector<Case> cases = {
      {"a\tb", "a-b"},
      {"a\x01" "b", "a-b"},
      {"a\x7f" "b", "a-b"},
      {"a\u0085b", "a-b"},
      {"a\u009fb", "a-b"},
      {"a\U000E0041b", "a-b"},    // a tag character, beyond U+222DD
      {"a\U00030000b", "a-b"},
      {"\U000222DD", ""},          // the table's last code point: empty in the data, so nothing
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << testing::PrintToString(c.in);
  EXPECT_EQ(translit::transliterate(0x222DE), " ");
  EXPECT_EQ(translit::transliterate(U'A'), "A");
  EXPECT_EQ(translit::transliterate(U'~'), "~");
  // The trailing blank is what parts Chinese words in a slug: two such spellings in a row give
  // "zhong-wen", and the blank after the last one is trimmed.
  EXPECT_EQ(translit::transliterate(0x4E2D), "Zhong ");
}

TEST(Slug, PrintableAsciiMapsToItself) {
  for (char32_t c = 0x20; c < 0x7F; ++c) {
    EXPECT_EQ(translit::transliterate(c), std::string(1, static_cast<char>(c))) << static_cast<unsigned>(c);
  }
}

TEST(Slug, TableGivesOnlyAscii) {
  for (char32_t c = 0; c <= 0x222DD; ++c) {
    for (const char ch : translit::transliterate(c)) {
      // The cast matters where char is signed: a byte of 0x80 or more would be negative there and
      // pass the comparison.
      ASSERT_LT(static_cast<unsigned char>(ch), 0x80) << std::hex << static_cast<unsigned>(c);
    }
  }
}

TEST(Slug, LengthLimit) {
  const std::string fifty(50, 'x');
  EXPECT_EQ(slug(fifty), std::string(40, 'x'));
  // The 40th byte would be a "-": it is dropped, leaving 39.
  EXPECT_EQ(slug(std::string(39, 'a') + " bcd"), std::string(39, 'a'));
  // A multi-letter spelling is cut in the middle when it crosses the limit.
  EXPECT_EQ(slug(std::string(39, 'a') + "\u00df"), std::string(39, 'a') + "s");
  // Long non-ASCII input stays within 40 bytes.
  std::string han;
  // Thirty five-letter spellings with dashes between them would take 179 bytes. The limit falls
  // inside the seventh word: six times "zhong-" is 36 bytes, and "zhon" fills the other four.
  for (int i = 0; i < 30; ++i) han += "\u4e2d";
  const std::string s = slug(han);
  EXPECT_LE(s.size(), 40u);
  EXPECT_EQ(s.rfind("zhong-zhong", 0), 0u);
  EXPECT_NE(s.back(), '-');
}

TEST(Slug, NeverBreaksItsShape) {
  // Whatever the input, the result is a slug: a-z, 0-9, single inner dashes, at most 40 bytes.
  const std::vector<std::string> inputs = {
      "\xff\xfe\xfd", "a\xc3", "-\u00a0-\u3000-", "\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600",
      std::string(100, '-'), "A--B__C..D", "\u0130stanbul", "x\0y"};
  for (const auto& in : inputs) {
    const std::string s = slug(in);
    EXPECT_LE(s.size(), 40u);
    EXPECT_EQ(s.find("--"), std::string::npos) << s;
    if (!s.empty()) {
      EXPECT_NE(s.front(), '-');
      EXPECT_NE(s.back(), '-');
    }
    for (char c : s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') << s;
  }
  EXPECT_EQ(slug("\u0130stanbul"), "istanbul");
}

// The second part has priority: the first gets only what remains of the 40 bytes after the second
// and a dash. With "claude" that is 40 - 6 - 1 = 33 bytes, exactly
// "my-very-long-repository-name-that". Room for the dash is set aside even when the second part is
// empty, hence 39 of the fifty a's.
TEST(SlugJoin, Examples) {
  struct JoinCase {
    std::string a, b, want;
  };
  const std::vector<JoinCase> cases = {
      {"my very long repository name that goes on and on", "claude", "my-very-long-repository-name-that-claude"},
      {"app", "claude", "app-claude"},
      {"", "claude", "claude"},
      {"!!!", "claude", "claude"},
      {"app", "", "app"},
      {std::string(50, 'a'), "", std::string(39, 'a')},
      {"app", std::string(45, 'b'), std::string(40, 'b')},
      {"app", std::string(39, 'b'), std::string(39, 'b')},     // no room left for a and a dash
      {"ab cd", std::string(36, 'b'), "ab-" + std::string(36, 'b')},    // room 3: "ab-" loses its dash
      {"ab cd", std::string(35, 'b'), "ab-c-" + std::string(35, 'b')},  // room 4: "ab-c"
  };
  for (const auto& c : cases) {
    const std::string got = slug_join(c.a, c.b);
    EXPECT_LE(got.size(), 40u);
    EXPECT_EQ(got, c.want) << c.a << " + " << c.b;
  }
}

class MachineName : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"ZEPHANOR_NETWORK_MACHINE", "VANTOR_MACHINE"}) {
      if (const char* v = std::getenv(name)) saved_.emplace_back(name, v);
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    ::unsetenv("ZEPHANOR_NETWORK_MACHINE");
    ::unsetenv("VANTOR_MACHINE");
    // A variable that was unset before the test has no entry here, so the two calls above are what
    // return it to that state.
    for (const auto& [k, v] : saved_) ::setenv(k.c_str(), v.c_str(), 1);
  }
  // The expected fallback: the host name up to its first dot, slugged, or "machine" when nothing
  // is left. The zeroed buffer is one byte longer than the size passed, so the string stays
  // terminated even when a long name is cut.
  static std::string host_slug() {
    char host[257] = {};
    ::gethostname(host, 256);
    std::string h(host);
    const std::string s = slug(h.substr(0, h.find('.')));
    return s.empty() ? "machine" : s;
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(MachineName, SettingWinsWhenItsSlugIsNotEmpty) {
  ::setenv("ZEPHANOR_NETWORK_MACHINE", "Ann's MacBook Pro", 1);
  EXPECT_EQ(machine_name(), "ann-s-macbook-pro");
  ::unsetenv("ZEPHANOR_NETWORK_MACHINE");
  ::setenv("VANTOR_MACHINE", "Old Name", 1);
  // This call must see the changed environment: a name cached by the first call would fail here.
  EXPECT_EQ(machine_name(), "old-name");
}

TEST_F(MachineName, EmptySlugFallsBackToTheHostName) {
  ::setenv("ZEPHANOR_NETWORK_MACHINE", "!!!", 1);
  const std::string name = machine_name();
  EXPECT_EQ(name, host_slug());
  EXPECT_FALSE(name.empty());
  ::unsetenv("ZEPHANOR_NETWORK_MACHINE");
  EXPECT_EQ(machine_name(), host_slug());
}

}  // namespace
}  // namespace zn::util
