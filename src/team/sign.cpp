#include "team/sign.hpp"

#include "crypto/blake3.hpp"
#include "crypto/encoding.hpp"

namespace zn::team {

namespace {

template <typename T, typename Write>
std::string signing_bytes(std::string_view team, std::string_view kind, const T& body, Write write) {
  std::string out;
  out.reserve(kSigningDomain.size() + team.size() + kind.size() + 2 + 160);
  out += kSigningDomain;
  out += team;
  out += '/';
  out += kind;
  out += '/';
  write(body, out);
  return out;
}

template <typename T>
Signed<T> sign(T body, const std::string& bytes, const crypto::SigningKey& key) {
  Signed<T> s;
  s.sig = crypto::hex(key.sign(crypto::bytes_of(bytes)));
  s.by = key.public_key();
  s.body = std::move(body);
  return s;
}

thread_local const CheckedSignatures* accepted = nullptr;

// The key, the signature's length and text, then the signed bytes: no two checks share an entry.
std::string entry(const EndpointId& by, std::string_view sig, std::string_view bytes) {
  std::string e(by.begin(), by.end());
  e += std::to_string(sig.size());
  e += ':';
  e += sig;
  e += bytes;
  return e;
}

bool verify_now(const EndpointId& by, std::string_view sig, std::string_view bytes) {
  auto signature = crypto::unhex_array<64>(sig, /*lower_only=*/true);
  if (!signature) return false;
  return crypto::verify(by, crypto::bytes_of(bytes), *signature);
}

bool verify(const EndpointId& by, std::string_view sig, const std::string& bytes) {
  if (accepted && accepted->contains(by, sig, bytes)) return true;
  return verify_now(by, sig, bytes);
}

}  // namespace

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
std::string approval_signing_bytes(std::string_view team, const Approval& approval) {
  return signing_bytes(team, "approval", approval,
                       [](const Approval& b, std::string& o) { serialize_approval(b, o); });
}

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
Signed<Approval> sign_approval(Approval approval, const crypto::SigningKey& key, std::string_view team_name) {
  auto bytes = approval_signing_bytes(team_name, approval);
  return sign(std::move(approval), bytes, key);
}

bool verify_meta(const Signed<Meta>& s, std::string_view team_id) {
  return verify(s.by, s.sig, meta_signing_bytes(team_id, s.body));
}
bool verify_member(const Signed<Member>& s, std::string_view team_id) {
  return verify(s.by, s.sig, member_signing_bytes(team_id, s.body));
}
bool verify_invite(const Signed<Invite>& s, std::string_view team_id) {
  return verify(s.by, s.sig, invite_signing_bytes(team_id, s.body));
}
bool verify_link(const Signed<Link>& s, std::string_view team_id) {
  return verify(s.by, s.sig, link_signing_bytes(team_id, s.body));
}
bool verify_approval(const Signed<Approval>& s, std::string_view team_name) {
  return verify(s.by, s.sig, approval_signing_bytes(team_name, s.body));
}

std::vector<SignatureCheck> signature_checks(const TeamState& state) {
  std::vector<SignatureCheck> out;
  out.reserve(state.admissions.size() + state.members.size() + state.invites.size() + 2);
  auto add = [&](const auto& rec, std::string bytes) { out.push_back({rec.by, rec.sig, std::move(bytes)}); };
  add(state.meta, meta_signing_bytes(state.id, state.meta.body));
  for (const auto& [_, rec] : state.admissions) add(rec, member_signing_bytes(state.id, rec.body));
  for (const auto& [key, rec] : state.members) {
    // A machine's first active record is also its admission: the same signature, checked once.
    if (auto a = state.admissions.find(key); a != state.admissions.end() && a->second == rec) continue;
    add(rec, member_signing_bytes(state.id, rec.body));
  }
  for (const auto& [_, rec] : state.invites) add(rec, invite_signing_bytes(state.id, rec.body));
  if (state.link) add(*state.link, link_signing_bytes(state.id, state.link->body));
  return out;
}

bool passes(const SignatureCheck& check) { return verify_now(check.by, check.sig, check.bytes); }

void CheckedSignatures::add(const SignatureCheck& check) { passed_.insert(entry(check.by, check.sig, check.bytes)); }

bool CheckedSignatures::contains(const EndpointId& by, std::string_view sig, std::string_view bytes) const {
  return passed_.contains(entry(by, sig, bytes));
}

AcceptCheckedSignatures::AcceptCheckedSignatures(const CheckedSignatures& checked) : previous_(accepted) {
  accepted = &checked;
}

AcceptCheckedSignatures::~AcceptCheckedSignatures() { accepted = previous_; }

std::string invite_hash(std::string_view secret) { return crypto::hex(crypto::blake3(crypto::bytes_of(secret))); }

}  // namespace zn::team
