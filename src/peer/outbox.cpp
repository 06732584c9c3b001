#include "peer/outbox.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "net/log.hpp"

namespace zn::peer {

namespace {

// Whether the drain may offer `m` now: any message that has not stepped aside, one that has only at its
// turn.
bool may_offer(const TeamNetwork::OutboxDrain& d, const net::Msg& m, Clock::time_point now) {
  auto it = d.aside.find(m.id);
  return it == d.aside.end() || it->second <= now;
}

// Sends the drain's next message to `peer` when nothing it offered awaits an answer and its pause is
// over, reading the outbox again once what it read is gone; a read that finds nothing ends the drain.
void offer_next(TeamNetwork& net, Host& host, const quic::EndpointId& peer) {
  for (;;) {
    std::optional<net::Msg> offer;
    {
      util::MutexLock lock(net.drain_mu);
      auto it = net.drains.find(peer);
      if (it == net.drains.end() || it->second.reading) return;
      auto& d = it->second;
      const auto now = net.clock();
      if (d.offered) {
        if (now - d.offered_at < net.ack_wait) return;
        // No answer came (the connection went quiet or away): offered again after a pause, like one
        // turned away.
        d.offered.reset();
        d.pause = std::min<Clock::duration>(d.pause * 2, kLongestPause);
        d.next = now + d.pause;
        return;
      }
      if (now < d.next) return;
      // The oldest message that may go now: those that stepped aside wait for their turn.
      auto next = std::find_if(d.queue.begin(), d.queue.end(), [&](const net::Msg& m) { return may_offer(d, m, now); });
      if (next == d.queue.end()) {
        // Nothing left to offer now but what stepped aside: mail queued meanwhile is read at once,
        // the rest waits for its turn (the push loop's tick comes back).
        if (!d.queue.empty() && !d.queued_meanwhile) return;
        d.reading = true;
        d.queued_meanwhile = false;
      } else {
        offer = *next;
        d.offered = offer->id;
        d.offered_at = now;
      }
    }
    if (!offer) {
      std::vector<net::Msg> queued = host.outbox_for_peer(peer);
      // Mail with files is left to the outbox passes: a machine may turn files away for its quotas
      // until its person reads some, and they keep no mail waiting behind them.
      std::erase_if(queued, [](const net::Msg& m) { return !m.files.empty(); });
      util::MutexLock lock(net.drain_mu);
      auto it = net.drains.find(peer);
      if (it == net.drains.end()) return;
      auto& d = it->second;
      d.reading = false;
      d.queue.assign(std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
      // A send that saw the drain while this read ran left its message to it: read once more.
      if (d.queue.empty() && !d.queued_meanwhile) {
        net.drains.erase(it);
        return;
      }
      const auto now = net.clock();
      if (std::none_of(d.queue.begin(), d.queue.end(), [&](const net::Msg& m) { return may_offer(d, m, now); }) &&
          !d.queued_meanwhile)
        return;
      continue;
    }
    std::optional<rt::Sender<net::Wire>> tx;
    {
      util::MutexLock lock(net.conns_mu);
      if (auto it = net.conns.find(peer); it != net.conns.end()) tx = it->second.tx;
    }
    // Sent with no lock held: a send may resume the writer on this thread.
    if (tx && tx->send(net::Wire{net::wire::MsgFrame{*offer}})) return;
    // Not connected: the next connection's opening sends the outbox, and starts the drain over.
    util::MutexLock lock(net.drain_mu);
    if (auto it = net.drains.find(peer); it != net.drains.end() && it->second.offered == offer->id)
      it->second.offered.reset();
    return;
  }
}

}  // namespace

void note_outbox_answer(TeamNetwork& net, Host& host, const quic::EndpointId& peer, const std::string& id,
                        const Ack& ack) {
  std::optional<Clock::duration> stepped_aside;
  {
    util::MutexLock lock(net.drain_mu);
    const auto now = net.clock();
    if (ack.kind == Ack::Kind::retry) {
      auto [it, fresh] = net.drains.try_emplace(peer);
      auto& d = it->second;
      if (fresh) {
        d.pause = kFirstPause;
        d.next = now + d.pause;
        return;
      }
      if (d.offered != id) return;
      d.offered.reset();
      // Turned away again and again for long: the message steps aside, offered again at the longest
      // pause, and the mail after it goes on meanwhile. Until then the order holds, with a pause that
      // doubles.
      const auto since = d.turned_away_since.try_emplace(id, now).first->second;
      if (d.aside.count(id) || now - since >= net.step_aside) {
        if (!d.aside.count(id)) stepped_aside = now - since;
        d.aside[id] = now + kLongestPause;
        d.pause = kFirstPause;
        d.next = now;
      } else {
        d.pause = std::min<Clock::duration>(d.pause * 2, kLongestPause);
        d.next = now + d.pause;
        return;
      }
    } else {
      auto it = net.drains.find(peer);
      if (it == net.drains.end()) return;
      auto& d = it->second;
      std::erase_if(d.queue, [&](const net::Msg& m) { return m.id == id; });
      d.turned_away_since.erase(id);
      d.aside.erase(id);
      if (d.offered != id) return;
      d.offered.reset();
      d.pause = kFirstPause;
      d.next = now;
    }
  }
  if (stepped_aside)
    net::log(fmt::format("message {} for {} steps aside: it was turned away again and again for {} s; the mail sent "
                         "after it goes on, and it is offered again every {} s",
                         id, short_id(peer), std::chrono::duration_cast<std::chrono::seconds>(*stepped_aside).count(),
                         std::chrono::duration_cast<std::chrono::seconds>(kLongestPause).count()));
  offer_next(net, host, peer);
}

bool outbox_draining(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.drain_mu);
  auto it = net.drains.find(peer);
  if (it == net.drains.end()) return false;
  it->second.queued_meanwhile = true;
  return true;
}

void drain_outboxes(TeamNetwork& net, Host& host) {
  std::vector<quic::EndpointId> peers;
  {
    util::MutexLock lock(net.drain_mu);
    for (const auto& [peer, _] : net.drains) peers.push_back(peer);
  }
  for (const auto& peer : peers) offer_next(net, host, peer);
}

void forget_drain(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.drain_mu);
  net.drains.erase(peer);
}

}  // namespace zn::peer
