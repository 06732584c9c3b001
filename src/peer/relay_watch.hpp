#pragma once
// Beside every team network: the relay watch (switches to the other way to the relays when the
// network lost them and the environment offers a proxy), and two tasks that only write log lines:
// the home relay's state and each peer connection's path kind.

#include <memory>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

asio::awaitable<void> watch_relay(std::weak_ptr<TeamNetwork> network);
asio::awaitable<void> log_home_relay(quic::Endpoint endpoint);
// Until the endpoint reaches one of the team's relays, says when it works through the relays from
// before instead; then has the host note the team's relays as reached, and ends.
asio::awaitable<void> watch_team_relays(std::weak_ptr<TeamNetwork> weak);
asio::awaitable<void> log_paths(quic::EndpointId peer, quic::Connection conn);

}  // namespace zn::peer
