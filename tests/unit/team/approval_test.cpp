/*
 * Checks how an approval is written as JSON and read back, alone and inside its signed envelope.
 * Bodies are built or serialized, wrapped with a signer's key and a signature, then handed to the
 * readers, whose result or error text is compared. Nothing here verifies a signature, so
 * placeholder ones serve.
 */
#include <gtest/gtest.h>

#include "team/records.hpp"
#include "bare_error.hpp"

namespace zn::team {
namespace {

using test::bare_error;

const std::string kBy = key_hex(crypto::SigningKey::from_seed(crypto::Seed{7}).public_key());

// `rest` follows the closing quote of `by`, so it must bring its own leading comma; an empty
// `rest` yields an envelope with no `sig` at all.
std::string envelope(const std::string& body, const std::string& rest = R"(,"sig":"ab")") {
  return R"({"body":)" + body + R"(,"by":")" + kBy + "\"" + rest + "}";
}

TEST(Approval, EmptyApprovalIsWrittenCompactInFieldOrder) {
  std::string out;
  serialize_approval(Approval{}, out);
  EXPECT_EQ(out, R"({"about":"","asker":"","approver":"","approved":false,"question":"","request":"","note":"","at":0})");
  auto back = signed_approval_from_json(envelope(out));
  EXPECT_EQ(back.body, Approval{});
}

TEST(Approval, AwkwardTextRoundTripsUnchanged) {
  Signed<Approval> s;
  s.body = {"01HZ", "bob/x", "ann", true, "Ship \"it\"?", "a\\b\nc", "quote \" slash \\ line\n\xc3\xa9", -7};
  s.by = crypto::SigningKey::from_seed(crypto::Seed{7}).public_key();
  s.sig = std::string(128, 'f');
  const std::string text = signed_approval_json(s);
  EXPECT_EQ(signed_approval_from_json(text), s);
  EXPECT_EQ(signed_approval_json(signed_approval_from_json(text)), text);
  // The reader that takes an already parsed value must agree with the one that takes text.
  EXPECT_EQ(signed_approval_from_value(nlohmann::ordered_json::parse(text)), s);
  EXPECT_NE(text.find(R"("note":"quote \" slash \\ line\n)" "\xc3\xa9\""), std::string::npos) << text;
}

TEST(Approval, ReadersRefuseMissingDuplicateAndMistypedFields) {
  // Stops before `note` and `at`, so each case can omit, repeat or mistype a field after it.
  const std::string all =
      R"("about":"a","asker":"b","approver":"c","approved":true,"question":"q","request":"r")";
  struct Case {
    std::string text;
    std::string error;
  };
  // 18446744073709551615 is 2^64-1, above the i64 maximum of 9223372036854775807: it is an
  // integer, so the error speaks of its value, not its type.
  const Case cases[] = {
      {envelope("{" + all + R"(,"at":1})"), "missing field `note`"},
      {envelope("{" + all + R"(,"note":""})"), "missing field `at`"},
      {envelope("{" + all + R"(,"note":"","at":1,"approved":false})"), "duplicate field `approved`"},
      {envelope("{" + all + R"(,"note":"","at":1.5})"), "invalid type: floating point `1.5`, expected i64"},
      {envelope("{" + all + R"(,"note":"","at":"1"})"), "invalid type: string \"1\", expected i64"},
      {envelope("{" + all + R"(,"note":"","at":18446744073709551615})"),
       "invalid value: integer `18446744073709551615`, expected i64"},
      {envelope("{" + all + R"(,"note":"","at":1})", ""), "missing field `sig`"},
  };
  for (const auto& c : cases) EXPECT_EQ(bare_error([&] { signed_approval_from_json(c.text); }), c.error) << c.text;

  // Readable: a negative time, an unknown key, a signature that is not hex (judged only when verified).
  auto s = signed_approval_from_json(envelope("{" + all + R"(,"note":"","at":-1,"future":{"x":1}})", R"(,"sig":"zz")"));
  EXPECT_EQ(s.body.at, -1);
  EXPECT_EQ(s.sig, "zz");
  // The envelope is complete before the trailing `x`, so only the leftover text can cause the
  // refusal.
  EXPECT_THROW(signed_approval_from_json(envelope("{" + all + R"(,"note":"","at":1})") + "x"), Error);
}

}  // namespace
}  // namespace zn::team
