#include "team/merge.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <limits>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "quic/types.hpp"
#include "team/carried.hpp"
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

// One walk from the machines ours admits: an admission of theirs is taken once its signer is admitted,
// and the machines it admits (in theirs or already in ours) are walked in turn. Linear in both ledgers.
// Whether an admission counts is the replay's to say; the union of admissions is kept whatever it says.
using BySigner = std::map<EndpointId, std::vector<const SignedMembers::value_type*>>;

BySigner index_by_signer(const SignedMembers& admissions) {
  BySigner out;
  for (const auto& entry : admissions)
    if (entry.second.by != entry.second.body.endpoint) out[entry.second.by].push_back(&entry);
  return out;
}

bool merge_admissions(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  if (theirs.admissions.empty()) return false;
  const BySigner ours_by = index_by_signer(ours.admissions);
  const BySigner theirs_by = index_by_signer(theirs.admissions);
  AdmittedSet admitted = admitted_endpoints(ours);
  std::vector<EndpointId> queue(admitted.begin(), admitted.end());
  bool changed = false;
  // Two admissions of one machine: the older (ts, then sig) is kept, whichever came first, unless its
  // signer was let in through that machine (a cycle would cut both off).
  // Each admitted machine's admitter, kept as admissions are taken: the walk up from a signer (which is
  // admitted) follows the chain the replay sees, without recomputing the chains for each admission.
  std::map<EndpointId, EndpointId> admitter;
  for (const auto& [key, rec] : ours.admissions)
    if (rec.by != rec.body.endpoint) admitter.emplace(rec.body.endpoint, rec.by);
  auto through = [&](EndpointId signer, const EndpointId& e) {
    for (std::size_t steps = 0; steps <= admitter.size(); ++steps) {
      if (signer == e) return true;
      auto it = admitter.find(signer);
      if (it == admitter.end()) return false;
      signer = it->second;
    }
    return true;
  };
  auto take = [&](const std::string& key, const Signed<Member>& rec) {
    auto held = ours.admissions.find(key);
    if (held != ours.admissions.end() &&
        (held->second == rec || !is_newer(held->second, rec) || rec.by == rec.body.endpoint))
      return false;
    if (key != key_hex(rec.body.endpoint) || !rec.body.active) return false;
    if (!within_future_bound(rec.body.ts, ctx)) return false;
    if (rec.by == rec.body.endpoint ? rec.by != ours.founder : !admitted.contains(rec.by)) return false;
    if (!verify_member(rec, ours.id, ctx.checked)) return false;
    if (held != ours.admissions.end()) {
      if (through(rec.by, rec.body.endpoint)) return false;
      held->second = rec;
      admitter.insert_or_assign(rec.body.endpoint, rec.by);
      changed = true;
      return false;  // the machine was admitted already
    }
    ours.admissions.emplace(key, rec);
    if (rec.by != rec.body.endpoint) admitter.insert_or_assign(rec.body.endpoint, rec.by);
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

// Theirs' member records that may take part: well formed, not dated beyond the bound, signed by an
// admitted machine, with a good signature. Whether they count is the replay's to say.
std::vector<const Signed<Member>*> offered_members(const TeamState& ours, const TeamState& theirs,
                                                   const AdmissionDepths& depths, const Context& ctx) {
  std::vector<const Signed<Member>*> out;
  for (const auto& [key, rec] : theirs.members) {
    const auto& body = rec.body;
    auto mine = ours.members.find(key);
    if (mine != ours.members.end() && mine->second == rec) continue;
    if (key != key_hex(body.endpoint)) continue;
    if (!is_member_name(body.person) || !is_member_name(body.machine)) continue;
    if (!within_future_bound(body.ts, ctx)) continue;
    if (!depths.contains(rec.by) || !depths.contains(body.endpoint)) continue;
    if (body.active && rec.by == body.endpoint && body.endpoint != ours.founder) continue;
    if (!verify_member(rec, ours.id, ctx.checked)) continue;
    out.push_back(&rec);
  }
  return out;
}

// Theirs' seals of one kind into ours: two under one key, the one whose signature sorts first,
// whichever came first, so that every machine keeps the same; one that does not `fit` its key or whose
// signature does not `verify` is not taken, nor a new one once ours holds `room`. Whether one bounds
// anything is the replay's to say, and prune drops those whose exit is not held.
template <typename Fits, typename Verify>
bool merge_sealed(SignedSeals& ours, const SignedSeals& theirs, std::size_t room, Fits fits, Verify verify) {
  bool changed = false;
  for (const auto& [key, rec] : theirs) {
    auto held = ours.find(key);
    if ((held != ours.end() && !(rec.sig < held->second.sig)) || (held == ours.end() && ours.size() >= room) ||
        !fits(key, rec) || rec.body.held.size() > kMaxSealed || !verify(rec))
      continue;
    ours.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
}

// A seal is held under the signature of the exit it seals, signed by that exit's signer (two of one
// exit: only a key re-sealing its own leave makes them). A witness seal under its signer's key for that
// leave, never signed by the key that left.
void merge_seals(TeamState& ours, const TeamState& theirs, const Context& ctx) {
  merge_sealed(
      ours.seals, theirs.seals, std::numeric_limits<std::size_t>::max(),
      [](const std::string& key, const Signed<Seal>& rec) { return key == rec.body.removal; },
      [&](const Signed<Seal>& rec) { return verify_seal(rec, ours.id, ctx.checked); });
  merge_sealed(
      ours.witnesses, theirs.witnesses, std::numeric_limits<std::size_t>::max(),
      [](const std::string& key, const Signed<Seal>& rec) {
        return rec.by != rec.body.endpoint && key == witness_key(rec.body.removal, rec.by);
      },
      [&](const Signed<Seal>& rec) { return verify_witness(rec, ours.id, ctx.checked); });
}

// A record that counts beats one that does not; between two alike, the newer wins.
template <typename T>
bool better(const Signed<T>& a, bool a_counts, const Signed<T>& b, bool b_counts) {
  if (a_counts != b_counts) return a_counts;
  return is_newer(a, b);
}

// Each machine's current record: the newest one that counts of ours and theirs; where neither counts,
// the newer (so both sides still pick alike). A record that does not count never replaces one that
// does; one ours holds that has stopped counting gives way to an older one that does. A machine whose
// current record does not count is no member (team::Standing).
bool choose_members(TeamState& ours, const std::vector<const Signed<Member>*>& offered, const Standing& pool) {
  struct Pick {
    const Signed<Member>* rec;
    bool counts;
  };
  std::map<std::string, Pick> best;
  auto consider = [&](const std::string& key, const Signed<Member>& rec) {
    const bool c = pool.counts(rec);
    auto [it, fresh] = best.try_emplace(key, Pick{&rec, c});
    if (!fresh && better(rec, c, *it->second.rec, it->second.counts)) it->second = Pick{&rec, c};
  };
  for (const auto& [key, rec] : ours.members) consider(key, rec);
  for (const auto* rec : offered) consider(key_hex(rec->body.endpoint), *rec);
  bool changed = false;
  for (const auto& [key, pick] : best) {
    auto held = ours.members.find(key);
    if (held != ours.members.end() && held->second == *pick.rec) continue;
    Signed<Member> copy = *pick.rec;
    ours.members.insert_or_assign(key, std::move(copy));
    changed = true;
  }
  return changed;
}

// A relay that does not parse would leave every machine unable to start its network, with no way left
// to spread a correction: such a meta is never taken.
bool relay_usable(const std::optional<std::string>& relay) { return !relay || quic::RelayUrl::parse(*relay); }

template <typename T>
bool counts(const Signed<T>& rec, const Standing& pool) {
  return pool.signed_while_active(rec.by, rec.sig, rec.body.ts);
}

bool merge_meta(TeamState& ours, const TeamState& theirs, const Standing& pool, const Context& ctx) {
  const auto& m = theirs.meta;
  if (m == ours.meta || !better(m, counts(m, pool), ours.meta, counts(ours.meta, pool))) return false;
  if (!within_future_bound(m.body.ts, ctx) || !relay_usable(m.body.relay) || !verify_meta(m, ours.id, ctx.checked))
    return false;
  ours.meta = m;
  return true;
}

bool merge_link(TeamState& ours, const TeamState& theirs, const Standing& pool, const Context& ctx) {
  if (!theirs.link || theirs.link == ours.link) return false;
  const auto& l = *theirs.link;
  const bool theirs_count = counts(l, pool);
  if (ours.link ? !better(l, theirs_count, *ours.link, counts(*ours.link, pool)) : !theirs_count) return false;
  if (!within_future_bound(l.body.ts, ctx) || !verify_link(l, ours.id, ctx.checked)) return false;
  ours.link = l;
  return true;
}

bool merge_invites(TeamState& ours, const TeamState& theirs, const Standing& pool, const Context& ctx) {
  bool changed = false;
  for (const auto& [key, rec] : theirs.invites) {
    auto held = ours.invites.find(key);
    const bool theirs_count = counts(rec, pool);
    if (held == ours.invites.end() ? !theirs_count
                                   : held->second == rec || !better(rec, theirs_count, held->second, counts(held->second, pool)))
      continue;
    if (key != rec.body.hash || !within_future_bound(rec.body.ts, ctx) || !verify_invite(rec, ours.id, ctx.checked))
      continue;
    ours.invites.insert_or_assign(key, rec);
    changed = true;
  }
  return changed;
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
  check(state.seals.size(), "seals");
  check(state.witnesses.size(), "witness seals", kMaxLedgerWitnesses);
  check(state.history.size(), "history records", kMaxHistoryRecords);
}

namespace {

constexpr std::int64_t kWeekMs = 7 * kDayMs;

void drop_machine(TeamState& state, const std::string& key) {
  state.admissions.erase(key);
  state.members.erase(key);
}

// Oldest first by (ts, sig).
template <typename T>
bool older(const Signed<T>* a, const Signed<T>* b) {
  return is_newer(*b, *a);
}

// Admissions past a member's share, and what no admission chain reaches.
void prune_unreachable(TeamState& state) {
  std::map<EndpointId, std::vector<const Signed<Member>*>> by_signer;
  for (const auto& [key, rec] : state.admissions)
    if (rec.by != rec.body.endpoint) by_signer[rec.by].push_back(&rec);
  std::vector<std::string> over_share;
  for (auto& [signer, admitted] : by_signer) {
    if (admitted.size() <= kAdmissionShare) continue;
    std::sort(admitted.begin(), admitted.end(), older<Member>);
    for (std::size_t i = kAdmissionShare; i < admitted.size(); ++i) over_share.push_back(key_hex(admitted[i]->body.endpoint));
  }
  for (const auto& key : over_share) drop_machine(state, key);

  const AdmissionDepths depths = admission_depths(state);
  std::erase_if(state.admissions, [&](const auto& e) { return !depths.contains(e.second.body.endpoint); });
  std::erase_if(state.members, [&](const auto& e) { return !depths.contains(e.second.body.endpoint); });
}

// Dropping these changes nobody else's standing: nothing they signed counts, or nothing they signed is
// held.
void prune_machines(TeamState& state, const Standing& standing) {
  // Machines that never counted, and those past the room that left or were removed: kept while a
  // machine they let in is kept.
  std::set<EndpointId> drop;
  for (const auto& [key, rec] : state.admissions) {
    const EndpointId& e = rec.body.endpoint;
    const auto* current = find_member(state, e);
    // Its own leaving record keeps a machine out should its admission come to count later.
    if (e != state.founder && !standing.ever_active(e) && !(current && current->by == e && !current->body.active))
      drop.insert(e);
  }
  // From each kept machine up its admitters while they were to go: each machine is kept at most once, so
  // a long chain costs one walk, not one pass over the ledger per link.
  std::map<EndpointId, EndpointId> admitter;
  for (const auto& [key, rec] : state.admissions)
    if (rec.by != rec.body.endpoint) admitter.emplace(rec.body.endpoint, rec.by);
  for (const auto& [key, rec] : state.admissions) {
    if (drop.contains(rec.body.endpoint) || rec.by == rec.body.endpoint) continue;
    for (EndpointId up = rec.by; drop.erase(up);) {
      auto next = admitter.find(up);
      if (next == admitter.end()) break;
      up = next->second;
    }
  }
  if (state.admissions.size() - drop.size() > kRoomForMachines) {
    std::set<EndpointId> signers{state.meta.by};
    if (state.link) signers.insert(state.link->by);
    for (const auto* records : {&state.admissions, &state.members})
      for (const auto& [key, rec] : *records)
        if (rec.by != rec.body.endpoint) signers.insert(rec.by);
    for (const auto& [key, rec] : state.invites) signers.insert(rec.by);
    std::vector<const Signed<Member>*> gone;
    for (const auto& [key, rec] : state.members)
      if (!standing.active(rec.body.endpoint) && rec.body.endpoint != state.founder &&
          !signers.contains(rec.body.endpoint) && !drop.contains(rec.body.endpoint))
        gone.push_back(&rec);
    std::sort(gone.begin(), gone.end(), older<Member>);
    for (std::size_t i = 0; i < gone.size() && state.admissions.size() - drop.size() > kRoomForMachines; ++i)
      drop.insert(gone[i]->body.endpoint);
  }
  for (const auto& e : drop) drop_machine(state, key_hex(e));
}

void prune_invites(TeamState& state, const Standing& standing, const Context& ctx) {
  const AdmittedSet& active = standing.active_set();
  const std::int64_t now = ctx.now();
  const std::int64_t stale = now < std::numeric_limits<std::int64_t>::min() + kWeekMs ? now : now - kWeekMs;
  const std::string link_invite = state.link ? invite_hash(state.link->body.secret) : std::string();
  std::erase_if(state.invites, [&](const auto& e) {
    return !active.contains(e.second.by) || !counts(e.second, standing) ||
           (e.first != link_invite && e.second.body.expires <= stale);
  });
  const std::size_t share = std::max<std::size_t>(1, kMaxLedgerInvites / std::max<std::size_t>(1, active.size()) - 1);
  std::map<EndpointId, std::vector<const Signed<Invite>*>> by_signer;
  for (const auto& [key, rec] : state.invites)
    if (key != link_invite) by_signer[rec.by].push_back(&rec);
  std::vector<std::string> over;
  for (auto& [signer, made] : by_signer) {
    if (made.size() <= share) continue;
    std::sort(made.begin(), made.end(), [](const auto* a, const auto* b) { return is_newer(*a, *b); });
    for (std::size_t i = share; i < made.size(); ++i) over.push_back(made[i]->body.hash);
  }
  for (const auto& key : over) state.invites.erase(key);
}

// A witness seal while its machine's current record is a leave of its own: the leave it names, or
// another that took that one's place (its list still says what the key signed before it left). Only
// those of admitted machines: a key never let in vouches for nothing. Of each departed key, the seals
// of the kWitnessesKept machines that are active members first, then let in first (by their admission's
// stamp and signature), so the count stays within kMaxLedgerWitnesses whatever the team's size and
// history, and every member keeps the same ones.
void prune_witnesses(TeamState& state, const Standing& standing) {
  using Rank = std::tuple<bool, std::int64_t, std::string_view, std::string_view>;
  std::map<EndpointId, std::vector<std::pair<Rank, std::string_view>>> by_key;  // rank, witness key
  std::vector<std::string> drop;
  for (const auto& [key, w] : state.witnesses) {
    const auto* rec = find_member(state, w.body.endpoint);
    auto admission = state.admissions.find(key_hex(w.by));
    if (!rec || rec->body.active || rec->by != rec->body.endpoint || admission == state.admissions.end()) {
      drop.push_back(key);
      continue;
    }
    by_key[w.body.endpoint].emplace_back(
        Rank{!standing.active(w.by), admission->second.body.ts, admission->second.sig, w.sig}, key);
  }
  for (auto& [departed, seals] : by_key) {
    if (seals.size() <= kWitnessesKept) continue;
    std::sort(seals.begin(), seals.end());
    for (std::size_t i = kWitnessesKept; i < seals.size(); ++i) drop.emplace_back(seals[i].second);
  }
  for (const auto& key : drop) state.witnesses.erase(key);
}

}  // namespace

void prune(TeamState& state, const Context& ctx) {
  prune_unreachable(state);
  const Standing standing(state, {}, &ctx);
  prune_machines(state, standing);
  prune_invites(state, standing, ctx);
  std::erase_if(state.attestations, [&](const auto& entry) { return !state.members.contains(entry.first); });
  // A seal lasts as long as its removal is the machine's current record.
  std::erase_if(state.seals, [&](const auto& entry) {
    const auto* rec = find_member(state, entry.second.body.endpoint);
    return !rec || rec->sig != entry.first || rec->by != entry.second.by;
  });
  prune_witnesses(state, standing);
}

namespace {

template <typename Map>
bool holds_all(const Map& ours, const Map& theirs) {
  for (const auto& [key, rec] : theirs)
    if (auto it = ours.find(key); it == ours.end() || !(it->second == rec)) return false;
  return true;
}

// Whether every record of `theirs` is one ours holds: such a copy offers nothing, and no record of
// ours is replaced or weighed again.
bool holds_all_of(const TeamState& ours, const TeamState& theirs) {
  return ours.meta == theirs.meta && (!theirs.link || ours.link == theirs.link) &&
         holds_all(ours.admissions, theirs.admissions) && holds_all(ours.members, theirs.members) &&
         holds_all(ours.invites, theirs.invites) && holds_all(ours.attestations, theirs.attestations) &&
         holds_all(ours.seals, theirs.seals) && holds_all(ours.witnesses, theirs.witnesses) &&
         holds_history(ours, theirs);
}

std::size_t record_count(const TeamState& state) {
  return state.admissions.size() + state.members.size() + state.invites.size() + state.attestations.size() +
         state.seals.size() + state.witnesses.size();
}

}  // namespace

std::vector<std::string> set_aside(const TeamState& state, const std::vector<const TeamState*>& sources) {
  const Standing standing(state);
  if (standing.seals_holding().empty()) return {};
  // The sealed record of each machine a holding seal names, to say whose removal or leave it is.
  std::map<EndpointId, const Signed<Member>*> sealed;
  for (const auto& [key, rec] : state.members)
    if (standing.seals_holding().contains(rec.sig)) sealed.emplace(rec.body.endpoint, &rec);
  std::set<std::string> seen;
  std::vector<std::string> out;
  auto consider = [&](const EndpointId& by, const std::string& sig, std::int64_t ts, const std::string& what) {
    auto it = sealed.find(by);
    if (it == sealed.end() || !standing.placed(by, sig, ts).late || !seen.insert(sig).second) return;
    const Signed<Member>& rec = *it->second;
    const std::string whose = rec.by == by ? fmt::format("{}'s leave", key_hex(by).substr(0, 10))
                                           : fmt::format("the removal of {} by {}", key_hex(by).substr(0, 10),
                                                         key_hex(rec.by).substr(0, 10));
    out.push_back(fmt::format("the seal of {} sets aside {} it signed (signature {})", whose, what, sig.substr(0, 16)));
  };
  for (const auto* source : sources) {
    for (const auto* records : {&source->admissions, &source->members})
      for (const auto& [key, rec] : *records) {
        const std::string subject = key_hex(rec.body.endpoint).substr(0, 10);
        consider(rec.by, rec.sig, rec.body.ts,
                 rec.body.active ? "a record letting " + subject + " in"
                 : rec.by == rec.body.endpoint ? std::string("a leave of its own")
                                               : "a removal of " + subject);
      }
    consider(source->meta.by, source->meta.sig, source->meta.body.ts, "a team name and relay");
    if (source->link) consider(source->link->by, source->link->sig, source->link->body.ts, "a team link");
    for (const auto& [key, rec] : source->invites) consider(rec.by, rec.sig, rec.body.ts, "an invite");
  }
  return out;
}

TeamState for_former_member(const TeamState& state, const EndpointId& recipient) {
  TeamState out;
  out.id = state.id;
  out.founder = state.founder;
  const auto* own = find_member(state, recipient);
  const std::int64_t until = own ? own->body.ts : std::numeric_limits<std::int64_t>::min();
  out.meta = state.meta.body.ts <= until ? state.meta : Signed<Meta>{Meta{std::string(), std::nullopt, 0}, state.founder, {}};
  std::vector<EndpointId> ends{state.founder, recipient};
  if (own && own->by != recipient) ends.push_back(own->by);
  for (EndpointId e : ends)
    for (std::size_t steps = 0; steps <= state.admissions.size(); ++steps) {
      const std::string key = key_hex(e);
      auto adm = state.admissions.find(key);
      if (adm == state.admissions.end() || out.admissions.contains(key)) break;
      out.admissions.emplace(key, adm->second);
      const auto* current = find_member(state, e);
      out.members.emplace(key, current && current->body.ts <= until ? *current : adm->second);
      if (adm->second.by == e) break;
      e = adm->second.by;
    }
  if (own) {
    out.members.insert_or_assign(key_hex(recipient), *own);
    if (auto seal = state.seals.find(own->sig); seal != state.seals.end()) out.seals.insert(*seal);
  }
  return out;
}

TeamState from_former_member(const TeamState& ours, const TeamState& theirs, const EndpointId& former) {
  TeamState out = ours;
  const auto* removed = find_member(ours, former);
  if (!removed || removed->body.active || ours.id != theirs.id) return out;
  const auto* own = find_member(theirs, former);
  if (own && (!own->body.active || (own->by == former && former != ours.founder) || *own == *removed)) own = nullptr;
  // Its own current record as it holds it (never one it signed for itself, but the founder's own): it
  // makes it a member again only where ours' record of it does not count (a removal that does not
  // stand) and it does.
  auto take_own = [&] {
    if (own) out.members.insert_or_assign(key_hex(former), *own);
  };
  if (removed->by != former) {
    const EndpointId& remover = removed->by;
    const auto* answer = find_member(theirs, remover);
    if (answer && answer->by == former && !answer->body.active) {
      if (const auto* held = find_member(ours, remover); !held || !(*held == *answer)) {
        out.members.insert_or_assign(key_hex(remover), *answer);
        if (auto seal = theirs.seals.find(answer->sig); seal != theirs.seals.end())
          out.seals.insert_or_assign(seal->first, seal->second);
        take_own();
        return out;
      }
    }
  }
  if (own && !Standing(ours).counts(*removed)) take_own();
  return out;
}

bool merge_state(TeamState& ours, const TeamState& theirs, const Context& given) {
  if (ours.id != theirs.id || ours.founder != theirs.founder) throw Error("state from a different team");
  check_ledger_size(theirs);
  CheckedSignatures own_checks;
  Context ctx = given;
  if (!ctx.checked) ctx.checked = &own_checks;

  // A copy that holds nothing ours lacks (an older copy of ours, most often): only what has aged out
  // goes. Prune only drops records, so the count tells whether it changed ours.
  if (holds_all_of(ours, theirs)) {
    const std::size_t held = record_count(ours);
    prune(ours, ctx);
    std::erase_if(ours.attestations, [&](const auto& entry) { return !ours.members.contains(entry.first); });
    return record_count(ours) != held;
  }

  // The rounds below neither read nor change the history: set aside, it is not copied and compared with
  // each round (at a large team it is most of the ledger's bytes).
  std::vector<HistoryRecord> history = std::move(ours.history);
  ours.history.clear();
  // Back in place however the rounds end, a throw included.
  struct Restore {
    TeamState& state;
    std::vector<HistoryRecord>& history;
    bool done = false;
    ~Restore() {
      if (!done) state.history = std::move(history);
    }
  } restore{ours, history};
  const TeamState before = ours;
  merge_offered_proofs(ours, theirs, ctx);
  // A record a round replaced no longer takes part in the next, which may then choose otherwise: the
  // rounds go on until one changes nothing, so merging the same ledger again changes nothing.
  std::optional<TeamState> later;
  for (int round = 0; round < 4; ++round) {
    // The first round is weighed against `before` (one copy fewer: proofs just taken cost one more round).
    const TeamState& start = round == 0 ? before : later.emplace(ours);
    merge_admissions(ours, theirs, ctx);
    merge_seals(ours, theirs, ctx);
    const AdmissionDepths depths = admission_depths(ours);
    const std::vector<const Signed<Member>*> offered = offered_members(ours, theirs, depths, ctx);
    {
      // Everything either side holds is replayed together, so both sides of an exchange choose alike.
      const Standing pool(ours, offered, &ctx);
      choose_members(ours, offered, pool);
      merge_meta(ours, theirs, pool, ctx);
      merge_link(ours, theirs, pool, ctx);
      merge_invites(ours, theirs, pool, ctx);
    }
    prune(ours, ctx);
    if (ours == start) break;
  }

  std::erase_if(ours.attestations, [&](const auto& entry) { return !ours.members.contains(entry.first); });
  const bool changed = ours != before;
  ours.history = std::move(history);
  restore.done = true;
  // The history is data beside the records above: united as a set, it changes none of them.
  const bool grown = unite_histories(ours, theirs, ctx.checked, ctx.held_history, ctx.united_history);
  check_ledger_size(ours);
  return changed || grown;
}

}  // namespace zn::team
