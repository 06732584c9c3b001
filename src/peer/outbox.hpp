#pragma once
// The mail of a peer that turned a message away ("retry": its rate window is full, its disk is full)
// drains one message at a time, oldest first: each goes once the one before it was answered, so the
// peer takes the rest at the pace it takes mail, in the order it was sent. The message turned away is
// offered again after a pause that doubles while the peer keeps turning it away (kFirstPause to
// kLongestPause), so a large outbox never storms a peer that cannot take it; one the peer has turned away
// for the network's `step_aside` since the drain's first offer of it steps aside, logged: the mail after
// it goes on, and it is offered again at kLongestPause until it is taken. Meanwhile nothing else
// goes to that peer on its own (sends and outbox passes leave it to the drain); the drain ends once
// a read of the outbox finds nothing more for the peer, and a new connection starts afresh (its
// opening sends the whole outbox). Mail with files stays out of it: a machine may turn files away for
// its quotas until its person reads some, and they keep no other mail waiting.

#include <chrono>
#include <optional>
#include <string>

#include "peer/network.hpp"

namespace zn::peer {

inline constexpr auto kFirstPause = std::chrono::seconds(1);
inline constexpr auto kLongestPause = std::chrono::seconds(16);

// A peer's answer to mail this machine sent it: a "retry" starts its drain (or, for the message the
// drain offered, lengthens the pause, or has it step aside); any other answer to the offered message
// sends the next one.
void note_outbox_answer(TeamNetwork& net, Host& host, const quic::EndpointId& peer, const std::string& id,
                        const Ack& ack);
// Whether `peer`'s mail drains: mail without files queued for it now goes out through the drain, after
// what waits before it, and is not sent on its own.
bool outbox_draining(TeamNetwork& net, const quic::EndpointId& peer);
// Offers the next message to every draining peer whose pause is over, and again one whose answer did
// not come within the network's ack wait.
void drain_outboxes(TeamNetwork& net, Host& host);
// A new connection to `peer` sends its whole outbox: any drain starts over.
void forget_drain(TeamNetwork& net, const quic::EndpointId& peer);

}  // namespace zn::peer
