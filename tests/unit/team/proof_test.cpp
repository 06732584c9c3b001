/*
 * Signs made-up claims with the shared test key, runs check_signin_proof on them and compares the
 * outcome as one string. Claims starts out valid and a test changes what it wants broken; json()
 * makes the payload, token() signs it, and check() turns the returned name or the error message
 * into text. The current time is a fixed number passed in, so time limits can be tested to the
 * second.
 */
#include "team/proof.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "jws_signer.hpp"

namespace zn::team {
namespace {

using namespace testing;
using zn::testing::shared_signer;

constexpr std::int64_t kNowSecs = 1'800'000'000;

struct Claims {
  std::string iss = proof_issuer();
  std::string aud = "zephanor-network";
  std::string sub = "acct-1";
  std::string name = "ann";
  std::string email = "ann@example.com";
  // Has to match the default for who in check(), or the cases meant to pass would be refused as
  // another machine's.
  std::string endpoint = key_hex(machine_key(2).public_key());
  // iat and exp are text and go into the JSON unquoted, so a case can supply a fraction, a quoted
  // string or a number beyond std::int64_t.
  std::string iat = std::to_string(kNowSecs - 10);
  std::string exp = std::to_string(kNowSecs + 3600);
  std::string extra;

  // Values aren't escaped, and extra lands just before the closing brace, so it must bring its own
  // leading comma.
  std::string json() const {
    return fmt::format(R"({{"iss":"{}","aud":"{}","sub":"{}","name":"{}","email":"{}","endpoint":"{}","iat":{},"exp":{}{}}})",
                       iss, aud, sub, name, email, endpoint, iat, exp, extra);
  }
};

std::string token(const std::string& payload) { return shared_signer().sign("zephanor-network-proof", payload); }

std::string check(const std::string& tok, bool expiry, const EndpointId& who = machine_key(2).public_key()) {
  try {
    auto c = check_signin_proof(tok, who, kNowSecs, {shared_signer().trusted()}, expiry);
    return "ok " + c.name;
  } catch (const Error& e) {
    // A refusal has no causes under it, so message() is the whole error to compare.
    EXPECT_TRUE(e.causes().empty());
    return e.message();
  }
}

TEST(SignInProof, ChecksInOrderWithTheirTexts) {
  const std::string damaged = "this sign-in proof is damaged";
  const std::string expired = "this sign-in proof expired; sign in again";
  const std::string future = "this sign-in proof is dated in the future (is this computer's clock right?)";
  const std::string other = "this sign-in proof is for another machine";
  const std::string bad_name = "this sign-in proof's name isn't a valid name";
  const std::string not_ours = "this sign-in proof isn't from zephanor-network";
  struct Case {
    const char* what;
    std::function<void(Claims&)> change;
    bool expiry;
    std::string want;
  };
  // Cases that break two rules fix the order of the checks: an expired proof for another machine
  // reports the expiry, and a wrong aud with a bad name reports the aud. The time limits come in
  // pairs: exp equal to now is refused and now + 1 passes; iat may be 86,400 seconds ahead but not
  // 86,401.
  const std::vector<Case> cases = {
      {"valid", [](Claims&) {}, true, "ok ann"},
      {"exp == now", [](Claims& c) { c.exp = std::to_string(kNowSecs); }, true, expired},
      {"exp == now + 1", [](Claims& c) { c.exp = std::to_string(kNowSecs + 1); }, true, "ok ann"},
      {"long expired, not checked", [](Claims& c) { c.exp = "5"; }, false, "ok ann"},
      {"iat one day ahead", [](Claims& c) { c.iat = std::to_string(kNowSecs + 86'400); }, true, "ok ann"},
      {"iat a second more", [](Claims& c) { c.iat = std::to_string(kNowSecs + 86'401); }, true, future},
      {"iat far back", [](Claims& c) { c.iat = "-7"; }, true, "ok ann"},
      {"expired and other machine", [](Claims& c) { c.exp = "1"; c.endpoint = std::string(64, 'a'); }, true, expired},
      {"wrong aud and bad name", [](Claims& c) { c.aud = "x"; c.name = "Ann"; }, true, not_ours},
      {"wrong iss", [](Claims& c) { c.iss += "/"; }, true, not_ours},
      {"endpoint in upper case",
       [](Claims& c) { for (auto& ch : c.endpoint) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch))); },
       true, other},
      {"name of 40", [](Claims& c) { c.name = std::string(40, 'a'); }, true, "ok " + std::string(40, 'a')},
      {"name of 41", [](Claims& c) { c.name = std::string(41, 'a'); }, true, bad_name},
      {"empty name", [](Claims& c) { c.name = ""; }, true, bad_name},
      {"underscore", [](Claims& c) { c.name = "a_b"; }, true, bad_name},
      {"space", [](Claims& c) { c.name = "a b"; }, true, bad_name},
      {"non-ASCII", [](Claims& c) { c.name = "\xc3\xa9"; }, true, bad_name},
      {"iat fraction", [](Claims& c) { c.iat = "1.5"; }, true, damaged},
      {"iat string", [](Claims& c) { c.iat = "\"1\""; }, true, damaged},
      {"iat too large", [](Claims& c) { c.iat = "9223372036854775808"; }, true, damaged},
      {"sub twice", [](Claims& c) { c.extra = R"(,"sub":"x")"; }, true, damaged},
      {"extra key", [](Claims& c) { c.extra = R"(,"x":[1,{"y":2}])"; }, true, "ok ann"},
  };
  for (const auto& c : cases) {
    Claims claims;
    c.change(claims);
    EXPECT_EQ(check(token(claims.json()), c.expiry), c.want) << c.what;
  }
  // A payload without email, followed by other text, or nested too deep.
  std::string no_email = Claims().json();
  // The cut takes the trailing comma too, so the payload stays valid JSON and fails only for the
  // missing field. Its length depends on the default email in Claims.
  no_email.replace(no_email.find(R"("email")"), std::string(R"("email":"ann@example.com",)").size(), "");
  EXPECT_EQ(check(token(no_email), true), damaged);
  EXPECT_EQ(check(token(Claims().json() + " x"), true), damaged);
  EXPECT_EQ(check(token(Claims().json() + " \n"), true), "ok ann");
  Claims deep;
  // The payload object counts as a level: 128 arrays make 129 and are refused, 126 make 127 and
  // pass.
  deep.extra = R"(,"x":)" + std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(check(token(deep.json()), true), damaged);
  deep.extra = R"(,"x":)" + std::string(126, '[') + std::string(126, ']');
  EXPECT_EQ(check(token(deep.json()), true), "ok ann");
}

TEST(SignInProof, JwsRefusalsPassThroughAndTheLengthIsCheckedFirst) {
  std::string tok = token(Claims().json());
  EXPECT_EQ(check(tok, true, machine_key(3).public_key()), "this sign-in proof is for another machine");
  // Unknown key: the list without the test key.
  try {
    check_signin_proof(tok, machine_key(2).public_key(), kNowSecs, {}, true);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "this sign-in proof is signed with a key this version doesn't know (update zephanor-network)");
  }
  // Exactly 4,096 bytes is looked at (and then fails on its content); 4,097 is too long.
  std::string padded = tok + std::string(4096 - tok.size(), ' ');
  // Trailing spaces don't spoil the token, so at the limit it still passes. The padding needs a
  // token shorter than 4,096 bytes, as the unsigned subtraction would otherwise wrap.
  EXPECT_EQ(check(padded, true), "ok ann");
  EXPECT_EQ(check(padded + " ", true), "this sign-in proof is too long");
  // Same claims and same key; only the first argument to sign() differs, so the refusal rests on
  // that.
  std::string relay_typ = shared_signer().sign("zephanor-network-relays", Claims().json());
  EXPECT_EQ(check(relay_typ, true), "not a zephanor-network sign-in proof");
}

}  // namespace
}  // namespace zn::team
