#pragma once
// Starting and stopping the team network: one at a time, under the network start lock.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "quic/types.hpp"

namespace zn::teamops {

// kv keys "code:{four words}" hold the expiry (ms since the epoch) of that code's listener, so a
// restarted daemon listens for the codes that still wait.
inline constexpr std::string_view kCodePrefix = "code:";
// A stored expiry: an optional sign, then only digits, within 64 bits; none otherwise.
std::optional<std::int64_t> parse_code_expiry(std::string_view text);

// kv "relays_reached": the team id, then the relays this machine last reached in that team, a line each.
// A network started on other relays (the team moved) keeps these beside them until it reaches one.
inline constexpr std::string_view kRelaysReachedKey = "relays_reached";
inline constexpr std::size_t kMaxRelaysBefore = 3;
// Those of `team`, at most kMaxRelaysBefore; none for another team or an unreadable entry. State lock held.
std::vector<quic::RelayUrl> relays_reached(store::Guarded& g, std::string_view team);
// Writes them when they differ from the stored ones. State lock held.
void note_relays_reached(store::Guarded& g, std::string_view team, const std::vector<quic::RelayUrl>& relays);
// The same for the running team, taking the state lock; a failure is logged.
void note_relays_reached(daemon::Shared& s, const std::vector<quic::RelayUrl>& relays);

// The caller holds the network start lock. After the network is installed, restarts the listeners of
// the stored codes that are still valid and drops the entries of those that are not. Fails with "not in a team" (leaving a running network
// alone) or with the endpoint's or the store's error.
asio::awaitable<void> start_team_network(daemon::SharedPtr s);
asio::awaitable<void> start_team_network_locked(daemon::SharedPtr s);
// Takes the running network out of the slot and waits for its router to shut down.
asio::awaitable<void> stop_team_network(daemon::SharedPtr s);
// Under the network start lock: starts a new team network in place of `expected` when that is still
// the running one; a failure is logged.
asio::awaitable<void> restart_team_network(daemon::SharedPtr s, std::shared_ptr<peer::TeamNetwork> expected);

}  // namespace zn::teamops
