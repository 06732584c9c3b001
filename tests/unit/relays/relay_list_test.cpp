/*
 * Feeds signed and malformed documents to verify_relay_list and compares the exact wording of the
 * outcome. Documents are built from the inside out: entries() makes the relay array, claims() the
 * payload around it and served() signs that into the outer JSON. verify() then flattens the result
 * to one string, either "ok" with the relay urls or the error's message, so that a table can hold
 * both kinds. Since the first failing check decides the text, documents with two faults also pin
 * the order of the checks.
 */
#include "relays/relay_list.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "list_docs.hpp"

namespace zn::relays {
namespace {

using namespace testing;

// A fixed clock in seconds, passed in as an argument, so the limits on `iat` and `exp` can be
// tested to the second.
constexpr std::int64_t kNow = 1'800'000'000;
// Written with the final slash because text() returns it that way and the expected strings reuse
// this constant.
const std::string kRelay = "https://r1.example.com/";

// The test key is handed over directly, so these tests don't depend on trust_test_key() or the
// process's settings.
std::string verify(const std::string& doc, bool expiry = true, std::int64_t now = kNow) {
  try {
    auto list = verify_relay_list(doc, now, expiry, {zn::testing::shared_signer().trusted()});
    std::string out = "ok";
    for (const auto& r : list.relays) out += " " + r.text();
    return out;
  } catch (const Error& e) {
    // The whole explanation must sit in the message itself: an error with a cause attached fails
    // here even if its text is right.
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
}

std::string good(std::int64_t iat = kNow, std::int64_t exp = kNow + 3600) {
  return served(claims(iat, exp, entries({kRelay})));
}

TEST(RelayList, ChecksInOrderWithTheirTexts) {
  std::vector<std::string> sixteen, seventeen;
  // r0 to r15 go into the first list and r16 into the second, which then gets the sixteen put in
  // front of it. Its last entry becomes an http url, so the document breaks two rules, and the
  // expected text shows that the count is checked before the schemes.
  for (int i = 0; i < 17; ++i) (i < 16 ? sixteen : seventeen).push_back(fmt::format("https://r{}.example.com", i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  seventeen.back() = "http://plain.example.com";
  const std::string future = "the relay list is dated in the future (is this computer's clock right?)";
  struct Case {
    const char* what;
    std::string doc;
    bool expiry;
    std::string want;
  };
  // `good().substr(1)` drops the opening brace so another key can go in front. `{"signed":` is 10
  // characters, so `substr(10, size - 11)` is the quoted token alone, without the closing brace.
  // The time rows sit on both sides of each limit: an `iat` 86,400 seconds ahead passes and 86,401
  // doesn't; a list is still good at `exp` + 299 and expired at `exp` + 300. The row that is both
  // expired and for another audience must give the audience's text, so that check comes before
  // expiry.
  const std::vector<Case> cases = {
      {"valid", good(), true, "ok " + kRelay},
      {"extra key", R"({"x":1,)" + good().substr(1), true, "ok " + kRelay},
      {"array form", "[" + good().substr(10, good().size() - 11) + "]", true, "ok " + kRelay},
      {"whitespace around", " \n" + good() + "\r\n", true, "ok " + kRelay},
      {"empty", "", true, "the relay list isn't one: EOF while parsing a value"},
      {"signed twice", R"({"signed":"a",)" + good().substr(1), true, "the relay list isn't one: duplicate field `signed`"},
      {"text after", good() + "x", true, "the relay list isn't one: trailing characters"},
      {"not a jws", R"({"signed":"abc"})", true, "this relay list is damaged"},
      {"proof typ", R"({"signed":")" + zn::testing::shared_signer().sign("zephanor-network-proof", claims(kNow, kNow, "[]")) + "\"}",
       true, "not a zephanor-network relay list"},
      {"no exp", served(R"({"iss":")" + relay_list_issuer() + R"(","aud":"zephanor-network","iat":1,"relays":[]})"), true,
       "the relay list is damaged: missing field `exp`"},
      {"iat fraction", served(claims(0, 1, "[]").replace(claims(0, 1, "[]").find("\"iat\":0"), 7, "\"iat\":1.5")), true,
       "the relay list is damaged: invalid type"},
      {"entry array and extras",
       served(R"({"iss":")" + relay_list_issuer() + R"(","aud":"zephanor-network","iat":1,"exp":)" +
              std::to_string(kNow + 10) + R"(,"relays":[["https://a.example.com"],{"url":"https://b.example.com","w":2}],"x":0})"),
       true, "ok https://a.example.com/ https://b.example.com/"},
      {"wrong iss", served(claims(kNow, kNow + 10, entries({kRelay}), "https://x/network/relays")), true,
       "the relay list isn't zephanor-network's"},
      {"expired and wrong aud", served(claims(kNow, 1, entries({kRelay}), relay_list_issuer(), "x")), true,
       "the relay list isn't zephanor-network's"},
      {"iat one day ahead", good(kNow + 86'400), true, "ok " + kRelay},
      {"iat a second more", good(kNow + 86'401), true, future},
      {"now == exp + 300", good(kNow - 10, kNow - 300), true, "the relay list expired"},
      {"now == exp + 299", good(kNow - 10, kNow - 299), true, "ok " + kRelay},
      {"long expired, not checked", good(1, 2), false, "ok " + kRelay},
      {"no relays", served(claims(kNow, kNow + 10, "[]")), true, "the relay list has 0 relays (1 to 16 expected)"},
      {"16", served(claims(kNow, kNow + 10, entries(sixteen))), true, ""},
      {"17 with an http one", served(claims(kNow, kNow + 10, entries(seventeen))), true,
       "the relay list has 17 relays (1 to 16 expected)"},
      {"http", served(claims(kNow, kNow + 10, entries({"http://plain.example.com"}))), true,
       "not an https relay: http://plain.example.com/"},
      {"not a url", served(claims(kNow, kNow + 10, entries({"relay.example.com"}))), true,
       "not a relay url: relative URL without a base"},
      {"twice by case", served(claims(kNow, kNow + 10, entries({"https://R.example.com", "https://r.example.com/"}))), true,
       "https://r.example.com/ is in the relay list twice"},
  };
  for (const auto& c : cases) {
    std::string got = verify(c.doc, c.expiry);
    // An empty `want` asks only for success, for the row whose sixteen urls would make a long
    // string. The other rows match a part of the text, which leaves out details such as a parser's
    // position.
    if (c.want.empty())
      EXPECT_EQ(got.rfind("ok ", 0), 0u) << c.what << ": " << got;
    else
      EXPECT_NE(got.find(c.want), std::string::npos) << c.what << ": " << got;
  }
}

TEST(RelayList, SizeIsCheckedBeforeAnythingElse) {
  std::string doc = good();
  // Padded with spaces to exactly 65,536 bytes. Whitespace after the document is allowed, so size
  // alone decides between this one and the next, which is a single byte longer.
  std::string padded = doc + std::string(65'536 - doc.size(), ' ');
  EXPECT_EQ(verify(padded), "ok " + kRelay);
  EXPECT_EQ(verify(padded + " "), "the relay list is over 65536 bytes");
  // Not JSON at all, yet the answer is about size: the length is checked before parsing starts.
  EXPECT_EQ(verify(std::string(65'537, 'x')), "the relay list is over 65536 bytes");
}

TEST(RelayList, NestingDeeperThan127LevelsIsRefused) {
  // One outer bracket and 127 inner ones make 128 levels, the first depth that is refused.
  const std::string deep = "[" + std::string(127, '[') + std::string(127, ']') + "]";
  EXPECT_NE(verify(deep).find("recursion limit exceeded"), std::string::npos);
  std::string payload = claims(kNow, kNow + 10, entries({kRelay}));
  // Inserted before the payload's closing brace. The object counts as a level, so the 127 arrays
  // again reach 128. The outer document stays shallow, so this error comes from parsing the signed
  // payload, hence "damaged".
  payload.insert(payload.size() - 1, R"(,"x":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_NE(verify(served(payload)).find("the relay list is damaged: recursion limit exceeded"), std::string::npos);
}

}  // namespace
}  // namespace zn::relays
