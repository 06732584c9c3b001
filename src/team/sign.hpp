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
std::string seal_signing_bytes(std::string_view team, const Seal& seal);
std::string witness_signing_bytes(std::string_view team, const Seal& witness);
std::string approval_signing_bytes(std::string_view team, const Approval& approval);

// Deterministic Ed25519 over the record's signing bytes; `by` is the key's public half.
Signed<Meta> sign_meta(Meta meta, const crypto::SigningKey& key, std::string_view team_id);
Signed<Invite> sign_invite(Invite invite, const crypto::SigningKey& key, std::string_view team_id);
Signed<Member> sign_member(Member member, const crypto::SigningKey& key, std::string_view team_id);
Signed<Link> sign_link(Link link, const crypto::SigningKey& key, std::string_view team_id);
Signed<Seal> sign_seal(Seal seal, const crypto::SigningKey& key, std::string_view team_id);
Signed<Seal> sign_witness(Seal witness, const crypto::SigningKey& key, std::string_view team_id);
Signed<Approval> sign_approval(Approval approval, const crypto::SigningKey& key, std::string_view team_name);

// Signatures that passed, handed explicitly to the checks of one merge or one join: a record met twice
// (a machine's first active record is also its admission) is checked once. An entry holds the key, the
// signature and the signing bytes, so it vouches only for those exact bytes.
class CheckedSignatures {
 public:
  void add(const EndpointId& by, std::string_view sig, std::string_view bytes);
  bool contains(const EndpointId& by, std::string_view sig, std::string_view bytes) const;
  std::size_t size() const { return passed_.size(); }

 private:
  std::set<std::string, std::less<>> passed_;
};

// Whether `by` signed the record for this team: `sig` must be 128 lower-case hex characters and the
// strict Ed25519 check must hold. Says nothing of who may sign what. With `checked`, a signature found
// there is not checked again and one that passes is added.
bool verify_meta(const Signed<Meta>& signed_meta, std::string_view team_id, CheckedSignatures* checked = nullptr);
bool verify_member(const Signed<Member>& signed_member, std::string_view team_id,
                   CheckedSignatures* checked = nullptr);
bool verify_invite(const Signed<Invite>& signed_invite, std::string_view team_id,
                   CheckedSignatures* checked = nullptr);
bool verify_link(const Signed<Link>& signed_link, std::string_view team_id, CheckedSignatures* checked = nullptr);
bool verify_seal(const Signed<Seal>& signed_seal, std::string_view team_id, CheckedSignatures* checked = nullptr);
bool verify_witness(const Signed<Seal>& witness, std::string_view team_id, CheckedSignatures* checked = nullptr);
bool verify_approval(const Signed<Approval>& signed_approval, std::string_view team_name);
// Whether `by` signed exactly `bytes` with `sig` (the same check, for records written elsewhere).
bool verify_signed_bytes(const EndpointId& by, std::string_view sig, const std::string& bytes,
                         CheckedSignatures* checked = nullptr);

// The name of an invite in the ledger: BLAKE3 of the secret text as given, 64 lower-case hex characters.
std::string invite_hash(std::string_view secret);

}  // namespace zn::team
