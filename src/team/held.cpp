/*
 * Fills in a held ledger's active members and history engine when it is constructed.
 */
#include "team/held.hpp"

#include "team/carried.hpp"

namespace zn::team {

HeldLedger::HeldLedger(std::optional<TeamState> ledger, const HeldLedger* before) : ledger_(std::move(ledger)) {
  if (!ledger_) return;
  active_ = active_member_endpoints(*ledger_);
  // An engine judges records for one team id and founder, so it is reused only where both match.
  const bool same_team = before && before->ledger_ && before->ledger_->id == ledger_->id &&
                         before->ledger_->founder == ledger_->founder;
  history_ = engine_of(*ledger_, same_team ? before->history_ : nullptr);
}

}  // namespace zn::team
