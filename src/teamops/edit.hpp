#pragma once
// The team operations that change the ledger of a running team: removing members, attaching this
// machine's sign-in proof, leaving, and moving the team to another relay.

#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "team/records.hpp"

namespace zn::teamops {

// Whether the member record matches the name `remove` was given: "person/machine", a person or a
// machine name, or (6 characters or more) the start of its endpoint id in hex.
bool member_matches(const team::Member& member, std::string_view name);

std::string remove_member(daemon::Shared& s, const std::string& name);
std::string set_proof(daemon::Shared& s, const std::string& proof);
asio::awaitable<std::string> leave(daemon::SharedPtr s, bool force);
asio::awaitable<std::string> set_relay(daemon::SharedPtr s, std::optional<std::string> url);

}  // namespace zn::teamops
