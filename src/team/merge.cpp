#include "team/merge.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <limits>
#include <vector>

#include <fmt/format.h>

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

// A machine whose current record in ours is inactive (it left or was removed) vouches for nothing new.
bool retired(const TeamState& ours, const EndpointId& signer) {
  const auto* rec = find_member(ours, signer);
  return rec && !rec->body.active;
}

using BySigner = std::map<EndpointId, std::vector<const SignedMembers::value_type*>>;

BySigner index_by_signer(const SignedMembers& admissions) {
  BySigner out;
  for (const auto& entry : admissions)
    if (entry.second.by != entry.second.body.endpoint) out[entry.second.by].push_back(&entry);
  return out;
}

// One walk from the machines ours admits: an admission of theirs is taken once its signer is admitted,
// and the machines it admits (in theirs or already in ours) are walked in turn. Linear in both ledgers.
bool merge_admissions(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  if (theirs.admissions.empty()) return false;
  const BySigner ours_by = index_by_signer(ours.admissions);
  const BySigner theirs_by = index_by_signer(theirs.admissions);
  AdmittedSet admitted = admitted_endpoints(ours);
  std::vector<EndpointId> queue(admitted.begin(), admitted.end());
  bool changed = false;
  auto take = [&](const std::string& key, const Signed<Member>& rec) {
    if (ours.admissions.contains(key)) return false;
    if (key != key_hex(rec.body.endpoint) || !rec.body.active) return false;
    if (!within_future_bound(rec.body.ts, ctx)) return false;
    if (rec.by == rec.body.endpoint ? rec.by != ours.founder : !admitted.contains(rec.by) || retired(ours, rec.by))
      return false;
    if (!verify_member(rec, ours.id, ctx.checked)) return false;
    ours.admissions.emplace(key, rec);
    return changed = true;
  };
  auto admit = [&](const EndpointId& e) {
    if (admitted.insert(e).second) queue.push_back(e);
  };
  if (!admitted.contains(ours.founder)) {
    const std::string key = key_hex(ours.founder);
    if (auto it = theirs.admissions.find(key); it != theirs.admissions.end() && take(key, it->second))
      admit(ours.founder);
  }
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const EndpointId signer = queue[next];
    if (auto it = theirs_by.find(signer); it != theirs_by.end())
      for (const auto* entry : it->second)
        if (take(entry->first, entry->second)) admit(entry->second.body.endpoint);
    // Admissions ours held whose signer was out of reach until now.
    if (auto it = ours_by.find(signer); it != ours_by.end())
      for (const auto* entry : it->second) admit(entry->second.body.endpoint);
  }
  return changed;
}

// Persons with at least one active admitted machine in ours, with those machines: the person rule asks
// it once per record, so it is kept up to date as records are stored rather than scanned each time.
class ActiveByPerson {
 public:
  ActiveByPerson(const TeamState& ours, const AdmittedSet& admitted) : admitted_(admitted) {
    for (const auto& [key, rec] : ours.members) add(rec.body);
  }
  void add(const Member& m) {
    if (m.active && admitted_.contains(m.endpoint)) machines_[m.person].insert(m.endpoint);
  }
  void remove(const Member& m) {
    auto it = machines_.find(m.person);
    if (it == machines_.end()) return;
    it->second.erase(m.endpoint);
    if (it->second.empty()) machines_.erase(it);
  }
  bool has_other(const std::string& person, const EndpointId& e) const {
    auto it = machines_.find(person);
    return it != machines_.end() && (it->second.size() > 1 || !it->second.contains(e));
  }

 private:
  const AdmittedSet& admitted_;
  std::map<std::string, std::set<EndpointId>> machines_;
};

// The person rule for an active record of endpoint E under person P signed by `by`.
bool person_rule_allows(const TeamState& ours, const Signed<Member>& rec, const AdmittedSet& admitted,
                        const ActiveByPerson& people, const Context& ctx) {
  const std::string& person = rec.body.person;
  const EndpointId& e = rec.body.endpoint;
  const auto* signer = find_member(ours, rec.by);
  if (signer && signer->body.active && admitted.contains(signer->body.endpoint) && signer->body.person == person)
    return true;
  if (!people.has_other(person, e)) return true;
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

  ActiveByPerson people(ours, admitted);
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
    // A machine that left or was removed signs nothing new but its own leaving record.
    if (retired(ours, rec.by) && !(rec.by == body.endpoint && !body.active)) continue;
    if (body.active) {
      if (rec.by == body.endpoint && (body.endpoint != ours.founder || held != ours.members.end())) continue;
      if (!person_rule_allows(ours, rec, admitted, people, ctx)) continue;
    }
    if (!admitted.contains(rec.by) || !verify_member(rec, ours.id, ctx.checked)) continue;
    if (held != ours.members.end()) people.remove(held->second.body);
    people.add(body);
    ours.members.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
}

// A relay that does not parse would leave every machine unable to start its network, with no way left
// to spread a correction: such a meta is never taken.
bool relay_usable(const std::optional<std::string>& relay) { return !relay || quic::RelayUrl::parse(*relay); }

// Whether a signer may vouch for a record of theirs that ours does not hold.
bool may_vouch(const TeamState& ours, const EndpointId& by, const AdmittedSet& admitted) {
  return admitted.contains(by) && !retired(ours, by);
}

bool meta_acceptable(const TeamState& ours, const Signed<Meta>& m, const AdmittedSet& admitted, const Context& ctx) {
  return within_future_bound(m.body.ts, ctx) && may_vouch(ours, m.by, admitted) && relay_usable(m.body.relay) &&
         verify_meta(m, ours.id, ctx.checked);
}

bool merge_meta(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  const auto& m = theirs.meta;
  if (!is_newer(m, ours.meta) || !meta_acceptable(ours, m, admitted, ctx)) return false;
  ours.meta = m;
  return true;
}

bool link_acceptable(const TeamState& ours, const Signed<Link>& l, const AdmittedSet& admitted, const Context& ctx) {
  return within_future_bound(l.body.ts, ctx) && may_vouch(ours, l.by, admitted) && verify_link(l, ours.id, ctx.checked);
}

bool merge_link(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  if (!theirs.link) return false;
  const auto& l = *theirs.link;
  if (ours.link && !is_newer(l, *ours.link)) return false;
  if (!link_acceptable(ours, l, admitted, ctx)) return false;
  ours.link = l;
  return true;
}

bool invite_acceptable(const TeamState& ours, const std::string& key, const Signed<Invite>& rec,
                       const AdmittedSet& admitted, const Context& ctx) {
  return key == rec.body.hash && within_future_bound(rec.body.ts, ctx) && may_vouch(ours, rec.by, admitted) &&
         verify_invite(rec, ours.id, ctx.checked);
}

bool merge_invites(TeamState& ours, const TeamState& theirs, const AdmittedSet& admitted, const Context& ctx) {
  bool changed = false;
  for (const auto& [key, rec] : theirs.invites) {
    auto held = ours.invites.find(key);
    if (held != ours.invites.end() && !is_newer(rec, held->second)) continue;
    if (!invite_acceptable(ours, key, rec, admitted, ctx)) continue;
    ours.invites.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
}

// Whether `e` reaches the founder only through an admission signed by `gone` that theirs does not hold:
// a machine the departed one let in after the ledger that records its departure was written.
bool admitted_only_after(const EndpointId& e, const EndpointId& gone, const AdmissionParents& parents,
                         const TeamState& theirs) {
  EndpointId at = e;
  for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
    auto it = parents.find(at);
    if (it == parents.end()) return false;
    const Signed<Member>& admission = *it->second;
    if (admission.by == gone) {
      auto held = theirs.admissions.find(key_hex(admission.body.endpoint));
      return held == theirs.admissions.end() || held->second != admission;
    }
    at = admission.by;
  }
  return false;
}

// Machines whose departure ours learns from theirs. Either ours took theirs' leaving record, or ours
// holds a later active record of that machine signed by a machine it let in after the departure (the
// departed one vouching for itself through a machine of its own making): the leaving record is taken
// in its place.
std::vector<EndpointId> learn_departures(TeamState& ours, const TeamState& theirs,
                                         const std::set<EndpointId>& active_before, const Context& ctx) {
  std::vector<EndpointId> gone;
  AdmissionParents parents;
  const AdmissionDepths depths = admission_depths(ours, &parents);
  for (const auto& [key, leaving] : theirs.members) {
    const EndpointId& m = leaving.body.endpoint;
    if (leaving.body.active || key != key_hex(m)) continue;
    auto held = ours.members.find(key);
    if (held == ours.members.end()) continue;
    if (held->second == leaving) {
      if (active_before.contains(m)) gone.push_back(m);
      continue;
    }
    if (!held->second.body.active || !admitted_only_after(held->second.by, m, parents, theirs)) continue;
    if (!depths.contains(leaving.by) || !within_future_bound(leaving.body.ts, ctx)) continue;
    if (!verify_member(leaving, ours.id, ctx.checked)) continue;
    held->second = leaving;
    gone.push_back(m);
  }
  return gone;
}

bool own_leaving(const Signed<Member>& rec) { return rec.by == rec.body.endpoint && !rec.body.active; }
bool own_leaving(const Signed<Invite>&) { return false; }

// What ours holds signed by departed machines and theirs (which records the departure) lacks, and then
// by the machines that lose their admission with it, is dropped or set back to theirs' copy: signed
// after the departure, or never known to the ledger that carries it, it vouches for nothing. Machines
// they let in while they were members, and theirs holds, keep their place.
bool drop_after_departures(TeamState& ours, const TeamState& theirs, std::set<EndpointId> signers,
                           const Context& ctx) {
  bool changed = false;
  while (!signers.empty()) {
    const AdmittedSet admitted_before = admitted_endpoints(ours);
    auto drop_from = [&](auto& held_map, const auto& their_map) {
      for (auto it = held_map.begin(); it != held_map.end();) {
        const auto& rec = it->second;
        auto their = their_map.find(it->first);
        if (!signers.contains(rec.by) || own_leaving(rec) || (their != their_map.end() && their->second == rec)) {
          ++it;
          continue;
        }
        changed = true;
        it = held_map.erase(it);
      }
    };
    drop_from(ours.admissions, theirs.admissions);
    drop_from(ours.members, theirs.members);
    drop_from(ours.invites, theirs.invites);
    const AdmittedSet admitted = admitted_endpoints(ours);
    if (signers.contains(ours.meta.by) && ours.meta != theirs.meta && meta_acceptable(ours, theirs.meta, admitted, ctx)) {
      ours.meta = theirs.meta;
      changed = true;
    }
    if (ours.link && signers.contains(ours.link->by) && ours.link != theirs.link) {
      if (theirs.link && link_acceptable(ours, *theirs.link, admitted, ctx)) ours.link = theirs.link;
      else ours.link.reset();
      changed = true;
    }
    signers.clear();
    for (const auto& e : admitted_before)
      if (!admitted.contains(e)) signers.insert(e);
  }
  return changed;
}

std::set<EndpointId> active_machines(const TeamState& state) {
  std::set<EndpointId> out;
  for (const auto& [key, rec] : state.members)
    if (rec.body.active) out.insert(rec.body.endpoint);
  return out;
}

}  // namespace

void check_ledger_size(const TeamState& state) {
  auto check = [](std::size_t n, const char* what, std::size_t limit = kMaxLedgerEntries) {
    if (n > limit) throw Error(fmt::format("ledger too large: {} {} (at most {})", n, what, limit));
  };
  check(state.admissions.size(), "admissions");
  check(state.members.size(), "member records");
  check(state.invites.size(), "invites", kMaxLedgerInvites);
  check(state.attestations.size(), "sign-in proofs");
}

bool merge_state(TeamState& ours, const TeamState& theirs, const Context& given) {
  if (ours.id != theirs.id || ours.founder != theirs.founder) throw Error("state from a different team");
  check_ledger_size(theirs);
  CheckedSignatures own_checks;
  Context ctx = given;
  if (!ctx.checked) ctx.checked = &own_checks;

  const Attestations before = ours.attestations;
  const std::set<EndpointId> active_before = active_machines(ours);
  merge_offered_proofs(ours, theirs, ctx);

  bool changed = merge_admissions(ours, theirs, ctx);
  const AdmissionDepths depths = admission_depths(ours);
  AdmittedSet admitted;
  for (const auto& [e, d] : depths) admitted.insert(e);

  changed |= merge_members(ours, theirs, depths, admitted, ctx);
  changed |= merge_meta(ours, theirs, admitted, ctx);
  changed |= merge_link(ours, theirs, admitted, ctx);
  changed |= merge_invites(ours, theirs, admitted, ctx);

  const std::vector<EndpointId> gone = learn_departures(ours, theirs, active_before, ctx);
  if (!gone.empty()) {
    changed = true;
    drop_after_departures(ours, theirs, {gone.begin(), gone.end()}, ctx);
  }

  std::erase_if(ours.attestations, [&](const auto& entry) { return !ours.members.contains(entry.first); });
  check_ledger_size(ours);
  return changed || ours.attestations != before;
}

}  // namespace zn::team
