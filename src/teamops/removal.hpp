#pragma once
// This machine's removal from its team, kept after the daemon forgets the team (kv "removed_from") so
// that the commands that would otherwise say "not in a team yet" say what happened and what to do. A
// new or joined team clears it.

#include <optional>
#include <string>

#include "daemon/state/state.hpp"
#include "json/reader.hpp"
#include "team/records.hpp"

namespace zn::teamops {

inline constexpr std::string_view kRemovedFromKey = "removed_from";

struct Removal {
  std::string team;     // the team's name
  std::string machine;  // this machine's name in it
  // The machine whose record took this one out, when another did.
  std::optional<std::string> by_person;
  std::optional<std::string> by_machine;
  static Removal from_json(const json::Value& v);
  bool operator==(const Removal&) const = default;
};
std::string serialize_removal(const Removal& r);

// What `ledger`, in which `me` is out, says of the removal: this machine's record and who signed it.
Removal removal_of(const team::TeamState& ledger, const team::EndpointId& me);

// The kept removal; none when there is none or it does not read.
std::optional<Removal> saved_removal(daemon::Shared& s) REQUIRES(util::state_mutex);
// Its sentence, an error's words: what happened and what to do next.
std::string removal_text(const Removal& r);
// The kept removal's sentence, when this machine is in no team and one is kept.
std::optional<std::string> removal_notice(daemon::Shared& s) EXCLUDES(util::state_mutex);

}  // namespace zn::teamops
