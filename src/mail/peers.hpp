#pragma once
// The half of a send that reaches other machines: candidates from the peers' presence, an outbox row
// and a waiting send per recipient there, and after the state lock the sends themselves, all at
// once, each waiting up to 5 s for its machine's answer.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "mail/resolve.hpp"
#include "ipc/records.hpp"
#include "peer/network.hpp"
#include "peer/send.hpp"
#include "store/database.hpp"
#include "store/message.hpp"

namespace zn::mail {

struct PeerSend {
  std::string display;
  std::size_t index = 0;
  quic::EndpointId endpoint;
  bool connected = false;
  store::Message message;
  // A notification to the person's own machine ("not notified" until it answers), not a message to queue.
  bool notice = false;
};

// The sessions of the active members' machines in the snapshot, then their known names.
std::vector<RecipientCandidate> peer_candidates(const team::HeldLedger& ledger,
                                                const std::map<quic::EndpointId, peer::PeerEntry>& peers);

// Writes the outbox row of a remote target and its recipient line; throws what the store throws.
// Attachments for a machine that cannot take files are written out into the body.
void queue_for_peer(store::Database& db, const SendTarget& target, store::Message message,
                    const net::Presence* presence, ipc::SendResult& result, std::vector<PeerSend>& sends);

// A notification to the own person: a line and a send for each of that person's other machines the
// snapshot knows.
void notify_own_machines(const team::HeldLedger& ledger, const store::Message& message, const std::string& to,
                         const std::map<quic::EndpointId, peer::PeerEntry>& peers, ipc::SendResult& result,
                         std::vector<PeerSend>& sends);

// A send to a connected machine whose frame is queued, awaiting its answer.
struct QueuedPeerSend {
  std::string display;
  std::size_t index = 0;
  bool notice = false;
  peer::QueuedMessage queued;
};

// Queues the frame of every connected one now, in their order (mail for a machine whose outbox drains
// is left to the drain), with no lock held.
std::vector<QueuedPeerSend> queue_to_peers(peer::TeamNetwork& network, std::vector<PeerSend> sends,
                                           ipc::SendResult& result);
// Waits for their answers, up to the network's ack wait, and puts them into their recipients.
asio::awaitable<void> await_peers(std::shared_ptr<peer::TeamNetwork> network, std::vector<QueuedPeerSend> queued,
                                  ipc::SendResult& result);
// Both.
asio::awaitable<void> send_to_peers(std::shared_ptr<peer::TeamNetwork> network, std::vector<PeerSend> sends,
                                    ipc::SendResult& result);

// A message as the peer protocol carries it, and back: the same members in the protocol's own record.
net::Msg to_peer_msg(store::Message message);
store::Message from_peer_msg(net::Msg message);

// The body with the attachments written out for a machine that cannot take files.
std::string written_out_body(const std::string& body, const std::string& address,
                             const std::vector<files::Attachment>& files);

}  // namespace zn::mail
