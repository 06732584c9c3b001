// Golden vectors: the bytes other machines must produce and accept, frozen in tests/fixtures/team.
// Signed by RFC 8032's TEST 1 key. ZN_WRITE_GOLDEN=1 rewrites the files (only when a format changes
// on purpose).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crypto/encoding.hpp"
#include "fixture.hpp"
#include "team/edit.hpp"
#include "team/invite.hpp"
#include "team/sign.hpp"

namespace zn::team {
namespace {

namespace fs = std::filesystem;
using namespace testing;

const fs::path kDir = fs::path(ZN_SOURCE_DIR) / "tests" / "fixtures" / "team";

// Compares the whole file byte for byte. A run that writes returns before any comparison, so it
// passes whatever the bytes are; run the tests again without the variable to check them.
void check_golden(const std::string& name, const std::string& got) {
  if (const char* w = std::getenv("ZN_WRITE_GOLDEN"); w && std::string(w) == "1") {
    fs::create_directories(kDir);
    // Binary mode here and in the read below keeps newlines untranslated on every platform. The
    // temporary stream closes at the end of the statement, which flushes the file.
    std::ofstream(kDir / name, std::ios::binary) << got;
    return;
  }
  std::ifstream in(kDir / name, std::ios::binary);
  // A missing file ends only this function, not the calling test, which goes on to its next
  // expectation.
  ASSERT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(got, ss.str()) << name;
}

// The golden ledger: TEST 1 key founds "a "team"<TAB><U+0001>é/x", admits a second machine, has a link
// and one one-time invite.
TeamState golden_ledger() {
  // Keys, secrets and stamps are all constants and Ed25519 signatures are deterministic, so each
  // run gives the same ledger. Changing any value here changes the frozen files.
  const auto k = rfc8032_test1_key();
  const auto other = machine_key(2);
  TeamState s;
  s.id = "000102030405060708090a0b0c0d0e0f";
  s.founder = k.public_key();
  // The id is set before this because it goes into every signature below. The name mixes a quote,
  // a tab, a control character, a two-byte character and a slash to exercise JSON escaping.
  s.meta = sign_meta(Meta{"a \"team\"\t\x01\xc3\xa9/x", std::string("https://relay.example.com/"), 1700000000000}, k, s.id);
  auto founder = sign_member(Member{k.public_key(), "fay", "desk", true, 1700000000001}, k, s.id);
  s.admissions[key_hex(k.public_key())] = founder;
  s.members[key_hex(k.public_key())] = founder;
  auto second = sign_member(Member{other.public_key(), "bob", "laptop", true, 1700000000002}, k, s.id);
  s.admissions[key_hex(other.public_key())] = second;
  s.members[key_hex(other.public_key())] = second;
  const std::string secret = "00112233445566778899aabbccddeeff";
  // The invite holds the hash of the secret while the link below holds the secret itself, so both
  // must be made from the same string.
  auto link_invite = sign_invite(Invite{invite_hash(secret), kNeverExpires, std::nullopt, std::nullopt, 1700000000003, true}, k, s.id);
  s.invites[link_invite.body.hash] = link_invite;
  // Unlike the link's invite, this one names a person and a machine key, is not reusable and has a
  // finite expiry, so both the empty and the filled optional fields get frozen.
  auto once = sign_invite(Invite{invite_hash("ffeeddccbbaa99887766554433221100"), 1700000600000, std::string("bob"),
                                 other.public_key(), 1700000000004, false},
                          k, s.id);
  s.invites[once.body.hash] = once;
  s.link = sign_link(Link{secret, 1700000000005}, k, s.id);
  return s;
}

TEST(Golden, Ledger) {
  const TeamState s = golden_ledger();
  const std::string text = team_state_json(s);
  check_golden("ledger.json", text);
  // In the raw string the backslashes are literal: the tab and U+0001 must appear as escapes,
  // while é and the slash stay as they are. This holds in a writing run too.
  EXPECT_NE(text.find(R"("name":"a \"team\"\t\u0001é/x")"), std::string::npos);
  EXPECT_EQ(team_state_from_json(text), s);
}

TEST(Golden, SigningBytesAndSignaturesOfEachKind) {
  const auto k = rfc8032_test1_key();
  // Pins the public key first, so a fault in key derivation shows apart from one in the signing
  // bytes.
  EXPECT_EQ(key_hex(k.public_key()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const TeamState s = golden_ledger();
  const Approval a{"01HZX5Q7Y8", "bob/laptop-1", "fay", true, "Run the \"deploy\"?", "please\ndeploy é", "ok", 1700000001000};
  // An approval is signed over the team's name, where the ledger records use its id; the
  // verification below must pass the same name.
  const auto approval = sign_approval(a, k, s.meta.body.name);
  std::string out;
  // Each record gives three lines: kind, signing bytes in hex, signature. A mismatch thus shows
  // whether the bytes changed or only the signature.
  auto add = [&](std::string_view kind, const std::string& bytes, const std::string& sig) {
    out += std::string(kind) + "\n" + crypto::hex(crypto::bytes_of(bytes)) + "\n" + sig + "\n";
  };
  const auto& member = s.members.at(key_hex(k.public_key()));
  // Takes whichever of the two invites the container yields first, so changing a secret may switch
  // which one is frozen.
  const auto& invite = s.invites.begin()->second;
  add("meta", meta_signing_bytes(s.id, s.meta.body), s.meta.sig);
  add("member", member_signing_bytes(s.id, member.body), member.sig);
  add("invite", invite_signing_bytes(s.id, invite.body), invite.sig);
  add("link", link_signing_bytes(s.id, s.link->body), s.link->sig);
  add("approval", approval_signing_bytes(s.meta.body.name, a), approval.sig);
  check_golden("signatures.txt", out);
  EXPECT_TRUE(verify_approval(approval, s.meta.body.name));
  check_golden("approval.json", signed_approval_json(approval));
}

TEST(Golden, LinkAndCode) {
  TeamLinkContents c;
  c.team_id = "000102030405060708090a0b0c0d0e0f";
  c.secret = "00112233445566778899aabbccddeeff";
  c.name = "a \"team\"";
  c.team_relay = std::nullopt;
  c.home_relay = "https://use1-1.relay.zephanor.net./";
  // One IPv4 and one IPv6 address, so that both forms are encoded and parsed back.
  c.direct = {{asio::ip::make_address("192.0.2.1"), 41641}, {asio::ip::make_address("2001:db8::2"), 41641}};
  c.endpoints = {rfc8032_test1_key().public_key(), machine_key(2).public_key()};
  const std::string link = encode_team_link(c);
  // The newline belongs to the file only; the link parsed below has none.
  check_golden("link.txt", link + "\n");
  EXPECT_EQ(team::parse_link(link), c);

  const std::string code = *team::parse_code("Acid Zoom Relay Yoga");
  // The secret and the endpoint key both derive from the parsed code, so freezing all three pins
  // the parsing and both derivations.
  check_golden("code.txt", code + "\n" + team::code_secret(code) + "\n" +
                               key_hex(team::code_endpoint_key(code).public_key()) + "\n");
}

}  // namespace
}  // namespace zn::team
