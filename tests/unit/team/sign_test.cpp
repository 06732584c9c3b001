/*
 * Pins the exact text that gets signed for each kind of team record and checks what makes a
 * signature stop verifying. A record is serialised to JSON, prefixed with the domain, team and
 * kind, and signed; verification rebuilds that text from the parsed record, so a change to field
 * order, escaping or null handling breaks signatures already made. The tests sign with fixed
 * machine keys, alter one thing in a copy and expect a plain false. Others go through the JSON
 * envelope to show what the reader keeps and what it drops.
 */
#include "team/sign.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/blake3.hpp"
#include "fixture.hpp"

namespace zn::team {
namespace {

using namespace testing;

// The expected strings are written out by hand so that a changed field order or prefix shows up
// here; an unset optional is signed as null, not left out.
TEST(Signing, BytesAreDomainTeamKindAndTheRecordsOwnJson) {
  Member m{machine_key(2).public_key(), "ann", "laptop", true, 42};
  std::string body;
  serialize_member(m, body);
  EXPECT_EQ(member_signing_bytes(kTeamId, m), "zephanor:" + std::string(kTeamId) + "/member/" + body);
  Link l{"abc", 7};
  EXPECT_EQ(link_signing_bytes("t", l), R"(zephanor:t/link/{"secret":"abc","ts":7})");
  Meta meta{"crew", std::nullopt, 3};
  EXPECT_EQ(meta_signing_bytes("t", meta), R"(zephanor:t/meta/{"name":"crew","relay":null,"ts":3})");
  Invite inv{"h", 5, std::nullopt, std::nullopt, 6, true};
  EXPECT_EQ(invite_signing_bytes("t", inv),
            R"(zephanor:t/invite/{"hash":"h","expires":5,"person":null,"used_by":null,"ts":6,"reusable":true})");
}

TEST(Signing, DeterministicAndBoundToEveryFieldTheTeamAndTheKind) {
  const auto key = machine_key(1);
  Member m{machine_key(2).public_key(), "ann", "laptop", true, 42};
  auto s = sign_member(m, key, kTeamId);
  EXPECT_EQ(s, sign_member(m, key, kTeamId));
  EXPECT_EQ(s.by, key.public_key());
  // 64 signature bytes written as 128 hex digits.
  EXPECT_EQ(s.sig.size(), 128u);
  EXPECT_TRUE(verify_member(s, kTeamId));
  EXPECT_FALSE(verify_member(s, "fedcba9876543210fedcba9876543210"));

  const std::vector<std::pair<const char*, std::function<void(Member&)>>> changes = {
      {"endpoint", [](Member& b) { b.endpoint = machine_key(3).public_key(); }},
      {"person", [](Member& b) { b.person = "bob"; }},
      {"machine", [](Member& b) { b.machine = "laptop2"; }},
      {"active", [](Member& b) { b.active = false; }},
      {"ts", [](Member& b) { b.ts = 43; }},
  };
  // Each case starts from a new copy of the valid record, so a failure points to the one field the
  // signature does not cover.
  for (const auto& [name, change] : changes) {
    auto t = s;
    change(t.body);
    EXPECT_FALSE(verify_member(t, kTeamId)) << name;
  }
  // The signer is not part of the signed text; naming another one fails because the signature is
  // then checked against that key.
  auto other_signer = s;
  other_signer.by = machine_key(3).public_key();
  EXPECT_FALSE(verify_member(other_signer, kTeamId));

  // The same body bytes under another kind never verify.
  std::string bytes = member_signing_bytes(kTeamId, m);
  std::string as_meta = bytes;
  as_meta.replace(as_meta.find("/member/"), 8, "/meta/");
  auto sig = crypto::unhex_array<64>(s.sig);
  // The control: the unaltered text verifies, so the failure on the next line comes from the kind
  // alone.
  EXPECT_TRUE(crypto::verify(key.public_key(), crypto::bytes_of(bytes), *sig));
  EXPECT_FALSE(crypto::verify(key.public_key(), crypto::bytes_of(as_meta), *sig));
  // An approval signed under one team text fails under another.
  Approval a{"01H", "ann/x", "bob", true, "q", "r", "", 5};
  auto sa = sign_approval(a, key, "crew");
  EXPECT_TRUE(verify_approval(sa, "crew"));
  EXPECT_FALSE(verify_approval(sa, "crew2"));
  EXPECT_FALSE(verify_approval(sa, kTeamId));
}

TEST(Signing, MalformedSignaturesAreFalseNotErrors) {
  auto s = sign_meta(Meta{"crew", std::nullopt, 1}, machine_key(1), kTeamId);
  std::string upper = s.sig;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper-case digits, 63 bytes, 65 bytes, nothing, and the right length with digits that are not
  // hex.
  for (const std::string& sig : {upper, s.sig.substr(0, 126), s.sig + "00", std::string(), std::string(128, 'g')}) {
    auto t = s;
    t.sig = sig;
    EXPECT_FALSE(verify_meta(t, kTeamId)) << sig;
  }
}

TEST(Signing, EscapedNamesSignAndVerifyThroughTheirTextForm) {
  const auto key = machine_key(1);
  auto s = sign_meta(Meta{"a\"b\\c\td\x01/\xc3\xa9", std::string("https://r.example/"), 9}, key, kTeamId);
  EXPECT_NE(meta_signing_bytes(kTeamId, s.body).find(R"({"name":"a\"b\\c\td\u0001/é")"), std::string::npos);
  std::string env = R"({"body":)";
  serialize_meta(s.body, env);
  // The envelope is joined by hand; key and signature are hex, so they need no escaping.
  env += R"(,"by":")" + key_hex(s.by) + R"(","sig":")" + s.sig + R"("})";
  auto back = signed_meta_from_json(env);
  EXPECT_EQ(back, s);
  EXPECT_TRUE(verify_meta(back, kTeamId));
}

TEST(Signing, KeysUnknownToTheReaderAreNotPartOfWhatIsVerified) {
  const auto key = machine_key(1);
  auto s = sign_meta(Meta{"crew", std::nullopt, 9}, key, kTeamId);
  const std::string by = key_hex(s.by);
  // Signed over the known fields: an added key is dropped by the reader and the record verifies.
  auto with_extra = signed_meta_from_json(R"({"body":{"name":"crew","relay":null,"ts":9,"x":1},"by":")" + by +
                                          R"(","sig":")" + s.sig + R"("})");
  EXPECT_TRUE(verify_meta(with_extra, kTeamId));
  // Signed over a body that held the extra key: never verifies here.
  std::string bytes = "zephanor:" + std::string(kTeamId) + R"(/meta/{"name":"crew","relay":null,"ts":9,"x":1})";
  // Signed directly over hand-written bytes, since the typed body has nowhere to hold x; the
  // reader drops x, rebuilds a shorter text, and the signature no longer matches.
  auto sig = crypto::hex(key.sign(crypto::bytes_of(bytes)));
  auto signed_extra = signed_meta_from_json(R"({"body":{"name":"crew","relay":null,"ts":9,"x":1},"by":")" + by +
                                            R"(","sig":")" + sig + R"("})");
  EXPECT_FALSE(verify_meta(signed_extra, kTeamId));
}

TEST(Signing, InviteHashIsPlainBlake3OfTheTextAsGiven) {
  // A fixed known answer: a key, prefix or normalising step added to the hash would change it and
  // orphan invites already stored under their hash.
  EXPECT_EQ(invite_hash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  EXPECT_NE(invite_hash("Secret"), invite_hash("secret"));
  EXPECT_EQ(invite_hash("").size(), 64u);
}

TEST(Signing, EveryKindVerifiesOnlyAsItself) {
  const auto key = machine_key(4);
  auto link = sign_link(Link{"00112233445566778899aabbccddeeff", 5}, key, kTeamId);
  auto inv = sign_invite(Invite{invite_hash("x"), 9, std::string("ann"), key.public_key(), 1, false}, key, kTeamId);
  EXPECT_TRUE(verify_link(link, kTeamId));
  EXPECT_TRUE(verify_invite(inv, kTeamId));
  link.body.ts = 6;
  // Clearing the key turns used_by into null in the signed text, so an invite's use cannot be
  // undone without signing again.
  inv.body.used_by.reset();
  EXPECT_FALSE(verify_link(link, kTeamId));
  EXPECT_FALSE(verify_invite(inv, kTeamId));
}

}  // namespace
}  // namespace zn::team
