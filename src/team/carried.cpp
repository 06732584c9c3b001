#include "team/carried.hpp"

#include <algorithm>

#include "team/members.hpp"

namespace zn::team {

namespace {

std::vector<HistoryRecord> records_of(const History& h) {
  std::vector<HistoryRecord> out;
  out.reserve(h.size());
  for (const auto& id : h.closure(h.heads())) out.push_back(*h.find(id));
  return out;
}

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

void record_edit(TeamState& state, const crypto::SigningKey& key, RecordKind kind, const EndpointId& target,
                 std::string subject, std::string body, const Context& ctx) {
  const EndpointId me = key.public_key();
  const bool founding = kind == RecordKind::kAdmit && me == state.founder && target == me;
  if (state.history.empty() && !founding) return;
  if (state.history.size() >= kMaxHistoryRecords) return;
  // The heads: the records no other names. A ledger's history is closed (each record came through the
  // engine, in a merge, a start or an edit), so these are the engine's heads; building the engine for each
  // edit checked every signature and judged every record again, seconds at a large team under the lock.
  std::vector<RecordId> ids, named, heads;
  ids.reserve(state.history.size());
  for (const auto& r : state.history) {
    ids.push_back(record_id(state.id, r));
    named.insert(named.end(), r.parents.begin(), r.parents.end());
  }
  std::sort(named.begin(), named.end());
  for (const auto& id : ids)
    if (!std::binary_search(named.begin(), named.end(), id)) heads.push_back(id);
  HistoryRecord rec{kind, me, target, std::move(heads), ctx.now(), std::move(subject), std::move(body), {}};
  // Over a limit: the edit stands in the ledger without its record.
  if (rec.parents.size() > kMaxRecordParents || rec.subject.size() > kMaxRecordText ||
      rec.body.size() > kMaxRecordText)
    return;
  rec = sign_history_record(std::move(rec), key, state.id);
  // Kept in the order of ids (the held ones already are).
  const auto at = std::lower_bound(ids.begin(), ids.end(), record_id(state.id, rec)) - ids.begin();
  state.history.insert(state.history.begin() + at, std::move(rec));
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

bool holds_history(const TeamState& ours, const TeamState& theirs) {
  if (theirs.history.empty()) return true;
  if (theirs.history.size() > ours.history.size()) return false;
  std::vector<RecordId> held;
  held.reserve(ours.history.size());
  for (const auto& r : ours.history) held.push_back(record_id(ours.id, r));
  std::sort(held.begin(), held.end());
  for (const auto& r : theirs.history)
    if (!std::binary_search(held.begin(), held.end(), record_id(ours.id, r))) return false;
  return true;
}

bool unite_histories(TeamState& ours, const TeamState& theirs, CheckedSignatures* checked) {
  if (holds_history(ours, theirs)) return false;
  History h(ours.id, ours.founder, {}, 2 * kMaxHistoryRecords);
  // What ours holds was checked when it was taken (an edit, a merge, its start): only theirs' is checked.
  CheckedSignatures own;
  CheckedSignatures* cache = checked ? checked : &own;
  for (const auto& r : ours.history) cache->add(r.by, r.sig, history_signing_bytes(ours.id, r));
  std::vector<HistoryRecord> both = ours.history;
  both.insert(both.end(), theirs.history.begin(), theirs.history.end());
  h.add(both, cache);
  std::vector<HistoryRecord> united = records_of(h);
  // Past the limit the history keeps what it holds: it is data beside the records the team decides by,
  // and refusing the merge for it would stop those too, for good.
  if (united.size() > kMaxHistoryRecords) return false;
  sort_history(ours.id, united);
  if (united == ours.history) return false;
  ours.history = std::move(united);
  return true;
}

}  // namespace zn::team
