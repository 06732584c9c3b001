#include "dispatch/wire/text.hpp"

#include <gtest/gtest.h>

#include "crypto/blake3.hpp"

namespace zn::dispatch::wire {
namespace {

TEST(Fingerprint, FourGroupsOfTheDomainSeparatedDigest) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
  std::string fp = fingerprint(key);
  ASSERT_EQ(fp.size(), 19u);
  EXPECT_EQ(fp, fingerprint(key));
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i == 4 || i == 9 || i == 14)
      EXPECT_EQ(fp[i], '-');
    else
      EXPECT_TRUE((fp[i] >= '0' && fp[i] <= '9') || (fp[i] >= 'A' && fp[i] <= 'F')) << fp;
  }
  // The digest covers the domain text and then the key.
  std::string input(kFingerprintDomain);
  input.append(reinterpret_cast<const char*>(key.data()), key.size());
  auto d = crypto::blake3(crypto::bytes_of(input));
  char want[20];
  std::snprintf(want, sizeof want, "%02X%02X-%02X%02X-%02X%02X-%02X%02X", d[0], d[1], d[2], d[3], d[4], d[5], d[6],
                d[7]);
  EXPECT_EQ(fp, want);
  key[31] ^= 1;
  EXPECT_NE(fingerprint(key), fp);
}

TEST(CleanLabel, Table) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"  Front desk  ", "Front desk"},
      {"   \u202E ", "D"},                         // only blanks and a direction override
      {"a\u200Bb\u0007c\u0085d\uFEFF", "abcd"},   // zero-width, control, C1 and BOM dropped
      {"\u00A0\u3000name\u2003", "name"},          // Unicode white space at the ends
      {"", "D"},
      {"\t\n", "D"},
      {"맥북", "맥북"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.in, "D"), c.want) << c.in;
  EXPECT_EQ(clean_label(std::string(100, 'x'), "D"), std::string(64, 'x'));
  // 64 characters, not bytes; and the cut end is trimmed again.
  std::string korean;
  for (int i = 0; i < 70; ++i) korean += "가";
  EXPECT_EQ(clean_label(korean, "D").size(), 64u * 3);
  EXPECT_EQ(clean_label(std::string(63, 'x') + " y", "D"), std::string(63, 'x'));
}

TEST(TruncateText, Table) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 2, "ab\u2026"},
      {"abc", 3, "abc"},
      {"a\nb", 10, "a b"},
      {"  x\u202Ey  ", 10, "x y"},
      {"a\uFEFFb", 10, "a\uFEFFb"},   // the BOM stays here
      {"ab가", 3, "ab\u2026"},          // byte 3 falls inside a three-byte character
      {"ab가", 4, "ab\u2026"},
      {"ab가", 5, "ab가"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_text(c.in, c.limit), c.want) << c.in << " " << c.limit;
}

TEST(KeepValidNames, FiltersAndLimits) {
  std::vector<std::string> in = {"-lead", "has space", "", std::string(65, 'a'), "ok.name_1-x", "b", "c"};
  EXPECT_EQ(keep_valid_names(in, 64), (std::vector<std::string>{"ok.name_1-x", "b", "c"}));
  EXPECT_EQ(keep_valid_names(in, 2), (std::vector<std::string>{"ok.name_1-x", "b"}));
  EXPECT_EQ(keep_valid_names({std::string(64, 'z')}, 1).size(), 1u);
}

TEST(ParseRelayUrl, AcceptsOnlyCanonicalHttpsUrls) {
  const char* good[] = {
      "https://relay.example.com/",
      "https://relay.example.com./",
      "https://relay.example.com:8443/",
      "https://127.0.0.1/",
      "https://127.0.0.1:3340/",
      "https://[::1]:3340/",
      "https://[2001:db8::1]/",
      "https://a_b.example/",
      "https://relay:0/",
  };
  for (auto* t : good) EXPECT_EQ(parse_relay_url(t), std::optional<std::string>(t)) << t;
  const char* bad[] = {
      "https://relay.example.com",          // no trailing "/"
      "https://relay.example.com/?q=1",     // query
      "https://relay.example.com/#f",       // fragment
      "https://relay.example.com/x",        // another path
      "https://user@relay.example.com/",    // user name
      "https://u:p@relay.example.com/",     // user and password
      "https://Relay.example.com/",         // upper-case host
      "HTTPS://relay.example.com/",         // upper-case scheme
      "https://relay.example.com:443/",     // default port written out
      "https://relay.example.com:/",        // empty port
      "https://relay.example.com:080/",     // zero-padded port
      "https://relay.example.com:65536/",   // port out of range
      "http://relay.example.com/",          // plain http
      "https://127.1/",                     // short IPv4
      "https://127.000.0.1/",               // zero-padded IPv4
      "https://1.2.3.4./",                  // IPv4 with a trailing dot
      "https://0x7f.0.0.1/",                // hex IPv4
      "https://example.123/",               // ends in a number, not an address
      "https://[0:0:0:0:0:0:0:1]/",         // uncompressed IPv6
      "https://[::FFFF]/",                  // upper-case IPv6
      "https://[::ffff:1.2.3.4]/",          // dotted tail written as hex by the parser
      "https://xn--bcher-kva.example/",     // IDN
      "https://bücher.example/",            // IDN
      "https://re%6Cay.example/",           // percent-encoded host
      "https:///",                          // empty host
      "https://relay example/",
      "",
  };
  for (auto* t : bad) EXPECT_EQ(parse_relay_url(t), std::nullopt) << t;
}

}  // namespace
}  // namespace zn::dispatch::wire
