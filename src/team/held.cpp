#include "team/held.hpp"

namespace zn::team {

HeldLedger::HeldLedger(std::optional<TeamState> ledger) : ledger_(std::move(ledger)) {
  if (ledger_) active_ = active_member_endpoints(*ledger_);
}

}  // namespace zn::team
