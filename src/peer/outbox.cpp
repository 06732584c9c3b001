#include "peer/outbox.hpp"

#include <fmt/format.h>

#include "net/log.hpp"

namespace zn::peer {

namespace {

// Whether the connection taken of `peer` answers now (see kSilentLimit).
bool taken_answers(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.conns_mu);
  auto it = net.conns.find(peer);
  return it != net.conns.end() && !it->second.connection->is_closed() && it->second.answers(net.silent_limit);
}

TeamNetwork::PeerMail& peer_mail(TeamNetwork& net, const quic::EndpointId& peer) REQUIRES(net.mail_mu) {
  return net.mail_out.try_emplace(peer, TeamNetwork::PeerMail{MailOut({net.ack_wait, net.step_aside}), {}, false})
      .first->second;
}

// Sends what the piece said for `peer`, in its order, each message read from the store's outbox as it
// goes: the caller that finds nobody sending sends the list, including what others add meanwhile; the
// others leave theirs to it.
void flush(TeamNetwork& net, const quic::EndpointId& peer) {
  for (;;) {
    std::deque<TeamNetwork::PeerMail::ToSend> outs;
    {
      util::MutexLock lock(net.mail_mu);
      auto it = net.mail_out.find(peer);
      if (it == net.mail_out.end() || it->second.sending) return;
      if (it->second.pending.empty()) return;
      outs.swap(it->second.pending);
      it->second.sending = true;
    }
    for (auto& [out, in_hand] : outs) {
      for (const auto& [id, since] : out.aside)
        net::log(fmt::format("message {} for {} steps aside: it was turned away again and again for {} s; the mail "
                             "sent after it goes on, and it is offered again every {} s",
                             id, short_id(peer), std::chrono::duration_cast<std::chrono::seconds>(since).count(),
                             std::chrono::duration_cast<std::chrono::seconds>(MailOut::kLongestPause).count()));
      if (out.send.empty()) continue;
      std::optional<rt::Sender<net::Wire>> tx;
      {
        util::MutexLock lock(net.conns_mu);
        if (auto p = net.pairs.find(peer); p != net.pairs.end())
          if (auto c = p->second.open.find(out.conn); c != p->second.open.end()) tx = c->second.tx;
      }
      // Gone meanwhile: the next connection taken sends the queue from its head.
      if (!tx) continue;
      std::shared_ptr<Host> host = net.store.lock();
      if (!host) break;
      for (const auto& key : out.send) {
        std::optional<net::Msg> m =
            in_hand && in_hand->id == key.id ? std::move(in_hand) : host->outbox_message(peer, key.id);
        if (!m) {
          // Answered or expired meanwhile: it did not go, and counts for nothing.
          util::MutexLock lock(net.mail_mu);
          if (auto it = net.mail_out.find(peer); it != net.mail_out.end()) it->second.out.dropped(key.id);
          continue;
        }
        if (!tx->send(net::Wire{net::wire::MsgFrame{std::move(*m)}})) break;
      }
    }
    util::MutexLock lock(net.mail_mu);
    if (auto it = net.mail_out.find(peer); it != net.mail_out.end()) it->second.sending = false;
  }
}

template <typename F>
auto with_mail(TeamNetwork& net, const quic::EndpointId& peer, F f, std::optional<net::Msg> in_hand = std::nullopt) {
  decltype(f(std::declval<MailOut&>())) result;
  {
    util::MutexLock lock(net.mail_mu);
    auto& pm = peer_mail(net, peer);
    result = f(pm.out);
    if constexpr (std::is_same_v<decltype(result), MailOut::Queued>) {
      // Kept only when it goes now: the queue holds what identifies it, the outbox the rest.
      if (!result.goes_now) in_hand.reset();
      pm.pending.push_back({result.out, std::move(in_hand)});
    } else {
      pm.pending.push_back({std::move(result), std::nullopt});
    }
  }
  flush(net, peer);
  return result;
}

}  // namespace

MailOut::Queued queue_mail(TeamNetwork& net, const quic::EndpointId& peer, net::Msg m) {
  const bool answering = taken_answers(net, peer);
  const MailItem item = item_of(m);
  return with_mail(net, peer, [&](MailOut& out) { return out.queued(item, net.clock(), answering); }, std::move(m));
}

void mail_answered(TeamNetwork& net, const quic::EndpointId& peer, const std::string& id, bool retry) {
  with_mail(net, peer, [&](MailOut& out) { return out.answered(id, retry, net.clock()); });
}

void mail_taken(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial, std::vector<MailItem> outbox) {
  with_mail(net, peer, [&](MailOut& out) { return out.taken(serial, std::move(outbox), net.clock()); });
}

void mail_closed(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial) {
  // The connection taken now, when its opening is done: the higher end falls back on the one it took
  // before, whose opening went long ago, and the mail goes on it (it waited for a new connection).
  std::optional<std::uint64_t> fallback;
  {
    util::MutexLock lock(net.conns_mu);
    if (auto it = net.conns.find(peer); it != net.conns.end() && it->second.serial != serial && it->second.outbox_sent)
      fallback = it->second.serial;
  }
  {
    util::MutexLock lock(net.mail_mu);
    auto it = net.mail_out.find(peer);
    if (it == net.mail_out.end()) return;
    auto& pm = it->second;
    const bool was_taken = pm.out.connection() == serial;
    pm.out.closed(serial);
    if (!was_taken || !fallback) return;
    pm.pending.push_back({pm.out.moved(*fallback, net.clock()), std::nullopt});
  }
  flush(net, peer);
}

void tick_mail(TeamNetwork& net) {
  std::vector<quic::EndpointId> peers;
  {
    util::MutexLock lock(net.mail_mu);
    for (const auto& [peer, _] : net.mail_out) peers.push_back(peer);
  }
  for (const auto& peer : peers) {
    const bool answering = taken_answers(net, peer);
    with_mail(net, peer, [&](MailOut& out) { return out.tick(net.clock(), answering); });
  }
}

bool outbox_draining(TeamNetwork& net, const quic::EndpointId& peer) {
  util::MutexLock lock(net.mail_mu);
  auto it = net.mail_out.find(peer);
  return it != net.mail_out.end() && it->second.out.draining();
}

}  // namespace zn::peer
