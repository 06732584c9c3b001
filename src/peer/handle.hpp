#pragma once
// What arrives on a team connection: each frame, in arrival order, goes through handle_wire. An
// error ends the connection; everything it merely ignores or logs leaves the connection running.

#include <memory>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {


asio::awaitable<void> handle_wire(net::Wire frame, std::shared_ptr<TeamNetwork> network, rt::Sender<net::Wire> writer,
                                  quic::EndpointId peer);

// A ledger a machine this one no longer counts as a member sent in their exchange: only what settles two
// removals is merged (team::from_former_member), as its copy may hold what shows this machine is out or
// that its removal does not stand; nothing else it holds, signed by whomever, is taken from it.
void merge_from_former_member(const std::shared_ptr<TeamNetwork>& network, const quic::EndpointId& peer,
                              team::TeamState received);

// The bounds every presence from another machine gets before anything uses it.
net::Presence clean_presence(net::Presence presence);

}  // namespace zn::peer
