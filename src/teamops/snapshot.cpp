/*
 * Answers questions about the held ledger under one short hold of the state lock, with an empty or
 * false result while there is no store.
 */
#include "teamops/snapshot.hpp"

namespace zn::teamops {

std::optional<team::TeamState> team_snapshot(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store) return std::nullopt;
  return s.store->guarded.team.ledger();
}

team::HeldLedger held_snapshot(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store) return {};
  return s.store->guarded.team;
}

bool in_team(daemon::Shared& s) {
  daemon::StateLock lock(s);
  return s.store && s.store->guarded.team.has_value();
}

}  // namespace zn::teamops
