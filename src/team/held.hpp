#pragma once
// The ledger a machine holds, with its active members worked out once, when it is put in place. Every
// frame a teammate sends asks whether its sender is a member, and working that out is a replay of the
// whole ledger (milliseconds at a large team): asked per frame under the daemon's lock, it grew with the
// square of the team. The ledger is read-only in place, so the set cannot go stale: a change puts a new
// ledger in place.

#include <optional>
#include <utility>

#include "team/members.hpp"
#include "team/records.hpp"

namespace zn::team {

class HeldLedger {
 public:
  HeldLedger() = default;
  HeldLedger(std::nullopt_t) {}  // none, as the optional it stands for
  // Putting a ledger in place works its active members out (a replay). Explicit, as is each copy of a
  // ledger: a call that takes a held ledger is not handed a temporary made from a ledger by the way.
  explicit HeldLedger(std::optional<TeamState> ledger);
  explicit HeldLedger(TeamState ledger) : HeldLedger(std::optional(std::move(ledger))) {}
  // With its active members already worked out (active_member_endpoints of the same ledger), so that a
  // caller can do the replay before it takes a lock.
  HeldLedger(TeamState ledger, AdmittedSet active) : ledger_(std::move(ledger)), active_(std::move(active)) {}

  HeldLedger& operator=(TeamState ledger) { return *this = HeldLedger(std::move(ledger)); }
  HeldLedger& operator=(std::optional<TeamState> ledger) { return *this = HeldLedger(std::move(ledger)); }
  void reset() {
    ledger_.reset();
    active_.clear();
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

 private:
  std::optional<TeamState> ledger_;
  AdmittedSet active_;
};

}  // namespace zn::team
