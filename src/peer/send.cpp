#include "peer/send.hpp"

#include "peer/outbox.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace zn::peer {

namespace {

// Waits for the slot to be filled or closed, at most until `deadline`.
asio::awaitable<std::optional<Ack>> wait_slot(std::shared_ptr<AckSlot> slot, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    {
      util::MutexLock lock(slot->mu);
      if (slot->value) co_return slot->value;
      if (slot->closed) co_return std::nullopt;
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer timer(ex, deadline);
    co_await (slot->bell.async_wait(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace

namespace {

// Mail in the outbox goes through the pair's piece: without files after what is queued before it, and
// now only when the connection taken answers and the budget has room. Its waiter is registered first,
// so that no answer comes before it.
QueuedMessage queue_in_order(net::Msg message, TeamNetwork& net, const quic::EndpointId& peer) {
  QueuedMessage queued{peer, message.id, nullptr};
  auto slot = std::make_shared<AckSlot>();
  bool taken = false;
  {
    util::MutexLock lock(net.conns_mu);
    if (auto it = net.conns.find(peer); it != net.conns.end()) {
      slot->via = it->second.connection;
      taken = true;
    }
  }
  const std::pair<quic::EndpointId, std::string> key{peer, message.id};
  std::shared_ptr<AckSlot> replaced;
  {
    util::MutexLock lock(net.pending_mu);
    replaced = std::exchange(net.pending[key], slot);
  }
  if (replaced) replaced->close();
  const MailOut::Queued q = queue_mail(net, peer, std::move(message));
  queued.behind = q.behind;
  // Sent now, or to go with the opening of the connection just taken or once it answers again: its
  // answer may come within the send's wait. Behind mail the peer turned away, it goes later.
  if (q.goes_now || (taken && !q.behind)) {
    queued.slot = std::move(slot);
    return queued;
  }
  util::MutexLock lock(net.pending_mu);
  auto it = net.pending.find(key);
  if (it != net.pending.end() && it->second == slot) net.pending.erase(it);
  return queued;
}

}  // namespace

QueuedMessage queue_message_to_peer(net::Msg message, TeamNetwork& net, const quic::EndpointId& peer,
                                    bool in_outbox) {
  if (in_outbox) return queue_in_order(std::move(message), net, peer);
  // A person's notice to their own machine: not stored, it goes now or not at all.
  QueuedMessage queued{peer, message.id, nullptr};
  rt::Sender<net::Wire> tx;
  auto slot = std::make_shared<AckSlot>();
  {
    util::MutexLock lock(net.conns_mu);
    auto it = net.conns.find(peer);
    if (it == net.conns.end()) return queued;
    tx = it->second.tx;
    slot->via = it->second.connection;
  }
  const std::pair<quic::EndpointId, std::string> key{peer, message.id};
  std::shared_ptr<AckSlot> replaced;
  {
    util::MutexLock lock(net.pending_mu);
    auto& entry = net.pending[key];
    replaced = std::exchange(entry, slot);
  }
  if (replaced) replaced->close();
  if (!tx.send(net::Wire{net::wire::MsgFrame{std::move(message)}})) {
    util::MutexLock lock(net.pending_mu);
    auto it = net.pending.find(key);
    if (it != net.pending.end() && it->second == slot) net.pending.erase(it);
    return queued;
  }
  queued.slot = std::move(slot);
  return queued;
}

void forget_answer(TeamNetwork& net, const QueuedMessage& queued) {
  util::MutexLock lock(net.pending_mu);
  auto it = net.pending.find({queued.peer, queued.id});
  if (it != net.pending.end() && it->second == queued.slot) net.pending.erase(it);
}

asio::awaitable<std::optional<Ack>> await_answer(std::shared_ptr<TeamNetwork> net, QueuedMessage queued,
                                                 Clock::time_point deadline) {
  if (!queued.slot) co_return std::nullopt;
  auto ack = co_await wait_slot(queued.slot, deadline);
  if (!ack) forget_answer(*net, queued);
  co_return ack;
}

asio::awaitable<PeerSendResult> send_message_to_peer(net::Msg message, std::string label,
                                                     std::shared_ptr<TeamNetwork> net, quic::EndpointId peer,
                                                     std::size_t position) {
  PeerSendResult result{std::move(label), position, std::nullopt};
  QueuedMessage queued = queue_message_to_peer(std::move(message), *net, peer);
  if (!queued.slot) co_return result;
  const auto deadline = Clock::now() + net->ack_wait;
  result.ack = co_await await_answer(net, std::move(queued), deadline);
  co_return result;
}

}  // namespace zn::peer
