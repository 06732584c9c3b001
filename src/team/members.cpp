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

// A machine's own leave: an exit it signed itself.
bool is_own_exit(const Signed<Member>& rec) { return !rec.body.active && rec.by == rec.body.endpoint; }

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

  // Witness seals of a leave that takes part, signed by a machine other than the one leaving whose
  // admission chain does not pass through it (a machine it let in cannot vouch for the key that let it
  // in). Each counts where its signer was active at the leave's stamp, where what that signer signed
  // takes part (a removal's seal that does not list it puts it after the removal): those that do not are
  // set aside and the seals decided again, a few times at most.
  Witnessed witnessed;
  {
    std::map<std::string_view, const Signed<Member>*> leaves;
    std::map<EndpointId, const Signed<Member>*> first_leave;
    for (const auto* rec : records)
      if (is_own_exit(*rec)) {
        leaves.emplace(rec->sig, rec);
        auto [it, fresh] = first_leave.try_emplace(rec->by, rec);
        if (!fresh && std::tie(rec->body.ts, rec->sig) < std::tie(it->second->body.ts, it->second->sig)) it->second = rec;
      }
    for (const auto& [key, w] : state.witnesses) {
      const EndpointId& out = w.body.endpoint;
      auto first = first_leave.find(out);
      if (first == first_leave.end() || w.by == out || !depths_.contains(w.by)) continue;
      bool through = false;
      EndpointId e = w.by;
      for (std::size_t steps = 0; steps <= parents.size() && !through; ++steps) {
        auto up = parents.find(e);
        if (up == parents.end()) break;
        e = up->second->by;
        through = e == out;
      }
      if (through) continue;
      // The leave it names, where held (one another leave replaced is not: the key's first leave held).
      auto named = leaves.find(w.body.removal);
      const bool held = named != leaves.end() && named->second->by == out;
      witnessed[out].push_back(Witness{&w, held ? named->second : first->second, held});
    }
  }
  for (int round = 0;; ++round) {
    decide(state, records, parents, ctx, witnessed);
    bool dropped = false;
    for (auto it = witnessed.begin(); it != witnessed.end();) {
      auto& list = it->second;
      const std::size_t before = list.size();
      std::erase_if(list, [&](const Witness& w) {
        return !signed_while_active(w.seal->by, w.seal->sig, w.exit->body.ts);
      });
      dropped |= list.size() != before;
      it = list.empty() ? witnessed.erase(it) : std::next(it);
    }
    if (!dropped) break;
    if (round == 3) {
      // Still settling: those left count as the last decision found them.
      decide(state, records, parents, ctx, witnessed);
      break;
    }
  }
}

void Standing::decide(const TeamState& state, const std::vector<const Signed<Member>*>& records,
                      const AdmissionParents& parents, const Context& ctx, const Witnessed& witnessed) {
  seals_.clear();
  holding_.clear();
  active_.clear();
  // The seals of exits that take part: a removal's, signed by its remover, or a leave's, signed by the
  // machine leaving.
  struct Candidate {
    const Signed<Member>* exit;
    std::size_t sealed;            // in seals_
    bool moves = false;            // it would place some record that takes part later
    std::vector<std::size_t> over;  // the candidates whose say this one's overrides
  };
  std::vector<Candidate> cands;
  std::map<EndpointId, std::vector<const Signed<Member>*>> signed_by;
  for (const auto* rec : records) signed_by[rec->by].push_back(rec);
  {
    std::map<std::string_view, const Signed<Member>*> exits;
    for (const auto* rec : records)
      if (!rec->body.active) exits.emplace(rec->sig, rec);
    for (const auto& [key, seal] : state.seals) {
      auto it = exits.find(seal.body.removal);
      if (it == exits.end() || it->second->by != seal.by || it->second->body.endpoint != seal.body.endpoint) continue;
      // Where members that took a key's leave witnessed it, that key's own seals no longer speak.
      if (seal.by == seal.body.endpoint && witnessed.contains(seal.by)) continue;
      const Signed<Member>* rec = it->second;
      seals_.push_back(Sealed{rec->sig, rec->body.ts, seal.body.held, rec->by == rec->body.endpoint});
      auto& held = seals_.back().held;
      if (!std::is_sorted(held.begin(), held.end())) std::sort(held.begin(), held.end());
      cands.push_back(Candidate{rec, seals_.size() - 1, false, {}});
    }
    // The witnesses of a key's leaves make one seal, of its earliest witnessed leave, listing every
    // record of that key any of them lists.
    for (const auto& [key, list] : witnessed) {
      const Signed<Member>* first = nullptr;
      std::set<std::string_view> held;
      for (const auto& w : list) {
        if (w.named && (!first || std::tie(w.exit->body.ts, w.exit->sig) < std::tie(first->body.ts, first->sig)))
          first = w.exit;
        held.insert(w.seal->body.held.begin(), w.seal->body.held.end());
      }
      if (!first) first = list.front().exit;  // none names a leave held: the key's first leave held
      seals_.push_back(Sealed{first->sig, first->body.ts, std::vector<std::string>(held.begin(), held.end()), false, true});
      cands.push_back(Candidate{first, seals_.size() - 1, false, {}});
    }
  }
  auto covers = [&](const Sealed& s, const EndpointId& out, const Signed<Member>& rec) {
    return rec.by == out && moved_by(s, rec.sig, rec.body.ts, !rec.body.active && rec.body.endpoint == rec.by);
  };
  {
    std::map<EndpointId, std::vector<std::size_t>> putting_out;  // by the key each puts out
    for (std::size_t i = 0; i < cands.size(); ++i) {
      Candidate& c = cands[i];
      const EndpointId& out = c.exit->body.endpoint;
      putting_out[out].push_back(i);
      if (auto mine = signed_by.find(out); mine != signed_by.end())
        for (const auto* other : mine->second)
          if (covers(seals_[c.sealed], out, *other) ||
              pulled_by(seals_[c.sealed], other->sig, other->body.ts, is_own_exit(*other)))
            c.moves = true;
    }
    // c overrides d where c says d's exit, or an admission on the way from the founder to d's signer,
    // was signed by the key c puts out once it was out: c is decided first, and d holds only where c
    // does not.
    for (std::size_t d = 0; d < cands.size(); ++d) {
      const Signed<Member>& exit = *cands[d].exit;
      auto says = [&](const Signed<Member>& rec, bool listed_only) {
        auto it = putting_out.find(rec.by);
        if (it == putting_out.end()) return;
        for (std::size_t c : it->second) {
          if (c == d) continue;
          const Sealed& s = seals_[cands[c].sealed];
          const bool over = listed_only ? !std::binary_search(s.held.begin(), s.held.end(), rec.sig)
                                        : covers(s, rec.by, rec);
          if (over) cands[c].over.push_back(d);
        }
      };
      says(exit, true);
      EndpointId e = exit.by;
      for (std::size_t steps = 0; steps <= parents.size(); ++steps) {
        auto up = parents.find(e);
        if (up == parents.end()) break;
        says(*up->second, false);
        e = up->second->by;
      }
    }
  }
  std::vector<std::vector<std::size_t>> overriders(cands.size());
  for (std::size_t c = 0; c < cands.size(); ++c)
    for (std::size_t d : cands[c].over) overriders[d].push_back(c);

  auto rank = [&](const EndpointId& e) {
    auto parent = parents.find(e);
    return std::make_tuple(depths_.at(e), parent == parents.end() ? std::int64_t{0} : parent->second->body.ts,
                           parent == parents.end() ? std::string_view() : std::string_view(parent->second->sig), e);
  };
  // The order seals are tried in: by their exits' stamps; where seals wait on each other (removals made
  // at once, neither in the other's seal), the senior signer's first.
  std::vector<std::size_t> by_stamp(cands.size()), by_seniority(cands.size());
  for (std::size_t i = 0; i < cands.size(); ++i) by_stamp[i] = by_seniority[i] = i;
  std::sort(by_stamp.begin(), by_stamp.end(), [&](std::size_t a, std::size_t b) {
    const auto &x = *cands[a].exit, &y = *cands[b].exit;
    return std::tie(x.body.ts, x.sig) < std::tie(y.body.ts, y.sig);
  });
  std::sort(by_seniority.begin(), by_seniority.end(), [&](std::size_t a, std::size_t b) {
    const auto &x = *cands[a].exit, &y = *cands[b].exit;
    if (x.by != y.by) return rank(x.by) < rank(y.by);
    return std::tie(x.body.ts, x.sig) < std::tie(y.body.ts, y.sig);
  });

  enum class Say { undecided, holds, refused };
  std::vector<Say> say(cands.size(), Say::undecided);
  std::vector<std::size_t> tried_at(cands.size(), std::numeric_limits<std::size_t>::max());
  std::size_t version = 0;  // bumped as seals come to hold: a trial that failed is tried again only then
  // Each seal is tried a few times at most, whatever the ledger: a bound on the replays.
  std::size_t trials_left = 4 * cands.size() + 16;
  Sealing applied;
  Replay current = replay(state, records, parents, applied, ctx);
  ++replays_;
  std::vector<std::size_t> holding_now;
  auto counted_in = [](const Replay& r, const Signed<Member>* rec) {
    return r.counted.contains({rec->body.endpoint, rec->sig});
  };
  auto any_over = [&](std::size_t i, Say s) {
    return std::any_of(overriders[i].begin(), overriders[i].end(), [&](std::size_t c) { return say[c] == s; });
  };
  // A seal holds where, with it and those that hold, its exit counts. A seal that held before whose exit
  // no longer counts with it does not speak: it is undecided again, and tried again later.
  auto attempt = [&](std::size_t i) {
    if (trials_left == 0) return false;
    tried_at[i] = version;
    std::vector<std::size_t> with = holding_now;
    with.push_back(i);
    for (;;) {
      --trials_left;
      Sealing trial;
      for (std::size_t h : with) trial[cands[h].exit->body.endpoint].push_back(cands[h].sealed);
      Replay r = replay(state, records, parents, trial, ctx);
      ++replays_;
      if (!counted_in(r, cands[i].exit)) return false;
      std::vector<std::size_t> knocked;
      for (std::size_t h : with)
        if (h != i && !counted_in(r, cands[h].exit)) knocked.push_back(h);
      if (knocked.empty()) {
        for (std::size_t h : holding_now)
          if (std::find(with.begin(), with.end(), h) == with.end()) say[h] = Say::undecided;
        holding_now = std::move(with);
        applied = std::move(trial);
        current = std::move(r);
        say[i] = Say::holds;
        ++version;
        return true;
      }
      if (trials_left == 0) return false;
      std::erase_if(with, [&](std::size_t h) { return std::find(knocked.begin(), knocked.end(), h) != knocked.end(); });
    }
  };
  for (;;) {
    bool progress = false;
    for (std::size_t i : by_stamp) {
      if (say[i] != Say::undecided) continue;
      if (any_over(i, Say::holds)) {
        say[i] = Say::refused;
        progress = true;
      } else if (cands[i].moves && !any_over(i, Say::undecided) && tried_at[i] != version) {
        progress |= attempt(i);
      }
    }
    if (progress) continue;
    // Only seals that wait on each other are left: the senior signer's is tried first, and stands or
    // falls for good.
    auto next = std::find_if(by_seniority.begin(), by_seniority.end(), [&](std::size_t i) {
      return say[i] == Say::undecided && cands[i].moves && any_over(i, Say::undecided);
    });
    if (next == by_seniority.end()) break;
    if (!attempt(*next)) say[*next] = Say::refused;
  }
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (say[i] == Say::holds) holding_.insert(cands[i].exit->sig);
  // Those that move no record change no replay: they hold where their exit counts and no seal that
  // holds overrides them.
  for (std::size_t i = 0; i < cands.size(); ++i)
    if (say[i] == Say::undecided && !cands[i].moves && !any_over(i, Say::holds) && counted_in(current, cands[i].exit)) {
      applied[cands[i].exit->body.endpoint].push_back(cands[i].sealed);
      holding_.insert(cands[i].exit->sig);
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
      it->second = std::min(it->second, placed_in(sealing, rec->by, rec->sig, rec->body.ts, is_own_exit(*rec)).ts);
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
    const Placed at = placed_in(sealing, rec->by, rec->sig, ts, is_own_exit(*rec));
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

bool Standing::pulled_by(const Sealed& seal, std::string_view sig, std::int64_t ts, bool own_exit) const {
  return seal.witnessed && ts > seal.at && !own_exit && sig != founding_ &&
         std::binary_search(seal.held.begin(), seal.held.end(), sig, std::less<>());
}

bool Standing::moved_by(const Sealed& seal, std::string_view sig, std::int64_t ts, bool own_exit) const {
  // A leave's seal is its key's own word: it never moves another exit of that key, so that a key that
  // left cannot move its first exit out of the way of a later one.
  return seal.at >= ts && sig != seal.record && sig != founding_ && !(seal.own && own_exit) &&
         !std::binary_search(seal.held.begin(), seal.held.end(), sig, std::less<>());
}

Standing::Placed Standing::placed_in(const Sealing& sealing, const EndpointId& by, std::string_view sig,
                                     std::int64_t ts, bool own_exit) const {
  Placed out{ts, false};
  auto it = sealing.find(by);
  if (it == sealing.end()) return out;
  for (std::size_t i : it->second) {
    if (moved_by(seals_[i], sig, out.ts, own_exit)) out = Placed{seals_[i].at, true};
    // What a witness listed, dated after the leave it takes (the key's clock ahead, or signed once out
    // and held by a member before it witnessed): just before that leave.
    else if (pulled_by(seals_[i], sig, out.ts, own_exit)) out = Placed{seals_[i].at - 1, false};
  }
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
  return list_people(state, active_member_endpoints(state));
}

std::vector<std::string> list_people(const TeamState& state, const AdmittedSet& active) {
  std::vector<std::string> out;
  auto it = state.members.cbegin();
  while (const auto* rec = next_active_member(it, state.members.cend(), active)) out.push_back(rec->body.person);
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
