#pragma once
// Starting and stopping the team network: one at a time, under the network start lock.

#include <asio/awaitable.hpp>

#include "daemon/state.hpp"

namespace zn::daemon::teamops {

// The caller holds the network start lock. Fails with "not in a team" (leaving a running network
// alone) or with the endpoint's or the store's error.
asio::awaitable<void> start_team_network(SharedPtr s);
asio::awaitable<void> start_team_network_locked(SharedPtr s);
// Takes the running network out of the slot and waits for its router to shut down.
asio::awaitable<void> stop_team_network(SharedPtr s);

}  // namespace zn::daemon::teamops
