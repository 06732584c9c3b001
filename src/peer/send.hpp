#pragma once
// Sends one message to a connected peer and waits for its ack, up to the network's `ack_wait` (5 s).
// Never retries and never touches the outbox: the outbox row brings the message over later when no
// answer comes. The frame is queued at once, apart from the wait, so that messages queued one after
// another leave in that order.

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

// A message whose frame is queued on its peer's connection, and the wait for its answer; no slot when
// it was not queued (no connection, or one that is closing).
struct QueuedMessage {
  quic::EndpointId peer;
  std::string id;
  std::shared_ptr<AckSlot> slot;
  // Not sent: it waits behind earlier mail the peer turned away.
  bool behind = false;
};

// Mail kept in the outbox (`in_outbox`: not a notice) goes through the pair's mail (peer/outbox.hpp):
// without files after what was queued before it, now only when the connection taken answers; with or
// without, within the budget of what may be under way. The caller holds the network's send order.
QueuedMessage queue_message_to_peer(net::Msg message, TeamNetwork& network, const quic::EndpointId& peer,
                                    bool in_outbox = true);
// Its answer is not awaited.
void forget_answer(TeamNetwork& network, const QueuedMessage& queued);
// Its answer, once it comes and at the latest at `deadline`; none when it does not come.
asio::awaitable<std::optional<Ack>> await_answer(std::shared_ptr<TeamNetwork> network, QueuedMessage queued,
                                                 Clock::time_point deadline);

asio::awaitable<PeerSendResult> send_message_to_peer(net::Msg message, std::string label,
                                                     std::shared_ptr<TeamNetwork> network, quic::EndpointId peer,
                                                     std::size_t position);

}  // namespace zn::peer
