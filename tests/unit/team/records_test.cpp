/*
 * Checks how ledger records are read from JSON and written back. Most tests start from a small
 * record or from canonical_ledger(), alter the text, and compare the parsed value, the rewritten
 * text or the error. Together they fix which spellings a reader accepts (missing, null, repeated
 * or unknown fields, arrays in place of objects, several key encodings) and the single form the
 * writer produces. Keys come from key(n), so the same n gives the same key throughout.
 */
#include "team/records.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "crypto/encoding.hpp"
#include "bare_error.hpp"

namespace zn::team {
namespace {

std::string hex_of(const EndpointId& k) { return key_hex(k); }

EndpointId key(int n) {
  // Deterministic keys: the public halves of seeds 1, 2, 3 ...
  crypto::Seed seed{};
  // Only the first seed byte varies, so n must stay within 0 to 255 for distinct keys; key(256)
  // would equal key(0).
  seed[0] = static_cast<std::uint8_t>(n);
  return crypto::SigningKey::from_seed(seed).public_key();
}

// 32 bytes that do not decode to a curve point.
EndpointId not_a_point() {
  EndpointId k{};
  // Tries first bytes 2 to 255 with the rest zero and returns the first value is_curve_point
  // rejects, so no test depends on a hard-coded bad key.
  for (int i = 2; i < 256; ++i) {
    k[0] = static_cast<std::uint8_t>(i);
    if (!crypto::is_curve_point(k)) return k;
  }
  ADD_FAILURE() << "no non-point found";
  return k;
}

using test::bare_error;

// A complete ledger in its canonical form.
std::string canonical_ledger() {
  // f, the founder, signs most records and a is the one member. The values are picked to strain a
  // round trip: escaped quotes, a tab and a control character beside a raw é and an unescaped
  // slash, a negative ts, and an expires of 2^61 - 1, which a double can't hold exactly.
  const std::string f = hex_of(key(1)), a = hex_of(key(2));
  return R"({"id":"0123456789abcdef0123456789abcdef","founder":")" + f +
         R"(","meta":{"body":{"name":"crew \"one\"\t\u0001é/","relay":null,"ts":-5},"by":")" + f +
         R"(","sig":"s1"},"admissions":{")" + a + R"(":{"body":{"endpoint":")" + a +
         R"(","person":"ann","machine":"laptop","active":true,"ts":3},"by":")" + f + R"(","sig":"s2"}},"members":{")" +
         a + R"(":{"body":{"endpoint":")" + a +
         R"(","person":"ann","machine":"laptop","active":false,"ts":4},"by":")" + a +
         R"(","sig":"s3"}},"invites":{"h1":{"body":{"hash":"h1","expires":2305843009213693951,"person":"ann","used_by":")" +
         a + R"(","ts":9,"reusable":true},"by":")" + f +
         R"(","sig":"s4"}},"link":{"body":{"secret":"sec","ts":7},"by":")" + f +
         R"(","sig":"s5"},"attestations":{")" + a + R"(":"jws.text.here"}})";
}

TEST(Ledger, CanonicalTextRoundTripsByteForByte) {
  const std::string text = canonical_ledger();
  TeamState s = team_state_from_json(text);
  EXPECT_EQ(team_state_json(s), text);
  EXPECT_EQ(s.meta.body.name, "crew \"one\"\t\x01\xc3\xa9/");
  EXPECT_EQ(s.meta.body.ts, -5);
  EXPECT_EQ(s.invites.at("h1").body.expires, 2305843009213693951);
  // Read from an already parsed value: the same record.
  auto doc = json::Document::parse(text);
  EXPECT_EQ(team_state_from_content(doc.root()), s);
}

TEST(Ledger, OptionalPartsReadEmptyAndAreWrittenInTheirFixedForm) {
  const std::string f = hex_of(key(1));
  const std::string meta = R"({"body":{"name":"n","ts":1},"by":")" + f + R"(","sig":"x"})";
  const std::string base = R"({"id":"i","founder":")" + f + R"(","meta":)" + meta + R"(,"members":{},"invites":{})";
  const std::string want = R"({"id":"i","founder":")" + f +
                           R"(","meta":{"body":{"name":"n","relay":null,"ts":1},"by":")" + f +
                           R"(","sig":"x"},"admissions":{},"members":{},"invites":{},"link":null})";
  // base is left without its closing brace so that each variant can add its own ending. All three
  // give the same output: missing admissions become {}, a missing relay or link becomes null, and
  // empty attestations are left out altogether.
  for (const std::string& text : {base + "}", base + R"(,"link":null})", base + R"(,"attestations":{}})"}) {
    TeamState s = team_state_from_json(text);
    EXPECT_TRUE(s.admissions.empty() && s.attestations.empty() && !s.link) << text;
    EXPECT_EQ(team_state_json(s), want) << text;
  }
  // Keys a newer version added, at every level, are passed over and not written back.
  std::string extra = base + R"(,"new":{"x":[1,2]},"new":1})";
  // 10 is the length of "name":"n", so the unknown key lands inside the meta body. At the top
  // level "new" appears twice, which is allowed for a key the reader doesn't know.
  extra.replace(extra.find(R"("name":"n")"), 10, R"("name":"n","later":null)");
  EXPECT_EQ(team_state_json(team_state_from_json(extra)), want);
}

TEST(Ledger, RecordReadsRefuseWhatTheFormatDoesNot) {
  const std::string a = hex_of(key(2));
  auto member_with = [&](const std::string& fields) { return R"({"endpoint":")" + a + "\"," + fields + "}"; };
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  const std::string ok = R"("person":"p","machine":"m","active":true)";
  // The integer case is 2^63, one above the largest i64, and is reported as a bad value rather
  // than a bad type.
  const Case cases[] = {
      {member_with(ok + R"(,"ts":-5)"), ""},
      {member_with(ok + R"(,"ts":1.5)"), "invalid type: floating point `1.5`, expected i64"},
      {member_with(ok + R"(,"ts":"5")"), "invalid type: string \"5\", expected i64"},
      {member_with(ok + R"(,"ts":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {member_with(ok), "missing field `ts`"},
      {member_with(ok + R"(,"ts":1,"person":"q")"), "duplicate field `person`"},
      {member_with(R"("person":null,"machine":"m","active":true,"ts":1)"), "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    std::string got = bare_error([&] { member_from_json(c.text); });
    if (c.error.empty())
      EXPECT_EQ(got, "no error") << c.text;
    else
      EXPECT_EQ(got, c.error) << c.text;
  }
  EXPECT_EQ(member_from_json(member_with(ok + R"(,"ts":-5)")).ts, -5);
}

TEST(Ledger, KeyTextsInEveryAcceptedFormAndNoOther) {
  const EndpointId k = key(3);
  const std::string hex = hex_of(k);
  std::string upper_hex = hex;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string b32 = crypto::base32(k);
  std::string b32_lower = b32;
  for (auto& c : b32_lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(b32.size(), 52u);

  auto link = [](const std::string& by) { return R"({"body":{"secret":"s","ts":1},"by":")" + by + R"(","sig":"zz"})"; };
  for (const auto& ok : {hex, b32, b32_lower}) {
    auto s = signed_link_from_json(link(ok));
    ASSERT_TRUE(s) << ok;
    EXPECT_EQ(s->by, k) << ok;
  }
  // Hex must be lower case, though base32 may be either. Besides wrong lengths, the list has texts
  // of the right length and alphabet whose bytes aren't a curve point, so decoding alone isn't
  // enough to be accepted.
  for (const auto& bad : {upper_hex, hex.substr(1), b32.substr(1), b32 + "A", hex_of(not_a_point()),
                          crypto::base32(not_a_point()), std::string("")}) {
    EXPECT_THROW(signed_link_from_json(link(bad)), Error) << bad;
  }
  EXPECT_EQ(signed_link_from_json("null"), std::nullopt);
  // A bad key anywhere fails the whole ledger.
  std::string ledger = canonical_ledger();
  const std::string a = hex_of(key(2));
  // 11 is the length of "used_by":" and moves at to the first character of the key; the assertion
  // confirms that before the text is overwritten.
  const std::size_t at = ledger.find(R"("used_by":")") + 11;
  ASSERT_EQ(ledger.substr(at, a.size()), a);
  ledger.replace(at, a.size(), hex_of(not_a_point()));
  EXPECT_THROW(team_state_from_json(ledger), Error);
}

TEST(Ledger, InviteDefaultsAndNulls) {
  auto inv = [](const std::string& tail) { return R"({"hash":"h","expires":5,"ts":1)" + tail + "}"; };
  Invite i = invite_from_json(inv(""));
  EXPECT_FALSE(i.reusable);
  EXPECT_EQ(i.person, std::nullopt);
  EXPECT_EQ(i.used_by, std::nullopt);
  // A missing reusable reads as false, but an explicit null is refused, unlike person and used_by,
  // where null and absence mean the same.
  EXPECT_THROW(invite_from_json(inv(R"(,"reusable":null)")), Error);
  EXPECT_EQ(invite_from_json(inv(R"(,"person":null,"used_by":null)")), i);
  std::string out;
  serialize_invite(i, out);
  EXPECT_EQ(out, R"({"hash":"h","expires":5,"person":null,"used_by":null,"ts":1,"reusable":false})");
}

TEST(Ledger, ArrayFormReadsLikeTheObjectForm) {
  const std::string a = hex_of(key(2));
  Member m = member_from_json(R"([")" + a + R"(","ann","laptop",true,3])");
  // Array elements go by position, while object fields may come in any order, here reversed.
  EXPECT_EQ(m, member_from_json(R"({"ts":3,"active":true,"machine":"laptop","person":"ann","endpoint":")" + a + R"("})"));
  EXPECT_THROW(member_from_json(R"([")" + a + R"(","ann","laptop",true])"), Error);
  EXPECT_THROW(member_from_json(R"([")" + a + R"(","ann","laptop",true,3,4])"), Error);
  EXPECT_EQ(link_from_json(R"(["s",2])"), (Link{"s", 2}));
  // Only fields with a default may be left off the end.
  EXPECT_FALSE(invite_from_json(R"(["h",5,null,null,1])").reusable);
  // This stops before ts, which has no default; the array above lacks only reusable.
  EXPECT_THROW(invite_from_json(R"(["h",5,null,null])"), Error);
  TeamState full = team_state_from_json(canonical_ledger());
  auto as_array = [&](bool with_link) {
    std::string out = "[\"" + full.id + "\",\"" + key_hex(full.founder) + "\",";
    std::string t = team_state_json(full);
    // Cuts one object out of the written ledger by counting braces until depth returns to 0. The 3
    // covers two quotes and the colon, so "meta" skips 7 characters to reach its opening brace. It
    // works only while no string in the ledger contains a brace.
    auto member_map = [&](const char* k) {
      std::size_t at = t.find(std::string("\"") + k + "\":") + std::strlen(k) + 3;
      std::size_t depth = 0, i = at;
      do {
        if (t[i] == '{') ++depth;
        if (t[i] == '}') --depth;
        ++i;
      } while (depth > 0);
      return t.substr(at, i - at);
    };
    out += member_map("meta") + "," + member_map("admissions") + "," + member_map("members") + "," +
           member_map("invites");
    if (with_link) out += ",null";
    return out + "]";
  };
  // Leaving link off the end and giving it as null must read alike; attestations are left off in
  // both.
  for (bool with_link : {false, true}) {
    TeamState s = team_state_from_json(as_array(with_link));
    EXPECT_EQ(s.members, full.members);
    EXPECT_EQ(s.link, std::nullopt);
    EXPECT_TRUE(s.attestations.empty());
  }
}

TEST(Ledger, LaterDuplicateMapEntryWins) {
  const std::string a = hex_of(key(2));
  auto rec = [&](const char* person) {
    return R"({"body":{"endpoint":")" + a + R"(","person":")" + person + R"(","machine":"m","active":true,"ts":1},"by":")" +
           a + R"(","sig":"x"})";
  };
  // Repeated map keys are accepted, whereas a repeated record field such as person is an error.
  // The entry key "k" also needn't match the endpoint in the body.
  auto members = signed_members_from_json("{\"k\":" + rec("first") + ",\"k\":" + rec("second") + "}");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members.at("k").body.person, "second");
}

TEST(Ledger, TrailingTextFailsTheRead) {
  EXPECT_THROW(team_state_from_json(canonical_ledger() + " x"), Error);
  EXPECT_NO_THROW(team_state_from_json(canonical_ledger() + " \n\t"));
}

TEST(Ledger, FindMemberLooksUpByKeyTextIgnoringTheActiveFlag) {
  TeamState s = team_state_from_json(canonical_ledger());
  const Signed<Member>* found = find_member(s, key(2));
  ASSERT_NE(found, nullptr);
  // The admission for this key is active and its members entry isn't, so false shows that the
  // result came from members. key(1) is the founder but has no members entry, hence the null
  // below.
  EXPECT_FALSE(found->body.active);
  EXPECT_EQ(find_member(s, key(1)), nullptr);
}

}  // namespace
}  // namespace zn::team
