/*
 * Turns a record into the exact bytes its signature covers, signs them with a machine's key, and
 * checks such signatures later. Signing and checking both go through the same per-kind bytes
 * function, so a record verifies only if its fields, its kind and the team text give the same
 * bytes again. Checks of ledger records can share a caller-owned set of signatures that already
 * passed, which spares the curve arithmetic on a repeat. Nothing here judges whether the signer
 * was entitled to make the record.
 */
#include "team/sign.hpp"

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace zn::team {

namespace {

// The kind keeps records of one shape apart: a seal and a witness seal with equal fields have the
// same JSON and differ here only in that word. Changing a kind word, a separator or a writer's
// output makes every signature made before fail.
template <typename T, typename Write>
std::string signing_bytes(std::string_view team, std::string_view kind, const T& body, Write write) {
  std::string out;
  // Only a size hint: 9 for the domain, 2 for the slashes and 160 for a typical body, so team `ab`
  // and kind `link` reserve 177. A longer body just makes the string grow.
  out.reserve(kSigningDomain.size() + team.size() + kind.size() + 2 + 160);
  out += kSigningDomain;
  out += team;
  out += '/';
  out += kind;
  out += '/';
  write(body, out);
  return out;
}

// `bytes` must have been built from this same `body`; nothing here compares them, and a mismatch
// would show only when the record is verified.
template <typename T>
Signed<T> sign(T body, const std::string& bytes, const crypto::SigningKey& key) {
  Signed<T> s;
  s.sig = crypto::hex(key.sign(crypto::bytes_of(bytes)));
  // The signer is not part of the signed bytes. It is bound all the same, since verifying uses
  // `by` as the key and another key there fails.
  s.by = key.public_key();
  s.body = std::move(body);
  return s;
}

// The key, the signature's length and text, then the signed bytes: no two checks share an entry.
std::string entry(const EndpointId& by, std::string_view sig, std::string_view bytes) {
  // The key has a fixed size and needs no length. The signature's text may have any length when
  // looked up: `ab` before `cd` gives `2:abcd`, while `abc` before `d` gives `3:abcd`.
  std::string e(by.begin(), by.end());
  e += std::to_string(sig.size());
  e += ':';
  e += sig;
  e += bytes;
  return e;
}

// Text that is not 64 bytes of lower-case hex counts as a failed check, not an error. Refusing
// upper case leaves each signature one spelling.
bool verify_now(const EndpointId& by, std::string_view sig, std::string_view bytes) {
  auto signature = crypto::unhex_array<64>(sig, /*lower_only=*/true);
  if (!signature) return false;
  return crypto::verify(by, crypto::bytes_of(bytes), *signature);
}

}  // namespace

// Only a pass is remembered, so a bad signature is checked afresh each time it is met.
bool verify_signed_bytes(const EndpointId& by, std::string_view sig, const std::string& bytes,
                         CheckedSignatures* checked) {
  if (!checked) return verify_now(by, sig, bytes);
  if (checked->contains(by, sig, bytes)) return true;
  if (!verify_now(by, sig, bytes)) return false;
  checked->add(by, sig, bytes);
  return true;
}

std::string link_signing_bytes(std::string_view team, const Link& link) {
  return signing_bytes(team, "link", link, [](const Link& b, std::string& o) { serialize_link(b, o); });
}
std::string meta_signing_bytes(std::string_view team, const Meta& meta) {
  return signing_bytes(team, "meta", meta, [](const Meta& b, std::string& o) { serialize_meta(b, o); });
}
std::string invite_signing_bytes(std::string_view team, const Invite& invite) {
  return signing_bytes(team, "invite", invite, [](const Invite& b, std::string& o) { serialize_invite(b, o); });
}
std::string member_signing_bytes(std::string_view team, const Member& member) {
  return signing_bytes(team, "member", member, [](const Member& b, std::string& o) { serialize_member(b, o); });
}
// A witness seal is signed apart from a seal, so that neither can stand for the other.
std::string witness_signing_bytes(std::string_view team, const Seal& witness) {
  return signing_bytes(team, "witness", witness, [](const Seal& b, std::string& o) { serialize_seal(b, o); });
}
std::string seal_signing_bytes(std::string_view team, const Seal& seal) {
  return signing_bytes(team, "seal", seal, [](const Seal& b, std::string& o) { serialize_seal(b, o); });
}
std::string approval_signing_bytes(std::string_view team, const Approval& approval) {
  return signing_bytes(team, "approval", approval,
                       [](const Approval& b, std::string& o) { serialize_approval(b, o); });
}

// The bytes are built before `meta` is moved from; the other signers keep this order too.
Signed<Meta> sign_meta(Meta meta, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = meta_signing_bytes(team_id, meta);
  return sign(std::move(meta), bytes, key);
}
Signed<Invite> sign_invite(Invite invite, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = invite_signing_bytes(team_id, invite);
  return sign(std::move(invite), bytes, key);
}
Signed<Member> sign_member(Member member, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = member_signing_bytes(team_id, member);
  return sign(std::move(member), bytes, key);
}
Signed<Link> sign_link(Link link, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = link_signing_bytes(team_id, link);
  return sign(std::move(link), bytes, key);
}
Signed<Seal> sign_seal(Seal seal, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = seal_signing_bytes(team_id, seal);
  return sign(std::move(seal), bytes, key);
}
Signed<Seal> sign_witness(Seal witness, const crypto::SigningKey& key, std::string_view team_id) {
  auto bytes = witness_signing_bytes(team_id, witness);
  return sign(std::move(witness), bytes, key);
}
Signed<Approval> sign_approval(Approval approval, const crypto::SigningKey& key, std::string_view team_name) {
  auto bytes = approval_signing_bytes(team_name, approval);
  return sign(std::move(approval), bytes, key);
}

// `team_id` comes from the caller, not the record, so a record signed for another team fails here.
bool verify_meta(const Signed<Meta>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, meta_signing_bytes(team_id, s.body), checked);
}
bool verify_member(const Signed<Member>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, member_signing_bytes(team_id, s.body), checked);
}
bool verify_invite(const Signed<Invite>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, invite_signing_bytes(team_id, s.body), checked);
}
bool verify_link(const Signed<Link>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, link_signing_bytes(team_id, s.body), checked);
}
bool verify_seal(const Signed<Seal>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, seal_signing_bytes(team_id, s.body), checked);
}
bool verify_witness(const Signed<Seal>& s, std::string_view team_id, CheckedSignatures* checked) {
  return verify_signed_bytes(s.by, s.sig, witness_signing_bytes(team_id, s.body), checked);
}
// Always does the full check, with no remembered passes. The team's name is in the bytes, so an
// approval signed under one name fails under another.
bool verify_approval(const Signed<Approval>& s, std::string_view team_name) {
  return verify_now(s.by, s.sig, approval_signing_bytes(team_name, s.body));
}

// Takes the caller's word that the signature passed: call it only after a successful check, as
// `verify_signed_bytes` does. Adding the same entry twice changes nothing.
void CheckedSignatures::add(const EndpointId& by, std::string_view sig, std::string_view bytes) {
  passed_.insert(entry(by, sig, bytes));
}

bool CheckedSignatures::contains(const EndpointId& by, std::string_view sig, std::string_view bytes) const {
  return passed_.contains(entry(by, sig, bytes));
}

// The text is not trimmed or case-folded, so a stray space gives a different hash.
std::string invite_hash(std::string_view secret) { return crypto::hex(crypto::blake3(crypto::bytes_of(secret))); }

}  // namespace zn::team
