#include "team/members.hpp"

#include "team/edit.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

namespace zn::team {

AdmissionDepths admission_depths(const TeamState& state, AdmissionParents* parents) {
  // One walk from the founder with the admissions indexed by signer: linear in the ledger, whatever
  // the key order of a chain's links. Each machine has one admission (its key), so the depth it gets is
  // its signer's plus one.
  std::map<EndpointId, std::vector<const Signed<Member>*>> by_signer;
  const Signed<Member>* founding = nullptr;
  for (const auto& [key, rec] : state.admissions) {
    if (rec.by != rec.body.endpoint) by_signer[rec.by].push_back(&rec);
    else if (rec.by == state.founder && !founding) founding = &rec;
  }
  AdmissionDepths depths;
  if (!founding) return depths;
  depths.emplace(state.founder, 0);
  std::vector<EndpointId> queue{state.founder};
  for (std::size_t next = 0; next < queue.size(); ++next) {
    const EndpointId signer = queue[next];
    auto signed_by = by_signer.find(signer);
    if (signed_by == by_signer.end()) continue;
    const std::uint64_t depth = depths.at(signer) + 1;
    for (const auto* rec : signed_by->second) {
      if (!depths.emplace(rec->body.endpoint, depth).second) continue;
      if (parents) parents->emplace(rec->body.endpoint, rec);
      queue.push_back(rec->body.endpoint);
    }
  }
  return depths;
}

AdmittedSet admitted_endpoints(const TeamState& state) {
  AdmittedSet out;
  for (const auto& [e, d] : admission_depths(state)) out.insert(e);
  return out;
}

namespace {

struct Event {
  std::int64_t ts;  // the record's stamp, or for an admission the time it takes effect
  bool late;        // placed after a removal of its signer that it came after (Standing::placed)
  std::uint64_t depth;
  const Signed<Member>* rec;
};

// Replay order: the stamp, then what a seal placed after a removal, then machines nearer the founder
// first (a machine and the one it lets in within one millisecond), then the signature text.
bool replay_before(const Event& a, const Event& b) {
  if (a.ts != b.ts) return a.ts < b.ts;
  if (a.late != b.late) return b.late;
  if (a.depth != b.depth) return a.depth < b.depth;
  if (a.rec->sig != b.rec->sig) return a.rec->sig < b.rec->sig;
  return a.rec->body.endpoint < b.rec->body.endpoint;
}

}  // namespace

namespace {

// Seals past this many that would move records are not weighed: each costs a replay, and an honest
// ledger holds a handful (removals made while apart from a machine that signed what its remover had not
// seen).
constexpr std::size_t kMaxWeighedSeals = 32;

}  // namespace

Standing::Standing(const TeamState& state, const std::vector<const Signed<Member>*>& extra, const Context* given) {
  const Context defaults;
  const Context& ctx = given ? *given : defaults;
  AdmissionParents parents;
  depths_ = admission_depths(state, &parents);
  // Only machines that hold a current record take part: an admission alone makes no member.
  std::set<EndpointId> holding;
  for (const auto& [key, rec] : state.members) holding.insert(rec.body.endpoint);
  for (const auto* rec : extra) holding.insert(rec->body.endpoint);
  std::vector<const Signed<Member>*> records;
  records.reserve(state.admissions.size() + state.members.size() + extra.size());
  auto add = [&](const Signed<Member>& rec) {
    if (holding.contains(rec.body.endpoint) && depths_.contains(rec.body.endpoint) && depths_.contains(rec.by))
      records.push_back(&rec);
  };
  for (const auto& [key, rec] : state.admissions) add(rec);
  for (const auto& [key, rec] : state.members) add(rec);
  for (const auto* rec : extra) add(*rec);
  if (auto it = state.admissions.find(key_hex(state.founder)); it != state.admissions.end() && depths_.contains(state.founder))
    founding_ = it->second.sig;

  // The seals of records that take part: a removal's, signed by its remover, or a leave's, signed by the
  // machine leaving.
  struct Candidate {
    const Signed<Member>* record;
    Sealed sealed;
    bool moves;  // some membership record of the machine it names would take part later
  };
  std::vector<Candidate> candidates;
  {
    std::map<std::string_view, const Signed<Member>*> closing;
    for (const auto* rec : records)
      if (!rec->body.active) closing.emplace(rec->sig, rec);
    std::map<EndpointId, std::vector<const Signed<Member>*>> signed_by;
    for (const auto* rec : records) signed_by[rec->by].push_back(rec);
    for (const auto& [key, seal] : state.seals) {
      auto it = closing.find(seal.body.removal);
      if (it == closing.end() || it->second->by != seal.by || it->second->body.endpoint != seal.body.endpoint) continue;
      const Signed<Member>* rec = it->second;
      Candidate c{rec, Sealed{rec->sig, rec->body.ts, seal.body.held}, false};
      std::sort(c.sealed.held.begin(), c.sealed.held.end());
      if (auto mine = signed_by.find(seal.body.endpoint); mine != signed_by.end())
        for (const auto* other : mine->second)
          if (other->sig != rec->sig && other->sig != founding_ &&
              !std::binary_search(c.sealed.held.begin(), c.sealed.held.end(), other->sig))
            c.moves = true;
      candidates.push_back(std::move(c));
    }
  }
  // The senior signer's seals first (nearer the founder, then let in earlier); one machine's by their
  // records' stamps, latest first, a leave before a removal of the same stamp.
  auto rank = [&](const EndpointId& e) {
    auto parent = parents.find(e);
    return std::make_tuple(depths_.at(e), parent == parents.end() ? std::int64_t{0} : parent->second->body.ts,
                           parent == parents.end() ? std::string_view() : std::string_view(parent->second->sig), e);
  };
  std::sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    if (a.record->by != b.record->by) return rank(a.record->by) < rank(b.record->by);
    if (a.sealed.at != b.sealed.at) return a.sealed.at > b.sealed.at;
    const bool a_leave = a.record->by == a.record->body.endpoint, b_leave = b.record->by == b.record->body.endpoint;
    if (a_leave != b_leave) return a_leave;
    return a.record->sig < b.record->sig;
  });

  Sealing applied;
  Replay current = replay(state, records, parents, applied, ctx);
  auto counted_in = [](const Replay& r, const Signed<Member>* rec) {
    return r.counted.contains({rec->body.endpoint, rec->sig});
  };
  std::vector<const Signed<Member>*> held_records;
  std::size_t weighed = 0;
  for (const auto& c : candidates) {
    if (!c.moves) continue;
    if (weighed++ == kMaxWeighedSeals) break;
    Sealing trial = applied;
    trial[c.record->body.endpoint].push_back(c.sealed);
    Replay r = replay(state, records, parents, trial, ctx);
    if (!counted_in(r, c.record) ||
        !std::all_of(held_records.begin(), held_records.end(), [&](const auto* rec) { return counted_in(r, rec); }))
      continue;
    applied = std::move(trial);
    current = std::move(r);
    held_records.push_back(c.record);
    holding_.insert(c.record->sig);
  }
  // Those that move no membership record change no replay: they hold where their record counts.
  for (const auto& c : candidates)
    if (!c.moves && counted_in(current, c.record)) {
      applied[c.record->body.endpoint].push_back(c.sealed);
      holding_.insert(c.record->sig);
    }
  sealed_ = std::move(applied);
  counted_ = std::move(current.counted);
  timeline_ = std::move(current.timeline);
  ever_ = std::move(current.ever);
  for (const auto& [e, on] : current.status) {
    if (!on) continue;
    const auto* slot = find_member(state, e);
    if (slot && slot->body.active && counts(*slot)) active_.insert(e);
  }
}

Standing::Replay Standing::replay(const TeamState& state, const std::vector<const Signed<Member>*>& records,
                                  const AdmissionParents& parents, const Sealing& sealing, const Context& ctx) const {
  Replay out;
  // The admission that gave each machine its depth takes effect no later than anything that machine, or
  // a machine it let in, signed: two machines' clocks need not agree, and a machine's first acts may
  // carry stamps before the one its admitter's clock gave it.
  std::map<EndpointId, const Signed<Member>*> admission;
  for (const auto& [e, rec] : parents) admission.emplace(e, rec);
  if (auto it = state.admissions.find(key_hex(state.founder)); it != state.admissions.end() && depths_.contains(state.founder))
    admission.emplace(state.founder, &it->second);
  std::map<EndpointId, std::int64_t> effective;
  for (const auto& [e, rec] : admission) effective.emplace(e, rec->body.ts);
  for (const auto* rec : records)
    if (auto it = effective.find(rec->by); it != effective.end())
      it->second = std::min(it->second, placed_in(sealing, rec->by, rec->sig, rec->body.ts).ts);
  std::vector<std::pair<std::uint64_t, EndpointId>> deepest_first;
  for (const auto& [e, d] : depths_) deepest_first.emplace_back(d, e);
  std::sort(deepest_first.rbegin(), deepest_first.rend());
  for (const auto& [d, e] : deepest_first) {
    auto parent = parents.find(e);
    if (parent == parents.end()) continue;
    auto mine = effective.find(e), theirs = effective.find(parent->second->by);
    if (mine != effective.end() && theirs != effective.end()) theirs->second = std::min(theirs->second, mine->second);
  }

  std::vector<Event> events;
  events.reserve(records.size());
  for (const auto* rec : records) {
    const EndpointId& e = rec->body.endpoint;
    std::int64_t ts = rec->body.ts;
    if (auto adm = admission.find(e); adm != admission.end() && adm->second->sig == rec->sig) ts = effective.at(e);
    const Placed at = placed_in(sealing, rec->by, rec->sig, ts);
    events.push_back(Event{at.ts, at.late, depths_.at(e), rec});
  }
  std::sort(events.begin(), events.end(), replay_before);
  // A machine's first record is both its admission and its current record: replayed once.
  events.erase(std::unique(events.begin(), events.end(),
                           [](const Event& a, const Event& b) {
                             return a.ts == b.ts && a.rec->sig == b.rec->sig && a.rec->body.endpoint == b.rec->body.endpoint;
                           }),
               events.end());

  std::set<std::pair<EndpointId, EndpointId>> removals;  // (signer, removed)
  for (const auto& ev : events)
    if (!ev.rec->body.active && ev.rec->by != ev.rec->body.endpoint) removals.emplace(ev.rec->by, ev.rec->body.endpoint);
  auto senior = [&](const EndpointId& a, const EndpointId& b) {
    const auto da = depths_.at(a), db = depths_.at(b);
    if (da != db) return da < db;
    auto pa = parents.find(a), pb = parents.find(b);
    if (pa == parents.end() || pb == parents.end()) return false;
    if (pa->second->body.ts != pb->second->body.ts) return pa->second->body.ts < pb->second->body.ts;
    return pa->second->sig < pb->second->sig;
  };
  auto let_in_by = [&](EndpointId e, const EndpointId& ancestor) {
    for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
      auto it = parents.find(e);
      if (it == parents.end()) return false;
      if (it->second->by == ancestor) return true;
      e = it->second->by;
    }
    return false;
  };

  auto& status = out.status;
  std::set<EndpointId> removed_by_other;
  // Views into the replayed records, which outlive the replay.
  std::map<EndpointId, std::string_view> person_of;                // of each active machine
  std::map<std::string_view, std::set<EndpointId>> machines_of;    // active machines of each person
  auto person_allows = [&](const Member& body, const EndpointId& by) {
    const std::string_view person = body.person;
    if (auto p = person_of.find(by); p != person_of.end() && p->second == person) return true;
    auto others = machines_of.find(person);
    if (others == machines_of.end() || (others->second.size() == 1 && others->second.contains(body.endpoint)))
      return true;
    auto claims = attestation_claims(state.attestations, body.endpoint, ctx);
    if (!claims || claims->name != person) return false;
    for (const auto& other : others->second) {
      if (other == body.endpoint) continue;
      auto theirs = attestation_claims(state.attestations, other, ctx);
      if (theirs && theirs->name == person && theirs->sub == claims->sub) return true;
    }
    return false;
  };
  for (const auto& ev : events) {
    const Member& body = ev.rec->body;
    const EndpointId& by = ev.rec->by;
    bool counts = false;
    if (by == body.endpoint) {
      auto held = status.find(by);
      counts = body.active ? by == state.founder && held == status.end() : held != status.end() && held->second;
    } else {
      auto signer = status.find(by);
      counts = signer != status.end() && signer->second;
      // A removal counts only against an active machine: one that left stays out by its own record.
      if (counts && !body.active) {
        auto subject = status.find(body.endpoint);
        counts = subject != status.end() && subject->second;
      }
      if (counts && !body.active && removals.contains({body.endpoint, by}) && senior(body.endpoint, by)) counts = false;
      if (counts && body.active && removed_by_other.contains(body.endpoint) && let_in_by(by, body.endpoint))
        counts = false;
      if (counts && body.active && !person_allows(body, by)) counts = false;
    }
    if (!counts) continue;
    status[body.endpoint] = body.active;
    if (auto p = person_of.find(body.endpoint); p != person_of.end()) {
      machines_of[p->second].erase(body.endpoint);
      if (machines_of[p->second].empty()) machines_of.erase(p->second);
      person_of.erase(p);
    }
    if (body.active) {
      person_of[body.endpoint] = body.person;
      machines_of[body.person].insert(body.endpoint);
    }
    if (body.active) out.ever.insert(body.endpoint);
    if (!body.active && by != body.endpoint) removed_by_other.insert(body.endpoint);
    else removed_by_other.erase(body.endpoint);
    out.counted.emplace(body.endpoint, ev.rec->sig);
    out.timeline[body.endpoint].push_back(Change{ev.ts, body.active});
  }
  return out;
}

bool Standing::counts(const Signed<Member>& rec) const { return counted_.contains({rec.body.endpoint, rec.sig}); }

Standing::Placed Standing::placed(const EndpointId& by, std::string_view sig, std::int64_t ts) const {
  return placed_in(sealed_, by, sig, ts);
}

Standing::Placed Standing::placed_in(const Sealing& sealing, const EndpointId& by, std::string_view sig,
                                     std::int64_t ts) const {
  Placed out{ts, false};
  if (sig == founding_) return out;
  auto it = sealing.find(by);
  if (it == sealing.end()) return out;
  for (const auto& seal : it->second)
    if (seal.at >= out.ts && sig != seal.record &&
        !std::binary_search(seal.held.begin(), seal.held.end(), sig, std::less<>()))
      out = Placed{seal.at, true};
  return out;
}

bool Standing::active_through(const EndpointId& signer, std::int64_t ts) const {
  auto it = timeline_.find(signer);
  if (it == timeline_.end()) return false;
  const auto& changes = it->second;
  auto after = std::upper_bound(changes.begin(), changes.end(), ts,
                                [](std::int64_t t, const Change& c) { return t < c.ts; });
  // Stamped before the machine's first change: its admission counted, and its clock may be behind.
  if (after == changes.begin()) return changes.front().active;
  return std::prev(after)->active;
}

bool is_active_member(const TeamState& state, const EndpointId& endpoint) {
  const auto* rec = find_member(state, endpoint);
  if (!rec || !rec->body.active) return false;
  return Standing(state).active(endpoint);
}

AdmittedSet active_member_endpoints(const TeamState& state) { return Standing(state).active_set(); }

const Signed<Member>* next_active_member(SignedMembers::const_iterator& cursor, SignedMembers::const_iterator end,
                                         const AdmittedSet& active) {
  while (cursor != end) {
    const Signed<Member>& rec = (cursor++)->second;
    if (rec.body.active && active.contains(rec.body.endpoint)) return &rec;
  }
  return nullptr;
}

std::vector<EndpointId> removed_by(const TeamState& state, const EndpointId& signer, std::int64_t since) {
  std::vector<EndpointId> out;
  for (const auto& [key, rec] : state.members)
    if (!rec.body.active && rec.by == signer && rec.body.endpoint != signer && rec.body.ts >= since)
      out.push_back(rec.body.endpoint);
  return out;
}

std::vector<std::string> list_people(const TeamState& state) {
  const AdmittedSet admitted = active_member_endpoints(state);
  std::vector<std::string> out;
  auto it = state.members.cbegin();
  while (const auto* rec = next_active_member(it, state.members.cend(), admitted)) out.push_back(rec->body.person);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_member_name(std::string_view name) {
  if (name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

bool compare_by_admission_depth(const AdmissionDepths& depths, const Signed<Member>& a, const Signed<Member>& b) {
  auto depth = [&](const EndpointId& e) {
    auto it = depths.find(e);
    return it == depths.end() ? std::numeric_limits<std::uint64_t>::max() : it->second;
  };
  return depth(a.body.endpoint) < depth(b.body.endpoint);
}

}  // namespace zn::team
