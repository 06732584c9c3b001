#pragma once
// Signing and verifying the ledger's records and approvals. What is signed is always rebuilt from the
// record's fields by the one compact writer, never taken from the text a record arrived in: the domain
// text, the team text, "/", the kind, "/", the record's JSON.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "team/records.hpp"

namespace zn::team {

// The fixed text every signing input starts with; the same in every build that shares a team.
inline constexpr std::string_view kSigningDomain = "zephanor:";
static_assert(kSigningDomain.size() == 9);

// The signing bytes of each kind of record. `team` is the team id for ledger records and the team's
// name (the current Meta's) for an approval.
std::string link_signing_bytes(std::string_view team, const Link& link);
std::string meta_signing_bytes(std::string_view team, const Meta& meta);
std::string invite_signing_bytes(std::string_view team, const Invite& invite);
std::string member_signing_bytes(std::string_view team, const Member& member);
std::string approval_signing_bytes(std::string_view team, const Approval& approval);

// Deterministic Ed25519 over the record's signing bytes; `by` is the key's public half.
Signed<Meta> sign_meta(Meta meta, const crypto::SigningKey& key, std::string_view team_id);
Signed<Invite> sign_invite(Invite invite, const crypto::SigningKey& key, std::string_view team_id);
Signed<Member> sign_member(Member member, const crypto::SigningKey& key, std::string_view team_id);
Signed<Link> sign_link(Link link, const crypto::SigningKey& key, std::string_view team_id);
Signed<Approval> sign_approval(Approval approval, const crypto::SigningKey& key, std::string_view team_name);

// Whether `by` signed the record for this team: `sig` must be 128 lower-case hex characters and the
// strict Ed25519 check must hold. Says nothing of who may sign what.
bool verify_meta(const Signed<Meta>& signed_meta, std::string_view team_id);
bool verify_member(const Signed<Member>& signed_member, std::string_view team_id);
bool verify_invite(const Signed<Invite>& signed_invite, std::string_view team_id);
bool verify_link(const Signed<Link>& signed_link, std::string_view team_id);
bool verify_approval(const Signed<Approval>& signed_approval, std::string_view team_name);

// Checking a ledger's signatures ahead of a merge, several at once (the merge itself runs on one
// thread): one check per signed record, and the set of those that passed.
struct SignatureCheck {
  EndpointId by{};
  std::string sig;
  std::string bytes;  // the signing bytes
};
std::vector<SignatureCheck> signature_checks(const TeamState& state);
bool passes(const SignatureCheck& check);

class CheckedSignatures {
 public:
  void add(const SignatureCheck& check);
  bool contains(const EndpointId& by, std::string_view sig, std::string_view bytes) const;

 private:
  std::set<std::string, std::less<>> passed_;  // key, signature and signing bytes, one after the other
};

// While one lives, the verify_* calls of this thread take a signature in `checked` (same key, same
// signature, same signing bytes) as valid without checking it again; any other is checked as usual.
// It belongs to one thread: never let one live across a co_await.
class AcceptCheckedSignatures {
 public:
  explicit AcceptCheckedSignatures(const CheckedSignatures& checked);
  ~AcceptCheckedSignatures();
  AcceptCheckedSignatures(const AcceptCheckedSignatures&) = delete;
  AcceptCheckedSignatures& operator=(const AcceptCheckedSignatures&) = delete;

 private:
  const CheckedSignatures* previous_;
};

// The name of an invite in the ledger: BLAKE3 of the secret text as given, 64 lower-case hex characters.
std::string invite_hash(std::string_view secret);

}  // namespace zn::team
