#pragma once
// Edits of the ledger that the team operations share, each signed by this machine with a version stamp
// above the record it replaces, and each with its history record (team/carried.hpp); the attestation queries and the same-account rule; and the blanking
// of other machines' texts before they are shown. Callers hold the daemon's state lock and save and
// broadcast the ledger afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ed25519.hpp"
#include "team/proof.hpp"
#include "team/records.hpp"
#include "team/sign.hpp"
#include "jws/jws.hpp"

namespace zn::team {

class History;

// What the ledger functions read from outside the ledger: the wall clock (ms since the epoch, 0
// before it) and the trusted key list (none: jws::trusted_keys()). Tests replace both.
struct Context {
  std::function<std::int64_t()> now_ms;
  const std::vector<jws::TrustedKey>* keys = nullptr;
  // Signatures already checked in this operation (a merge, a join); none: the merge keeps its own.
  CheckedSignatures* checked = nullptr;
  // The engine of the merged-into or edited ledger's history as it stands (a held ledger's): a merge then
  // judges only the records that ledger lacks, and puts the engine of the union in `united_history` (when
  // given); an edit hashes only the records it adds.
  const History* held_history = nullptr;
  std::shared_ptr<const History>* united_history = nullptr;

  std::int64_t now() const;
  std::int64_t now_seconds() const { return now() / 1000; }
  const std::vector<jws::TrustedKey>& trusted() const;
};

// The expiry of an invite that never expires: 2^61 - 1.
inline constexpr std::int64_t kNeverExpires = 2305843009213693951;

// The stamp of a record that replaces one stamped `old_ts` (0 when there is none): max(old_ts,
// now - 1) + 1, saturating.
std::int64_t next_ts(std::int64_t old_ts, std::int64_t now);

// The stamp of a record `key` signs in place of one stamped `old_ts`: next_ts over the larger of
// old_ts and the stamps of the signer's own admission and current record, so that whatever a machine
// signs comes after the record that made it a member, whatever the clocks of the two machines say.
std::int64_t signer_ts(const TeamState& state, const crypto::SigningKey& key, std::int64_t old_ts, const Context& ctx);

// Writes endpoint's member record signed by `key`; its first active record is also its admission.
void put_member(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint, std::string person,
                std::string machine, bool active, const Context& ctx = {});

// Signs `invite` and puts it under its hash, in place of one held there (made, used, or expired).
void put_invite(TeamState& state, const crypto::SigningKey& key, Invite invite, const Context& ctx = {});

// Removes a member: its record, inactive, signed by `key`, and the removal's seal listing the records
// signed by the removed machine that this ledger holds (but its invites): nothing else it signed, whatever
// its date, counts where the removal is held.
void remove_member(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint, std::string person,
                   std::string machine, const Context& ctx = {});
// Seals the record `state` holds as the current record of `endpoint`, signed by `key`: its removal by
// `key`, or `key`'s own leave.
void seal_removal(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint);
// Witnesses, as this machine (`key`) while it is an active member, every leave of another machine that
// is its current record, counts, and has no witness seal of this machine yet, nor kWitnessesKept of active
// members: a witness seal listing the records of the departed key it holds now. Whether it signed any.
bool witness_leaves(TeamState& state, const crypto::SigningKey& key, const Context& ctx = {});

// This machine leaves: its own record, inactive, sealed like a removal, so that nothing else its key
// signs counts where the leave is held.
void leave(TeamState& state, const crypto::SigningKey& key, std::string person, std::string machine,
           const Context& ctx = {});

// A new link secret with its never-expiring reusable invite, stamped after every removal the key signed
// (one made with it comes before it); the old link's invite expires now.
void rotate_link(TeamState& state, const crypto::SigningKey& key, const Context& ctx = {});

// Whether the current link can still let anyone in: its invite is in the ledger and was made by an
// active member (a joiner is refused an invite of a machine that left or was removed).
bool link_works(const TeamState& state);

// Re-signs the metadata with `relay` (none: the default relays); the name stays.
void set_meta_relay(TeamState& state, const crypto::SigningKey& key, std::optional<std::string> relay,
                    const Context& ctx = {});

// Each character below 32, from 127 to 159, U+2028 and U+2029 replaced by one space.
std::string blank_control_chars(std::string_view text);

using Attestations = std::map<std::string, std::string>;

// The stored proof of `endpoint`, checked without expiry (attestation_claims) or with it
// (valid_attestation); none when absent or failing.
std::optional<ProofClaims> attestation_claims(const Attestations& attestations, const EndpointId& endpoint,
                                              const Context& ctx = {});
std::optional<ProofClaims> valid_attestation(const Attestations& attestations, const EndpointId& endpoint,
                                             const Context& ctx = {});

// The member holds an unexpired proof whose name is its person.
bool has_valid_proof(const TeamState& state, const EndpointId& endpoint, const Context& ctx = {});

// Whether a machine whose proof has `claims` may carry `person`: another active admitted machine of
// that person holds a proof (expired or not) of the same account.
bool same_account_as_person(const TeamState& state, std::string_view person, const ProofClaims& claims,
                            const EndpointId& endpoint, const Context& ctx = {});

// Stores `proof` (trimmed) as endpoint's attestation when it checks (expiry aside) and is newer than a
// held proof that still checks (later iat; on equal iat the text that sorts later).
void add_attestation(TeamState& state, const EndpointId& endpoint, std::string_view proof, const Context& ctx = {});

}  // namespace zn::team
