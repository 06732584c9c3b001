#pragma once
// The daemon's side of one machine's mail to another (peer::MailOut, peer/pair_mail.hpp, which decides
// what goes when): it carries the events in (a send, an answer, a connection taken or closed, the tick
// with whether the connection taken answers) and the messages out, on the connection the piece names,
// in the order it names them, each read from the store's outbox as it goes. Several threads may carry
// events for one peer at once: each adds what the piece said to the peer's list under the lock, and one
// of them at a time reads and sends the list in its order with no lock held. Mail with files goes
// through the piece too, out of the queue's order but within its budget; a person's notices to their
// own machines stay outside (see peer/pair_mail.hpp).

#include <optional>
#include <string>
#include <vector>

#include "peer/network.hpp"
#include "peer/pair_mail.hpp"

namespace zn::peer {

// A send committed `m` for `peer`: mail without files goes after what is queued before it, now when the
// connection taken answers and the budget has room; mail with files as the budget has room.
MailOut::Queued queue_mail(TeamNetwork& net, const quic::EndpointId& peer, net::Msg m);
// The peer's answer to message `id`.
void mail_answered(TeamNetwork& net, const quic::EndpointId& peer, const std::string& id, bool retry);
// Connection `serial` of `peer` is taken: `outbox` is what the store's outbox keeps for it, read now.
void mail_taken(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial, std::vector<MailItem> outbox);
// Connection `serial` of `peer` closed.
void mail_closed(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial);
// The push loop's tick: each peer's piece learns the time and whether its connection taken answers.
void tick_mail(TeamNetwork& net);
// Whether mail queued now for `peer` waits behind mail it turned away (the drain).
bool outbox_draining(TeamNetwork& net, const quic::EndpointId& peer);

}  // namespace zn::peer
