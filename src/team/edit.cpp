/*
 * Changes a TeamState in memory by signing records with this machine's key. A member, invite, link
 * or metadata edit takes its stamp, signs, stores the record and then hands the same record as
 * JSON to record_edit, which extends the history; seals and witness seals go into the ledger
 * alone. A removal must store the inactive record before it is sealed, since the seal is read off
 * the stored record. The remaining functions read the stored sign-in proofs against member
 * records, keep the better of two proofs, and clean text for display.
 */
#include "team/edit.hpp"

#include <array>
#include <limits>
#include <map>
#include <set>

#include "crypto/encoding.hpp"
#include "team/carried.hpp"
#include "team/members.hpp"
#include "team/sign.hpp"
#include "text/unicode.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace zn::team {

std::int64_t Context::now() const {
  std::int64_t t = now_ms ? now_ms() : util::now_ms();
  // A clock set before the epoch reads as 0, so the `now - 1` in next_ts is at least -1 and cannot
  // underflow.
  return t < 0 ? 0 : t;
}

const std::vector<jws::TrustedKey>& Context::trusted() const { return keys ? *keys : jws::trusted_keys(); }

std::int64_t next_ts(std::int64_t old_ts, std::int64_t now) {
  // With now 1000, an old stamp of 500 gives 1000, one of 1000 gives 1001, and one of 5000, from a
  // clock running ahead, gives 5001.
  std::int64_t base = std::max(old_ts, now - 1);
  // At the largest value the stamp stays where it is, as adding one would overflow a signed
  // integer.
  return base == std::numeric_limits<std::int64_t>::max() ? base : base + 1;
}

std::int64_t signer_ts(const TeamState& state, const crypto::SigningKey& key, std::int64_t old_ts, const Context& ctx) {
  const EndpointId me = key.public_key();
  std::int64_t floor = old_ts;
  if (const auto* own = find_member(state, me)) floor = std::max(floor, own->body.ts);
  // Looked up apart from the member record: put_member replaces that one but keeps the first
  // admission, so the two stamps can differ. With an old stamp of 100, an own record of 700 and a
  // clock at 500, the result is 701.
  if (auto it = state.admissions.find(key_hex(me)); it != state.admissions.end())
    floor = std::max(floor, it->second.body.ts);
  return next_ts(floor, ctx.now());
}

void put_member(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint, std::string person,
                std::string machine, bool active, const Context& ctx) {
  const auto* held = find_member(state, endpoint);
  const std::int64_t old_ts = held ? held->body.ts : 0;
  Member body{endpoint, std::move(person), std::move(machine), active, signer_ts(state, key, old_ts, ctx)};
  auto rec = sign_member(std::move(body), key, state.id);
  // The JSON and the stamp are taken now, because `rec` is moved into the member map before the
  // history record is made.
  std::string json = signed_json(rec);
  const std::int64_t ts = rec.body.ts;
  const std::string k = key_hex(endpoint);
  // Keeps an admission already held, so a later active record changes only `members`. It copies
  // `rec`, which the next statement still needs.
  if (active) state.admissions.try_emplace(k, rec);
  state.members.insert_or_assign(k, std::move(rec));
  // An inactive record is a leave when the key signs it for itself and a removal when it signs for
  // another; the history judges the two by different rules.
  const RecordKind kind = active                           ? RecordKind::kAdmit
                          : endpoint == key.public_key() ? RecordKind::kLeave
                                                         : RecordKind::kRemove;
  record_edit(state, key, kind, endpoint, {}, std::move(json), ctx, ts);
}

void put_invite(TeamState& state, const crypto::SigningKey& key, Invite invite, const Context& ctx) {
  auto rec = sign_invite(std::move(invite), key, state.id);
  std::string hash = rec.body.hash;
  std::string json = signed_json(rec);
  const std::int64_t ts = rec.body.ts;
  state.invites.insert_or_assign(hash, std::move(rec));
  // The hash travels as the subject, by which the history's outcome tells one invite's records
  // from another's and picks the newest of each.
  record_edit(state, key, RecordKind::kInvite, key.public_key(), std::move(hash), std::move(json), ctx, ts);
}

void remove_member(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint, std::string person,
                   std::string machine, const Context& ctx) {
  // The order matters: sealing first would seal the endpoint's previous record, or throw where it
  // has none.
  put_member(state, key, endpoint, std::move(person), std::move(machine), false, ctx);
  seal_removal(state, key, endpoint);
}

void leave(TeamState& state, const crypto::SigningKey& key, std::string person, std::string machine,
           const Context& ctx) {
  remove_member(state, key, key.public_key(), std::move(person), std::move(machine), ctx);
}

namespace {

// The signatures of the records `endpoint` signed that `state` holds: its admissions and member records,
// meta and link, and its witness seals. Its invites are left out: they count only while their maker is
// a member.
std::vector<std::string> signed_by(const TeamState& state, const EndpointId& endpoint) {
  // A set, because a machine's first active record sits in both `admissions` and `members` with
  // one signature. It also sorts the list, so the same holdings give the same list.
  std::set<std::string> held;
  for (const auto* records : {&state.admissions, &state.members})
    for (const auto& [k, rec] : *records)
      if (rec.by == endpoint) held.insert(rec.sig);
  if (state.meta.by == endpoint) held.insert(state.meta.sig);
  if (state.link && state.link->by == endpoint) held.insert(state.link->sig);
  for (const auto& [k, rec] : state.witnesses)
    if (rec.by == endpoint) held.insert(rec.sig);
  return std::vector<std::string>(held.begin(), held.end());
}

}  // namespace

void seal_removal(TeamState& state, const crypto::SigningKey& key, const EndpointId& endpoint) {
  // `at` throws std::out_of_range when the ledger holds no record of the endpoint. For a leave,
  // signed_by lists the leave itself too, as the departing key signed it.
  const Signed<Member>& removal = state.members.at(key_hex(endpoint));
  Seal seal{endpoint, removal.sig, signed_by(state, endpoint)};
  // Keyed by the removal's signature, not by the endpoint, so a machine removed again after coming
  // back gets a second seal beside the first.
  state.seals.insert_or_assign(removal.sig, sign_seal(std::move(seal), key, state.id));
}

bool witness_leaves(TeamState& state, const crypto::SigningKey& key, const Context& ctx) {
  const EndpointId me = key.public_key();
  // One witness seal of each departed key: its list stays what this machine held when it took the leave.
  std::set<EndpointId> witnessed;
  for (const auto& [k, rec] : state.witnesses)
    if (rec.by == me) witnessed.insert(rec.body.endpoint);
  std::vector<const Signed<Member>*> leaves;
  // A leave is an inactive record its own endpoint signed; removals by others are passed over. The
  // pointers stay good because `members` is not changed below.
  for (const auto& [k, rec] : state.members)
    if (!rec.body.active && rec.by == rec.body.endpoint && rec.by != me && !witnessed.contains(rec.by))
      leaves.push_back(&rec);
  // Leaves before Standing is built, so the usual call with nothing to witness costs only the two
  // scans.
  if (leaves.empty()) return false;
  const Standing standing(state, {}, &ctx);
  if (!standing.active(me)) return false;
  // Nor once kWitnessesKept active members have witnessed that key: prune keeps no more.
  std::map<EndpointId, std::size_t> by_members;
  for (const auto& [k, rec] : state.witnesses)
    if (standing.active(rec.by)) ++by_members[rec.body.endpoint];
  // The seals are gathered first and stored after the loop, so the ledger does not change while
  // the leaves are weighed against `standing`.
  std::vector<Signed<Seal>> made;
  for (const auto* rec : leaves)
    if (standing.counts(*rec) && by_members[rec->by] < kWitnessesKept)
      made.push_back(sign_witness(Seal{rec->body.endpoint, rec->sig, signed_by(state, rec->body.endpoint)}, key, state.id));
  for (auto& w : made) {
    std::string k = witness_key(w.body.removal, me);
    state.witnesses.insert_or_assign(std::move(k), std::move(w));
  }
  return !made.empty();
}

void rotate_link(TeamState& state, const crypto::SigningKey& key, const Context& ctx) {
  const std::int64_t now = ctx.now();
  if (state.link) {
    auto it = state.invites.find(invite_hash(state.link->body.secret));
    if (it != state.invites.end()) {
      // A copy, since put_invite replaces the entry `it` points at. The new stamp lies above the
      // old one, so the expired version supersedes the working one.
      Invite old = it->second.body;
      old.expires = now;
      old.ts = signer_ts(state, key, old.ts, ctx);
      put_invite(state, key, std::move(old), ctx);
    }
  }
  std::array<std::uint8_t, 16> raw{};
  util::random_bytes(raw);
  // The 16 random bytes become 32 hex digits. The link carries this secret, while its invite is
  // stored under the hash alone.
  const std::string secret = crypto::hex(raw);
  const std::string hash = invite_hash(secret);
  // Stamped after every removal this key signed: a link made with a removal (`remove` hands it out)
  // counts as made after it, so it lets the removed machine back in; one made before does not.
  std::int64_t removals = 0;
  for (const auto& [k, rec] : state.members)
    if (rec.by == key.public_key() && !rec.body.active && rec.body.endpoint != rec.by)
      removals = std::max(removals, rec.body.ts);
  // With the clock at 8000 and a removal stamped 9000, the invite gets 9001. The key's own leave
  // is not among `removals`, though signer_ts still counts its current record.
  const std::int64_t made = std::max(now, signer_ts(state, key, removals, ctx));
  put_invite(state, key, Invite{hash, kNeverExpires, std::nullopt, std::nullopt, made, true}, ctx);
  const std::int64_t old_link_ts = state.link ? state.link->body.ts : 0;
  // The link is stamped against the link it replaces, separately from the invite, which has its
  // own stamp.
  state.link = sign_link(Link{secret, signer_ts(state, key, old_link_ts, ctx)}, key, state.id);
  record_edit(state, key, RecordKind::kLink, key.public_key(), {}, signed_json(*state.link), ctx, state.link->body.ts);
}

bool link_works(const TeamState& state) {
  if (!state.link) return false;
  // Invites are found by hash, so the secret is hashed first; a link whose invite is absent does
  // not work.
  auto it = state.invites.find(invite_hash(state.link->body.secret));
  return it != state.invites.end() && is_active_member(state, it->second.by);
}

void set_meta_relay(TeamState& state, const crypto::SigningKey& key, std::optional<std::string> relay,
                    const Context& ctx) {
  // The name is copied from the current metadata because the whole record is signed anew, not the
  // relay alone.
  Meta meta{state.meta.body.name, std::move(relay), signer_ts(state, key, state.meta.body.ts, ctx)};
  state.meta = sign_meta(std::move(meta), key, state.id);
  record_edit(state, key, RecordKind::kMeta, key.public_key(), {}, signed_json(state.meta), ctx, state.meta.body.ts);
}

std::string blank_control_chars(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  std::size_t pos = 0;
  while (pos < t.size()) {
    // Decodes whole characters rather than bytes: the second byte of "À" (C3 80) lies in the
    // control range and must not be blanked. Each control character gives its own space, so a CR
    // LF pair becomes two.
    char32_t c = text::next_scalar(t, pos);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029)
      out += ' ';
    else
      text::append_utf8(out, c);
  }
  return out;
}

namespace {

std::optional<ProofClaims> stored_claims(const Attestations& attestations, const EndpointId& endpoint,
                                         const Context& ctx, bool check_expiry) {
  auto it = attestations.find(key_hex(endpoint));
  if (it == attestations.end()) return std::nullopt;
  // A proof that fails the check is answered like an absent one, so callers need not handle the
  // Error.
  try {
    return check_signin_proof(it->second, endpoint, ctx.now_seconds(), ctx.trusted(), check_expiry);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<ProofClaims> attestation_claims(const Attestations& attestations, const EndpointId& endpoint,
                                              const Context& ctx) {
  return stored_claims(attestations, endpoint, ctx, false);
}

std::optional<ProofClaims> valid_attestation(const Attestations& attestations, const EndpointId& endpoint,
                                             const Context& ctx) {
  return stored_claims(attestations, endpoint, ctx, true);
}

bool has_valid_proof(const TeamState& state, const EndpointId& endpoint, const Context& ctx) {
  const auto* rec = find_member(state, endpoint);
  if (!rec) return false;
  auto claims = valid_attestation(state.attestations, endpoint, ctx);
  // A proof that checks is not enough: the name must equal the member's person exactly, so it
  // stops counting once the person is changed.
  return claims && claims->name == rec->body.person;
}

bool same_account_as_person(const TeamState& state, std::string_view person, const ProofClaims& claims,
                            const EndpointId& endpoint, const Context& ctx) {
  if (claims.name != person) return false;
  const AdmittedSet admitted = active_member_endpoints(state);
  auto it = state.members.cbegin();
  while (const auto* rec = next_active_member(it, state.members.cend(), admitted)) {
    // The endpoint's own proof cannot vouch for itself; another machine has to. Skipping relies on
    // next_active_member having moved `it` on.
    if (rec->body.person != person || rec->body.endpoint == endpoint) continue;
    auto other = attestation_claims(state.attestations, rec->body.endpoint, ctx);
    // The name alone does not decide: two accounts both named "ana" with different `sub` do not
    // match. Where no other machine of the person holds a proof that checks, the answer is false.
    if (other && other->name == person && other->sub == claims.sub) return true;
  }
  return false;
}

void add_attestation(TeamState& state, const EndpointId& endpoint, std::string_view proof, const Context& ctx) {
  const std::string_view text = text::trim_white_space(proof);
  ProofClaims fresh;
  try {
    // Checked before anything is stored, so a failing proof leaves the held one as it was.
    fresh = check_signin_proof(text, endpoint, ctx.now_seconds(), ctx.trusted(), false);
  } catch (const Error&) {
    return;
  }
  const std::string k = key_hex(endpoint);
  // A held proof that no longer checks yields no claims and is replaced whatever its iat.
  if (auto held = attestation_claims(state.attestations, endpoint, ctx)) {
    const std::string& held_text = state.attestations.at(k);
    // The comparison of texts gives two proofs with one iat a fixed winner, so ledgers that
    // receive them in different orders keep the same one.
    bool better = fresh.iat > held->iat || (fresh.iat == held->iat && text > std::string_view(held_text));
    if (!better) return;
  }
  state.attestations.insert_or_assign(k, std::string(text));
}

}  // namespace zn::team
