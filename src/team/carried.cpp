#include "team/carried.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "team/members.hpp"

namespace zn::team {

namespace {

// Signs `rec` naming the heads of `h`, and adds it to both `h` and `out` when the engine takes it.
bool sign_onto(History& h, HistoryRecord rec, const crypto::SigningKey& key, std::string_view team,
               std::vector<HistoryRecord>& out) {
  rec.parents = h.heads();
  rec = sign_history_record(std::move(rec), key, team);
  if (h.add({&rec, 1}).added != 1) return false;
  out.push_back(std::move(rec));
  return true;
}

}  // namespace

History history_of(const TeamState& state, std::size_t capacity) {
  History h(state.id, state.founder, {}, capacity);
  h.add(state.history);
  return h;
}

namespace {

// The heads of `records` (the records no other of them names), given those of `held`, an engine whose
// records are all among them (both in the order of ids): only the records `held` lacks are hashed. An
// edit works on the held ledger's copy and adds one to a few records; hashing every record for each
// cost milliseconds under the state lock at a large team. None where `held` holds a record `records`
// lacks.
std::optional<std::vector<RecordId>> heads_on(const History* held, std::string_view team,
                                              const std::vector<HistoryRecord>& records) {
  if (!held || held->size() > records.size()) return std::nullopt;
  const std::vector<const HistoryRecord*> had = held->in_id_order();
  std::vector<RecordId> named, added;
  std::size_t k = 0;
  for (const auto& r : records) {
    if (k < had.size() && r == *had[k]) {
      ++k;
      continue;
    }
    added.push_back(record_id(team, r));
    named.insert(named.end(), r.parents.begin(), r.parents.end());
  }
  if (k != had.size()) return std::nullopt;
  std::sort(named.begin(), named.end());
  std::vector<RecordId> heads;
  const auto unnamed = [&](const RecordId& id) { return !std::binary_search(named.begin(), named.end(), id); };
  for (const auto& id : held->heads())
    if (unnamed(id)) heads.push_back(id);
  for (const auto& id : added)
    if (unnamed(id)) heads.push_back(id);
  std::sort(heads.begin(), heads.end());
  return heads;
}

}  // namespace

void record_edit(TeamState& state, const crypto::SigningKey& key, RecordKind kind, const EndpointId& target,
                 std::string subject, std::string body, const Context& ctx, std::optional<std::int64_t> ts) {
  const EndpointId me = key.public_key();
  const bool founding = kind == RecordKind::kAdmit && me == state.founder && target == me;
  if (state.history.empty() && !founding) return;
  if (state.history.size() >= kMaxHistoryRecords) return;
  // The heads: the records no other names. A ledger's history is closed (each record came through the
  // engine, in a merge, a start or an edit), so these are the engine's heads; building the engine for each
  // edit checked every signature and judged every record again, seconds at a large team under the lock.
  std::vector<RecordId> heads;
  if (auto on_held = heads_on(ctx.held_history, state.id, state.history)) {
    heads = std::move(*on_held);
  } else {
    std::vector<RecordId> ids, named;
    ids.reserve(state.history.size());
    for (const auto& r : state.history) {
      ids.push_back(record_id(state.id, r));
      named.insert(named.end(), r.parents.begin(), r.parents.end());
    }
    std::sort(named.begin(), named.end());
    for (const auto& id : ids)
      if (!std::binary_search(named.begin(), named.end(), id)) heads.push_back(id);
  }
  // Over a limit of text: the edit stands in the ledger without its record.
  if (subject.size() > kMaxRecordText || body.size() > kMaxRecordText) return;
  // More heads than a record may name (records made at once by more machines than that): acknowledgements
  // that each name up to kMaxRecordParents of them come first, so that the edit's record still has every
  // head in its past.
  std::size_t folds = 0;
  for (std::size_t n = heads.size(); n > kMaxRecordParents;) {
    const std::size_t parts = (n + kMaxRecordParents - 1) / kMaxRecordParents;
    folds += parts - (n % kMaxRecordParents == 1 ? 1 : 0);  // a last part of one head is named as it is
    n = parts;
  }
  if (state.history.size() + folds + 1 > kMaxHistoryRecords) return;
  const std::int64_t now = ctx.now();
  // Kept in the order of ids (the held ones already are): a search hashes a dozen records, not all.
  auto keep = [&](HistoryRecord rec) {
    const RecordId id = record_id(state.id, rec);
    const auto at = std::partition_point(state.history.begin(), state.history.end(),
                                         [&](const HistoryRecord& r) { return record_id(state.id, r) < id; });
    state.history.insert(at, std::move(rec));
    return id;
  };
  while (heads.size() > kMaxRecordParents) {
    std::vector<RecordId> next;
    for (std::size_t i = 0; i < heads.size(); i += kMaxRecordParents) {
      std::vector<RecordId> part(heads.begin() + static_cast<std::ptrdiff_t>(i),
                                 heads.begin() + static_cast<std::ptrdiff_t>(std::min(i + kMaxRecordParents, heads.size())));
      next.push_back(part.size() == 1 ? part.front()
                                      : keep(sign_history_record({RecordKind::kAck, me, {}, std::move(part), now, {}, {}, {}},
                                                                 key, state.id)));
    }
    std::sort(next.begin(), next.end());
    heads = std::move(next);
  }
  keep(sign_history_record({kind, me, target, std::move(heads), ts.value_or(now), std::move(subject), std::move(body), {}},
                           key, state.id));
}

bool start_history(TeamState& state, const crypto::SigningKey& key, const Context& ctx) {
  const EndpointId me = key.public_key();
  if (!state.history.empty() || me != state.founder) return false;
  auto own = state.admissions.find(key_hex(me));
  if (own == state.admissions.end()) return false;
  const Standing standing(state, {}, &ctx);
  if (!standing.active(me)) return false;
  History h(state.id, state.founder);
  std::vector<HistoryRecord> out;
  const std::int64_t now = ctx.now();
  if (!sign_onto(h, {RecordKind::kAdmit, me, me, {}, now, {}, signed_json(own->second), {}}, key, state.id, out))
    return false;
  for (const auto& [k, rec] : state.admissions)
    if (rec.body.endpoint != me && standing.active(rec.body.endpoint))
      sign_onto(h, {RecordKind::kAdmit, me, rec.body.endpoint, {}, now, {}, signed_json(rec), {}}, key, state.id, out);
  state.history = std::move(out);
  sort_history(state.id, state.history);
  return true;
}

namespace {

// The records of `held` by signature, to tell which of another list it holds without hashing each: a
// record is held when one with its signature is equal to it.
class BySignature {
 public:
  explicit BySignature(const std::vector<HistoryRecord>& held) {
    map_.reserve(held.size());
    for (const auto& r : held) map_.emplace(r.sig, &r);
  }
  bool holds(const HistoryRecord& r) const {
    auto it = map_.find(r.sig);
    return it != map_.end() && *it->second == r;
  }

 private:
  std::unordered_map<std::string_view, const HistoryRecord*> map_;
};

}  // namespace

bool holds_history(const TeamState& ours, const TeamState& theirs) {
  if (theirs.history.empty()) return true;
  if (theirs.history.size() > ours.history.size()) return false;
  const BySignature held(ours.history);
  return std::all_of(theirs.history.begin(), theirs.history.end(), [&](const auto& r) { return held.holds(r); });
}

std::shared_ptr<const History> engine_of(const TeamState& state, std::shared_ptr<const History> from) {
  if (state.history.empty()) return nullptr;
  if (from && from->size() <= state.history.size()) {
    // Both in the order of ids: `from`'s records, where `state` holds them all, are met in turn.
    const std::vector<const HistoryRecord*> had = from->in_id_order();
    std::vector<HistoryRecord> lacking;
    std::size_t held = 0;
    for (const auto& r : state.history) {
      if (held < had.size() && r == *had[held]) ++held;
      else lacking.push_back(r);
    }
    if (held == had.size() && lacking.empty()) return from;
    if (held == had.size()) {
      auto h = std::make_shared<History>(*from);
      h->add(lacking);
      if (h->size() == state.history.size()) return h;
    }
  }
  return std::make_shared<History>(history_of(state));
}

bool unite_histories(TeamState& ours, const TeamState& theirs, CheckedSignatures* checked, const History* held,
                     std::shared_ptr<const History>* united) {
  const auto is_ours = [&](const History& h) {
    const auto order = h.in_id_order();
    return order.size() == ours.history.size() &&
           std::equal(order.begin(), order.end(), ours.history.begin(), [](const auto* a, const auto& b) { return *a == b; });
  };
  if (held && !ours.history.empty() && is_ours(*held)) {
    std::vector<HistoryRecord> fresh;
    {
      const BySignature ours_by_sig(ours.history);
      for (const auto& r : theirs.history)
        if (!ours_by_sig.holds(r)) fresh.push_back(r);
    }
    if (fresh.empty()) return false;
    // Within the limit, the union is the held engine and what it takes of the rest; past it, the whole
    // union is built below and then left untaken.
    if (held->size() + fresh.size() <= kMaxHistoryRecords) {
      auto h = std::make_shared<History>(*held);
      h->add(fresh, checked);
      if (h->size() == held->size()) return false;
      // Ours' records move over in place; only those taken are copied.
      std::vector<HistoryRecord> all;
      all.reserve(h->size());
      std::size_t k = 0;
      for (const HistoryRecord* r : h->in_id_order()) {
        if (k < ours.history.size() && ours.history[k] == *r) all.push_back(std::move(ours.history[k++]));
        else all.push_back(*r);
      }
      ours.history = std::move(all);
      if (united) *united = std::move(h);
      return true;
    }
  }
  if (holds_history(ours, theirs)) return false;
  History h(ours.id, ours.founder, {}, 2 * kMaxHistoryRecords);
  // What ours holds was checked when it was taken (an edit, a merge, its start): only theirs' is checked.
  CheckedSignatures own;
  CheckedSignatures* cache = checked ? checked : &own;
  for (const auto& r : ours.history) cache->add(r.by, r.sig, history_signing_bytes(ours.id, r));
  std::vector<HistoryRecord> both = ours.history;
  both.insert(both.end(), theirs.history.begin(), theirs.history.end());
  h.add(both, cache);
  // Past the limit the history keeps what it holds: it is data beside the records the team decides by,
  // and refusing the merge for it would stop those too, for good.
  if (h.size() > kMaxHistoryRecords || is_ours(h)) return false;
  ours.history.clear();
  for (const HistoryRecord* r : h.in_id_order()) ours.history.push_back(*r);
  return true;
}

}  // namespace zn::team
