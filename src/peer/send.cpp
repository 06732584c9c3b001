#include "peer/send.hpp"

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

asio::awaitable<PeerSendResult> send_message_to_peer(net::Msg message, std::string label,
                                                     std::shared_ptr<TeamNetwork> net, quic::EndpointId peer,
                                                     std::size_t position) {
  PeerSendResult result{std::move(label), position, std::nullopt};
  rt::Sender<net::Wire> tx;
  auto slot = std::make_shared<AckSlot>();
  {
    util::MutexLock lock(net->conns_mu);
    auto it = net->conns.find(peer);
    if (it == net->conns.end()) co_return result;
    tx = it->second.tx;
    slot->via = it->second.connection;
  }
  const std::pair<quic::EndpointId, std::string> key{peer, message.id};
  std::shared_ptr<AckSlot> replaced;
  {
    util::MutexLock lock(net->pending_mu);
    auto& entry = net->pending[key];
    replaced = std::exchange(entry, slot);
  }
  if (replaced) replaced->close();
  auto remove_waiter = [&] {
    util::MutexLock lock(net->pending_mu);
    auto it = net->pending.find(key);
    if (it != net->pending.end() && it->second == slot) net->pending.erase(it);
  };
  if (!tx.send(net::Wire{net::wire::MsgFrame{message}})) {
    remove_waiter();
    co_return result;
  }
  const auto deadline = Clock::now() + net->ack_wait;
  result.ack = co_await wait_slot(slot, deadline);
  if (!result.ack) remove_waiter();
  co_return result;
}

}  // namespace zn::peer
