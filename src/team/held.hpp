#pragma once
// The ledger a machine holds, with its active members worked out once, when it is put in place. Every
// frame a teammate sends asks whether its sender is a member, and working that out is a replay of the
// whole ledger (milliseconds at a large team): asked per frame under the daemon's lock, it grew with the
// square of the team. The ledger is read-only in place, so the set cannot go stale: a change puts a new
// ledger in place. The engine of its history is kept the same way, so that a change judges only the
// records it adds.

#include <memory>
#include <optional>
#include <utility>

#include "team/edit.hpp"
#include "team/history.hpp"
#include "team/members.hpp"
#include "team/records.hpp"

namespace zn::team {

class HeldLedger {
 public:
  HeldLedger() = default;
  HeldLedger(std::nullopt_t) {}  // none, as the optional it stands for
  // Putting a ledger in place works its active members out (a replay). Explicit, as is each copy of a
  // ledger: a call that takes a held ledger is not handed a temporary made from a ledger by the way.
  // `before`: the ledger held until now, whose history's engine this one's is built on where it can be.
  explicit HeldLedger(std::optional<TeamState> ledger, const HeldLedger* before = nullptr);
  explicit HeldLedger(TeamState ledger) : HeldLedger(std::optional(std::move(ledger))) {}
  // With its active members and its history's engine already worked out (active_member_endpoints and
  // engine_of of the same ledger), so that a caller can do that work before it takes a lock.
  HeldLedger(TeamState ledger, AdmittedSet active, std::shared_ptr<const History> history)
      : ledger_(std::move(ledger)), active_(std::move(active)), history_(std::move(history)) {}

  // A change (an edit) builds on the engine held: only the records it adds are judged.
  HeldLedger& operator=(TeamState ledger) { return *this = HeldLedger(std::optional(std::move(ledger)), this); }
  HeldLedger& operator=(std::optional<TeamState> ledger) { return *this = HeldLedger(std::move(ledger), this); }
  void reset() {
    ledger_.reset();
    active_.clear();
    history_.reset();
  }

  bool has_value() const { return ledger_.has_value(); }
  explicit operator bool() const { return ledger_.has_value(); }
  const TeamState& operator*() const { return *ledger_; }
  const TeamState* operator->() const { return &*ledger_; }
  const std::optional<TeamState>& ledger() const { return ledger_; }

  // Whether `endpoint` is an active member (is_active_member), without a replay.
  bool active(const EndpointId& endpoint) const { return active_.contains(endpoint); }
  // The active members (active_member_endpoints); empty without a ledger.
  const AdmittedSet& active_set() const { return active_; }
  // The engine of the ledger's history (none without one). Never changed once in place, so a holder of
  // the pointer may use it after the lock is let go, but only by what keeps no cache (`size`, `holds`,
  // `find`, `in_id_order`, a copy): its outcome reads keep caches.
  const std::shared_ptr<const History>& history() const { return history_; }
  // The context of an edit of a copy of this ledger: the heads its history's records name are read off
  // the engine held, not hashed anew. Valid while this ledger stays in place.
  Context edit_context() const {
    Context ctx;
    ctx.held_history = history_.get();
    return ctx;
  }

 private:
  std::optional<TeamState> ledger_;
  AdmittedSet active_;
  std::shared_ptr<const History> history_;
};

}  // namespace zn::team
