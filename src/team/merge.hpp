#pragma once
// Folding a teammate's copy of the ledger into ours under the team's trust rules: a record is taken
// only when well formed, not dated more than a day ahead, newer than what is held, signed by a machine
// the admission chain reaches, and (for a machine joining under a person's name) allowed by the person
// rule. Records that fail are dropped silently; nothing is ever deleted but stale attestations.

#include "team/edit.hpp"
#include "team/records.hpp"

namespace zn::team {

// Throws "ledger too large: N admissions (at most 1000)" (or member records, sign-in proofs; invites
// at most 5000).
void check_ledger_size(const TeamState& state);

// Merges `theirs` into `ours` in place; true when anything changed. Throws "state from a different
// team" or "ledger too large" (ours untouched) when the id or the founder differ or theirs holds more
// than the limit; throws "ledger too large" after changing ours when the merged ledger would (callers
// merge into a copy). A machine whose record in ours is inactive vouches for nothing ours does not hold
// yet; learning of a machine's departure drops what ours holds signed by it that theirs lacks.
bool merge_state(TeamState& ours, const TeamState& theirs, const Context& ctx = {});

// Whether a received record replaces the held one: a larger ts, or an equal ts and a sig that sorts
// later byte for byte (the longer winning where one is a prefix of the other).
template <typename T>
bool is_newer(const Signed<T>& theirs, const Signed<T>& held) {
  if (theirs.body.ts != held.body.ts) return theirs.body.ts > held.body.ts;
  return theirs.sig > held.sig;
}

}  // namespace zn::team
