#include "teamops/snapshot.hpp"

namespace zn::teamops {

std::optional<team::TeamState> team_snapshot(daemon::Shared& s) {
  daemon::StateLock lock(s);
  if (!s.store) return std::nullopt;
  return s.store->guarded.team;
}

}  // namespace zn::teamops
