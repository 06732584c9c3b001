#pragma once
// Folding a teammate's copy of the ledger into ours under the team's trust rules: a record is taken
// only when well formed, not dated more than a day ahead, newer than what is held, signed by a machine
// the admission chain reaches, and (for a machine joining under a person's name) allowed by the person
// rule. Records that fail are dropped silently; nothing is ever deleted but stale attestations.

#include <string>
#include <vector>

#include "team/edit.hpp"
#include "team/records.hpp"

namespace zn::team {

// Throws "ledger too large: N admissions (at most 1000)" (or member records, sign-in proofs; invites
// at most 5000).
void check_ledger_size(const TeamState& state);

// Merges `theirs` into `ours` in place; true when anything changed. Throws "state from a different
// team" or "ledger too large" (ours untouched) when the id or the founder differ or theirs holds more
// than the limit; throws "ledger too large" after changing ours when the merged ledger would (callers
// merge into a copy). The result depends only on the records the two hold: admissions are united, and
// each machine's record, the meta, the link and each invite is the newest one that counts when both
// sides' membership records are replayed together (team::Standing); then `prune` runs.
bool merge_state(TeamState& ours, const TeamState& theirs, const Context& ctx = {});

// Drops what can no longer matter, by one rule every member applies alike: a member's admissions past
// kAdmissionShare (the newest go); machines that never counted as members, unless one that did was let
// in by them; records no admission chain reaches; past kRoomForMachines machines, the oldest records of
// machines that left or were removed and whose signature nothing held carries; invites of machines that are not active
// members or that did not count, invites expired a week or more, and each signer's invites past its share of
// kMaxLedgerInvites (the oldest go; the team link's own invite stays while its maker is active).
void prune(TeamState& state, const Context& ctx = {});

// What of a former member's ledger a merge takes: nothing but what settles two removals, that is its
// removal of the machine whose removal of it ours holds (which counts only where the senior rule lets
// it), that removal's seal, and with them its own current record when active and not signed by itself;
// that record alone where ours' record of it does not count (a removal that no longer stands). The
// result is ours with those added; equal to ours when it offers none of them.
TeamState from_former_member(const TeamState& ours, const TeamState& theirs, const EndpointId& former);

// The records of `sources` that a seal holding in `state` sets aside (a record of the machine it names,
// not listed, dated up to the sealed record), each once, as a line for the log: whose removal or leave
// sets what aside.
std::vector<std::string> set_aside(const TeamState& state, const std::vector<const TeamState*>& sources);

// What a machine the ledger holds and does not count in is told: its own record (its removal, its leave)
// with that record's seal, and what it needs to check them: the admissions from the founder to it and to
// the machine that removed it, and those machines' records as they stood then (a record newer than its
// own goes as the machine's admission). Nothing newer: no machine let in since, no later meta (a stand-in
// no machine takes, with an empty signature, goes in its place), no link, invite or sign-in proof.
TeamState for_former_member(const TeamState& state, const EndpointId& recipient);

// Whether a received record replaces the held one: a larger ts, or an equal ts and a sig that sorts
// later byte for byte (the longer winning where one is a prefix of the other).
template <typename T>
bool is_newer(const Signed<T>& theirs, const Signed<T>& held) {
  if (theirs.body.ts != held.body.ts) return theirs.body.ts > held.body.ts;
  return theirs.sig > held.sig;
}

}  // namespace zn::team
