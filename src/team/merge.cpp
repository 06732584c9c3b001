#include "team/merge.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "quic/types.hpp"
#include "team/members.hpp"
#include "team/sign.hpp"

namespace zn::team {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// A record dated beyond now + one day is not taken; the clock is read afresh for every record.
bool within_future_bound(std::int64_t ts, const Context& ctx) {
  const std::int64_t now = ctx.now();
  const std::int64_t bound = now > std::numeric_limits<std::int64_t>::max() - kDayMs
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : now + kDayMs;
  return ts <= bound;
}

std::optional<EndpointId> read_key(const std::string& text) {
  try {
    return parse_key_text(text);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void merge_offered_proofs(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  for (const auto& [key, proof] : theirs.attestations) {
    auto endpoint = read_key(key);
    if (!endpoint) continue;
    const std::string hex = key_hex(*endpoint);
    if (!ours.members.contains(hex) && !theirs.members.contains(hex)) continue;
    auto held = ours.attestations.find(hex);
    if (held != ours.attestations.end() && held->second == proof) continue;
    add_attestation(ours, *endpoint, proof, ctx);
  }
}

bool merge_admissions(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  bool changed = false;
  for (bool copied = !theirs.admissions.empty(); copied;) {
    copied = false;
    const AdmittedSet admitted = admitted_endpoints(ours);
    for (const auto& [key, rec] : theirs.admissions) {
      if (ours.admissions.contains(key)) continue;
      if (key != key_hex(rec.body.endpoint) || !rec.body.active) continue;
      if (!within_future_bound(rec.body.ts, ctx)) continue;
      const bool signer_ok = rec.by == rec.body.endpoint ? rec.by == ours.founder : admitted.contains(rec.by);
      if (!signer_ok || !verify_member(rec, ours.id)) continue;
      ours.admissions.emplace(key, rec);
      copied = changed = true;
    }
  }
  return changed;
}

// The person rule for an active record of endpoint E under person P signed by `by`.
bool person_rule_allows(const TeamState& ours, const Signed<Member>& rec, const AdmittedSet& admitted,
                        const Context& ctx) {
  const std::string& person = rec.body.person;
  const EndpointId& e = rec.body.endpoint;
  const auto* signer = find_member(ours, rec.by);
  if (signer && signer->body.active && admitted.contains(signer->body.endpoint) && signer->body.person == person)
    return true;
  bool other_of_person = false;
  for (const auto& [k, held] : ours.members) {
    const auto& b = held.body;
    if (b.active && admitted.contains(b.endpoint) && b.person == person && b.endpoint != e) {
      other_of_person = true;
      break;
    }
  }
  if (!other_of_person) return true;
  auto claims = attestation_claims(ours.attestations, e, ctx);
  return claims && same_account_as_person(ours, person, *claims, e, ctx);
}

bool merge_members(TeamState& ours, const TeamState& theirs, const AdmissionDepths& depths,
                   const AdmittedSet& admitted, const Context& ctx) {
  std::vector<std::pair<const std::string*, const Signed<Member>*>> order;
  order.reserve(theirs.members.size());
  for (const auto& [key, rec] : theirs.members) order.emplace_back(&key, &rec);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return compare_by_admission_depth(depths, *a.second, *b.second);
  });

  bool changed = false;
  for (const auto& [key_ptr, rec_ptr] : order) {
    const std::string& key = *key_ptr;
    const Signed<Member>& rec = *rec_ptr;
    const auto& body = rec.body;
    if (key != key_hex(body.endpoint)) continue;
    if (!is_member_name(body.person) || !is_member_name(body.machine)) continue;
    if (!within_future_bound(body.ts, ctx)) continue;
    auto held = ours.members.find(key);
    if (held != ours.members.end() && !is_newer(rec, held->second)) continue;
    if (body.active) {
      if (rec.by == body.endpoint && (body.endpoint != ours.founder || held != ours.members.end())) continue;
      if (!person_rule_allows(ours, rec, admitted, ctx)) continue;
    }
    if (!admitted.contains(rec.by) || !verify_member(rec, ours.id)) continue;
    ours.members.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
}

// A relay that does not parse would leave every machine unable to start its network, with no way left
// to spread a correction: such a meta is never taken.
bool relay_usable(const std::optional<std::string>& relay) { return !relay || quic::RelayUrl::parse(*relay); }

bool merge_meta(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  const auto& m = theirs.meta;
  if (!is_newer(m, ours.meta) || !within_future_bound(m.body.ts, ctx) || !admitted.contains(m.by)) return false;
  if (!relay_usable(m.body.relay) || !verify_meta(m, ours.id)) return false;
  ours.meta = m;
  return true;
}

bool merge_link(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  if (!theirs.link) return false;
  const auto& l = *theirs.link;
  if (ours.link && !is_newer(l, *ours.link)) return false;
  if (!within_future_bound(l.body.ts, ctx) || !admitted.contains(l.by) || !verify_link(l, ours.id)) return false;
  ours.link = l;
  return true;
}

bool merge_invites(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  bool changed = false;
  for (const auto& [key, rec] : theirs.invites) {
    if (key != rec.body.hash || !within_future_bound(rec.body.ts, ctx)) continue;
    auto held = ours.invites.find(key);
    if (held != ours.invites.end() && !is_newer(rec, held->second)) continue;
    if (!admitted.contains(rec.by) || !verify_invite(rec, ours.id)) continue;
    ours.invites.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
}

}  // namespace

bool merge_state(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  if (ours.id != theirs.id || ours.founder != theirs.founder) throw Error("state from a different team");
  const Attestations before = ours.attestations;
  merge_offered_proofs(ours, theirs, ctx);

  bool changed = merge_admissions(ours, theirs, ctx);
  const AdmissionDepths depths = admission_depths(ours);
  AdmittedSet admitted;
  for (const auto& [e, d] : depths) admitted.insert(e);

  changed |= merge_members(ours, theirs, depths, admitted, ctx);
  changed |= merge_meta(ours, theirs, admitted, ctx);
  changed |= merge_link(ours, theirs, admitted, ctx);
  changed |= merge_invites(ours, theirs, admitted, ctx);

  std::erase_if(ours.attestations, [&](const auto& entry) { return !ours.members.contains(entry.first); });
  return changed || ours.attestations != before;
}

}  // namespace zn::team
