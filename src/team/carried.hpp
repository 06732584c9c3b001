#pragma once
// The history a ledger carries (`TeamState::history`): what each edit this machine makes signs into it,
// its start on the founder's machine, the union a merge takes and the engine a held ledger keeps of it.
// Membership, names, relay, link and
// invites still come from the ledger's own records (team::Standing and merge_state); the history is data
// beside them until the daemon decides by it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "team/edit.hpp"
#include "team/history.hpp"
#include "team/records.hpp"

namespace zn::team {

// The history `state` carries, taken into the one engine (records that do not take are left out).
// `capacity` above kMaxHistoryRecords for a union whose size the caller checks afterwards.
History history_of(const TeamState& state, std::size_t capacity = kMaxHistoryRecords);

// Signs the history record of an edit `key` just made (`body`: the ledger record it signed, as its JSON),
// naming as parents the heads of the history `state` holds (the records no other names: a ledger's
// history is closed), and adds it when it is within the limits the engine holds records to; more heads
// than a record may name are first gathered by acknowledgements, each naming up to as many. Signs
// nothing where `state` holds no history (a ledger written before it: only the founder's machine starts
// one), but the founder's own admission at a team's creation, which starts it with no parents. With
// `ctx.held_history`, the engine of the held ledger `state` was copied from, only the records added since
// are hashed to find the heads.
// `ts`: the stamp of the ledger record it carries, which concurrent names and links are chosen by as the
// ledger chooses them (now when none).
void record_edit(TeamState& state, const crypto::SigningKey& key, RecordKind kind, const EndpointId& target,
                 std::string subject, std::string body, const Context& ctx = {},
                 std::optional<std::int64_t> ts = std::nullopt);

// The start of the history of a ledger written before it, signed on the founder's machine while it is an
// active member: its own admission with no parents, then an admission of each machine `Standing` counts
// active (in the order of their key texts), each naming the one before. Whether it signed one: never
// where `state` holds a history already, `key` is not the founder's, or the founder is not active.
bool start_history(TeamState& state, const crypto::SigningKey& key, const Context& ctx = {});

// The engine of `state`'s history; none where it holds none. Built on `from`, the engine of an earlier
// history of the same team, where `state` holds every record `from` does: only the records it lacks are
// judged (an edit adds one or three, a merge a few), and `from` itself where it lacks none; anew
// otherwise.
std::shared_ptr<const History> engine_of(const TeamState& state, std::shared_ptr<const History> from = nullptr);

// Takes into `ours` the records of theirs' history whose whole past either holds, as a set: the same
// result whatever the order of merges; a record badly signed, over a limit, or waiting on a parent
// neither holds is not kept. A union past kMaxHistoryRecords is not taken: ours keeps its own and the
// merge of the ledger's records goes on (until checkpoints fold the history). Whether anything was added.
// `held`: the engine of ours' history as it stands, so that only the records ours lacks are judged;
// `united` then gets the engine of the union, where one was made.
bool unite_histories(TeamState& ours, const TeamState& theirs, CheckedSignatures* checked = nullptr,
                     const History* held = nullptr, std::shared_ptr<const History>* united = nullptr);

// Whether `ours` holds every record of theirs' history (both in the order of ids).
bool holds_history(const TeamState& ours, const TeamState& theirs);

}  // namespace zn::team
