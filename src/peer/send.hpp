#pragma once
// Sends one message to a connected peer and waits for its ack, up to the network's `ack_wait` (5 s).
// Never retries and never touches the outbox: the outbox row brings the message over later when no
// answer comes.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

struct PeerSendResult {
  std::string label;
  std::size_t position = 0;
  std::optional<Ack> ack;
};

asio::awaitable<PeerSendResult> send_message_to_peer(net::Msg message, std::string label,
                                                     std::shared_ptr<TeamNetwork> network, quic::EndpointId peer,
                                                     std::size_t position);

}  // namespace zn::peer
