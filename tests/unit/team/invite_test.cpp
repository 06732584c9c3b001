/*
 * Checks the two ways to invite a machine: a link that carries the team's contents, and a code of
 * four words. The link tests send a sample through encode_team_link and parse_link, then build
 * payloads by hand to reach forms the writer does not produce and damage the reader must refuse.
 * The code tests pin the word list, how typed text becomes one canonical code, and what is derived
 * from that code. They end with the install commands that carry a code.
 */
#include "team/invite.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"
#include "fixture.hpp"
#include "services/services.hpp"

namespace zn::team {
namespace {

using namespace testing;

const std::string kDomain(services::kPublicRelayDomain);

// Every field here survives a round trip unchanged: the home relay is already in the form a link
// reads back as, and there are two direct addresses, as many as a writer puts.
TeamLinkContents sample() {
  TeamLinkContents c;
  c.team_id = std::string(kTeamId);
  c.secret = "ffeeddccbbaa99887766554433221100";
  c.name = "crew \xc3\xa9";
  c.team_relay = "https://relay.example.com/x";
  c.home_relay = "https://use1-1" + kDomain + "./";
  c.direct = {{asio::ip::make_address("192.0.2.7"), 4433}, {asio::ip::make_address("2001:db8::1"), 1}};
  c.endpoints = {machine_key(1).public_key(), machine_key(2).public_key()};
  return c;
}

// Also holds each parse failure to a bare message without causes. An exception of another type
// passes through and fails the test.
std::string error_of(std::string_view text) {
  try {
    team::parse_link(text);
  } catch (const Error& e) {
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
  return "no error";
}

const std::string kDamaged = "this invite is damaged (was it cut off?)";

// Skips encode_team_link, so a test can put any bytes behind the prefix, malformed ones too.
std::string link_of(const std::string& payload) { return "tl1-" + crypto::base64url(crypto::bytes_of(payload)); }

// id, secret, empty name and relays, then `addresses` as given.
std::string head(std::string_view addresses) {
  std::string p(32, '\x11');
  // The explicit length keeps the zero bytes; built from the bare literal, the string would be
  // empty. Each zero is the length of an empty field.
  p += std::string("\0\0\0", 3);
  p += addresses;
  return p;
}

std::string key_bytes(const crypto::SigningKey& k) {
  return std::string(reinterpret_cast<const char*>(k.public_key().data()), 32);
}

TEST(TeamLink, RoundTripsAndReadsWhereverItIsEmbedded) {
  const auto c = sample();
  const std::string link = encode_team_link(c);
  EXPECT_EQ(link.rfind("tl1-", 0), 0u);
  EXPECT_EQ(link.find('='), std::string::npos);
  EXPECT_EQ(team::parse_link(link), c);
  EXPECT_EQ(team::parse_link(" \n" + link + "\r\n\t"), c);
  EXPECT_EQ(team::parse_link("https://zephanor.net/join/#" + link), c);
  // The link starts after the last '#', not the first.
  EXPECT_EQ(team::parse_link("a#b#" + link), c);
  // substr(4) drops "tl1-", so the same payload is read behind a second accepted prefix.
  EXPECT_EQ(team::parse_link("vantor1" + link.substr(4)), c);
  // White space is dropped around a link but not inside it.
  EXPECT_EQ(error_of(link.substr(0, 20) + "\n" + link.substr(20)), kDamaged);
  EXPECT_EQ(error_of("hello"), "not a zephanor-network invite");
  EXPECT_EQ(error_of("#"), "not a zephanor-network invite");
  EXPECT_EQ(error_of("tl1-abc="), kDamaged);
  // 30 characters less the prefix leave 26 of base64url, 19 whole bytes, which end inside the 32
  // of id and secret.
  EXPECT_EQ(error_of(link.substr(0, 30)), kDamaged);
}

TEST(TeamLink, NamesAndRelaysAreCutAndShortened) {
  auto written = [](TeamLinkContents c) { return team::parse_link(encode_team_link(c)); };
  auto c = sample();
  c.name = std::string(70, 'n');
  EXPECT_EQ(written(c).name, std::string(60, 'n'));
  std::string wide;
  // Sixty characters of four bytes make 240 bytes and all stay: the name's limit of 60 counts
  // characters, not bytes.
  for (int i = 0; i < 60; ++i) wide += "\xf0\x9f\x98\x80";
  c.name = wide;
  EXPECT_EQ(written(c).name, wide);

  // 8 + 292 makes 300 bytes, cut to 250.
  c.team_relay = "https://" + std::string(292, 'r');
  EXPECT_EQ(written(c).team_relay, c.team_relay->substr(0, 250));
  // The text before é is 8 + 241 = 249 bytes, so a cut at 250 would split é; it is dropped whole
  // and 249 bytes remain.
  c.team_relay = "https://" + std::string(241, 'r') + "\xc3\xa9xx";  // é would end at byte 251
  EXPECT_EQ(written(c).team_relay, "https://" + std::string(241, 'r'));

  const std::string canonical = "https://abc" + kDomain + "./";
  for (const std::string& url : {"https://abc" + kDomain, "https://abc" + kDomain + ".", "https://abc" + kDomain + "/",
                                 "https://abc" + kDomain + "//", "https://abc" + kDomain + ".//"}) {
    c.team_relay = url;
    const std::string link = encode_team_link(c);
    auto back = team::parse_link(link);
    EXPECT_EQ(back.team_relay, canonical) << url;
    // Short form: the link is shorter than with the URL written out.
    c.team_relay = std::string(url.size(), 'x');
    // The filler is as long as the URL but has no relay domain, so it is written in full.
    EXPECT_LT(link.size(), encode_team_link(c).size()) << url;
  }
  // None of these fits the short form. Had one been shortened, it would read back with "./" at its
  // end and the comparison would fail.
  for (const std::string& url : {"https://" + std::string(32, 'a') + kDomain, "https://a.b" + kDomain,
                                 "https://a_b" + kDomain, "https://" + kDomain.substr(1), "https://" + kDomain,
                                 "HTTPS://abc" + kDomain, "http://abc" + kDomain}) {
    c.team_relay = url;
    EXPECT_EQ(written(c).team_relay, url) << url;
  }
  c.team_relay.reset();
  c.home_relay.reset();
  EXPECT_EQ(written(c).team_relay, std::nullopt);
  EXPECT_EQ(written(c).home_relay, std::nullopt);
}

TEST(TeamLink, AddressesAndEndpointIds) {
  auto c = sample();
  // A third address, which the writer leaves out while keeping the first two in order.
  c.direct.push_back({asio::ip::make_address("198.51.100.1"), 9});
  auto back = team::parse_link(encode_team_link(c));
  EXPECT_EQ(back.direct.size(), 2u);
  EXPECT_EQ(back.direct[1], c.direct[1]);

  const std::string v4 = std::string("\x04\xc0\x00\x02\x01\x01\xbb", 7);
  const std::string e = key_bytes(machine_key(3));
  // Three addresses, more than a writer puts, all read.
  auto three = team::parse_link(link_of(head("\x03" + v4 + v4 + v4) + e));
  EXPECT_EQ(three.direct.size(), 3u);
  EXPECT_EQ(three.direct[0].port(), 443);
  EXPECT_EQ(three.endpoints, std::vector<EndpointId>{machine_key(3).public_key()});
  // A name field in the short relay form reads as a relay URL.
  std::string p(32, '\x11');
  // 0xff marks the short form, 3 is the length of "abc", and the zeros are two empty relays and
  // the address count. The literal is split because "\x03abc" would read as one hex escape.
  p += std::string("\xff\x03" "abc" "\0\0\0", 8) + e;
  EXPECT_EQ(team::parse_link(link_of(p)).name, "https://abc" + kDomain + "./");

  EndpointId not_point{};
  // Tries first bytes from 2 up, the rest zero, until the key is no curve point.
  for (int i = 2; i < 256; ++i) {
    not_point[0] = static_cast<std::uint8_t>(i);
    if (!crypto::is_curve_point(not_point)) break;
  }
  // After the addresses must come one or more whole 32-byte keys, each a curve point, so none, 31
  // and 33 bytes all fail. The other payloads have an unknown address tag or end before a field
  // they announce.
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"no endpoint", head(std::string("\0", 1))},
      {"31 bytes", head(std::string("\0", 1)) + e.substr(0, 31)},
      {"33 bytes", head(std::string("\0", 1)) + e + "x"},
      {"not a point", head(std::string("\0", 1)) + std::string(reinterpret_cast<const char*>(not_point.data()), 32)},
      {"tag 5", head("\x01\x05" + v4.substr(1)) + e},
      {"address cut", head("\x01" + v4.substr(0, 4))},
      {"no count", std::string(32, '\x11') + std::string("\0\0\0", 3)},
      {"short", std::string(20, '\x11')},
      {"field past end", std::string(32, '\x11') + "\x09" "abc"},
  };
  for (const auto& [what, payload] : bad) EXPECT_EQ(error_of(link_of(payload)), kDamaged) << what;
}

TEST(FourWordCodes, WordList) {
  // The letters come to 82*3 + 432*4 + 781*5 = 5879, and one separator for each of the 1295 words
  // makes 7174.
  EXPECT_EQ(team::kWordListText.size(), 7174u);
  auto words = team::word_list();
  ASSERT_EQ(words.size(), 1295u);
  EXPECT_TRUE(std::is_sorted(words.begin(), words.end()));
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), 1295u);
  std::map<std::size_t, int> by_length;
  for (const auto& w : words) {
    ++by_length[w.size()];
    EXPECT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) << w;
  }
  EXPECT_EQ(by_length, (std::map<std::size_t, int>{{3, 82}, {4, 432}, {5, 781}}));
  EXPECT_EQ(words.front(), "acid");
  EXPECT_EQ(words.back(), "zoom");
  EXPECT_EQ(team::kCodeSecretContext.size(), 25u);
  EXPECT_EQ(team::kCodeEndpointContext.size(), 27u);
}

TEST(FourWordCodes, TypedCodes) {
  const std::optional<std::string> code = "acid-zoom-relay-yoga";
  // Case is ignored and any run of other characters, digits included, separates words. Exactly
  // four listed words are needed, though one may repeat; "zzzz" sorts after "zoom", the last word,
  // so it is not listed.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"acid-zoom-relay-yoga", code},
      {"ACID ZOOM Relay yoga", code},
      {"acid,zoom,\nrelay 7yoga.", code},
      {"  acid1zoom2relay3yoga  ", code},
      {"acid zoom relay", std::nullopt},
      {"acid zoom relay yoga acid", std::nullopt},
      {"acid zoom relay zzzz", std::nullopt},
      {"", std::nullopt},
      {"acid zo\xc3\xa9om relay yoga", std::nullopt},
      {"yoga yoga yoga yoga", "yoga-yoga-yoga-yoga"},
      {encode_team_link(sample()), std::nullopt},
  };
  for (const auto& [typed, want] : cases) EXPECT_EQ(team::parse_code(typed), want) << typed;
}

TEST(FourWordCodes, DerivationsDependOnlyOnTheCanonicalCode) {
  const std::string code = *team::parse_code("Acid Zoom Relay Yoga");
  const auto key = team::code_endpoint_key(code);
  EXPECT_EQ(key.public_key(), team::code_endpoint_key("acid-zoom-relay-yoga").public_key());
  const std::string secret = team::code_secret(code);
  EXPECT_EQ(secret.size(), 32u);
  // Pins the context string and the cut to the first 16 bytes, written as 32 hex digits. With
  // either changed, the same words would give a different secret.
  EXPECT_EQ(secret, crypto::hex(std::span<const std::uint8_t>(
                        crypto::blake3_derive_key("zephanor 2026 code secret", crypto::bytes_of(code)).data(), 16)));
  EXPECT_NE(secret, team::code_secret("acid-zoom-relay-yogi"));
  EXPECT_NE(key.public_key(), team::code_endpoint_key("acid-zoom-relay-zone").public_key());
}

TEST(FourWordCodes, InstallLinesCarryTheCodeAfterTheReleaseScript) {
  const auto lines = team::install_commands("acid-tiger-lake-zone");
  // The script arrives on standard input, so "-s --" makes sh pass the code on as the script's
  // argument.
  EXPECT_EQ(lines.shell,
            "curl -fsSL https://zephanor.net/network/releases/latest/download/install.sh | sh -s -- acid-tiger-lake-zone");
  // A script block can be called with arguments, which is how the code reaches the downloaded
  // text.
  EXPECT_EQ(lines.powershell,
            "powershell -c \"& ([scriptblock]::Create((irm "
            "https://zephanor.net/network/releases/latest/download/install.ps1))) acid-tiger-lake-zone\"");
}

}  // namespace
}  // namespace zn::team
