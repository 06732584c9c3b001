#include "peer/handle.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>

#include "crypto/encoding.hpp"
#include "crypto/ulid.hpp"
#include "net/log.hpp"
#include "peer/outbox.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "text/unicode.hpp"
#include "util/log.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"
#include "rt/spawn.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"

namespace zn::peer {

namespace {

std::string slug_cut(std::string_view text, std::size_t n) {
  return std::string(text::take_scalars(util::slug(text), n));
}

std::vector<std::string> clean_names(std::vector<std::string> names) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < names.size() && i < 100; ++i) {
    std::string s = slug_cut(names[i], 64);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

void after_merge(MergeOutcome m, const quic::EndpointId& peer, Host& host) {
  switch (m.kind) {
    case MergeOutcome::Kind::no_team:
    case MergeOutcome::Kind::unchanged:
      return;
    case MergeOutcome::Kind::failed:
      util::log_line(fmt::format("ignoring team state from {}: {}", short_id(peer), m.error));
      return;
    case MergeOutcome::Kind::changed:
      break;
  }
  // The network running now, which may be another one than this connection's.
  if (auto running = host.running_network()) {
    spread_merged_ledger(running, *m.merged, peer);
    for (const auto& gone : m.gone) spawn_peer_removal(running, gone);
    running->dial_wake.ring();
  }
  if (m.still_in) {
    if (m.relay_changed) {
      util::log_line("the team's relay changed; restarting to use it");
      host.exit_soon();
    }
    return;
  }
  // This machine is leaving: its leave sends the record, forgets the team and restarts.
  if (m.leaving) return;
  util::log_line("this machine was removed from the team");
  if (host.forget_team()) host.exit_soon();
}

// Merges a peer's ledgers one after another on the blocking pool, off the packet loop: the reading of
// frames goes on meanwhile, and a ledger that arrives during a merge waits in the peer's entry. One that
// this machine holds, or merges for another peer right now, is not merged again.
asio::awaitable<void> merge_from(std::shared_ptr<TeamNetwork> net, quic::EndpointId peer, team::TeamState next,
                                 crypto::Digest digest) {
  for (;;) {
    bool skip = false;
    {
      util::MutexLock lock(net->ledgers_mu);
      skip = net->held_ledger == digest || net->merging_ledgers.count(digest) > 0;
      if (!skip) net->merging_ledgers.insert(digest);
    }
    if (auto host = net->store.lock(); host && !skip) {
      try {
        MergeOutcome m = co_await rt::spawn_blocking(
            [host, received = std::move(next)]() mutable { return host->merge_state(std::move(received)); });
        after_merge(std::move(m), peer, *host);
      } catch (...) {
        util::log_line(fmt::format("ignoring team state from {}: {}", short_id(peer), current_error_text()));
      }
    }
    if (!skip) {
      util::MutexLock lock(net->ledgers_mu);
      net->merging_ledgers.erase(net->merging_ledgers.find(digest));
    }
    util::MutexLock lock(net->merges_mu);
    auto it = net->merges.find(peer);
    if (it == net->merges.end() || !it->second) {
      if (it != net->merges.end()) net->merges.erase(it);
      co_return;
    }
    next = std::move(it->second->first);
    digest = it->second->second;
    it->second.reset();
  }
}

void queue_merge(const std::shared_ptr<TeamNetwork>& net, const quic::EndpointId& peer, team::TeamState received) {
  const crypto::Digest digest = ledger_digest(received);
  if (peer_holds_ledger(*net, peer, digest)) return;
  {
    util::MutexLock lock(net->merges_mu);
    auto [it, first] = net->merges.try_emplace(peer);
    if (!first) {
      it->second.emplace(std::move(received), digest);
      return;
    }
  }
  rt::spawn_detached(net->executor, "merge_from", merge_from(net, peer, std::move(received), digest));
}

}  // namespace

void merge_from_former_member(const std::shared_ptr<TeamNetwork>& network, const quic::EndpointId& peer,
                              team::TeamState received) {
  // Its own copy counts it out: it has heard of its removal, and is reached no more.
  if (!team::is_active_member(received, peer.bytes)) {
    util::MutexLock lock(network->former_mu);
    network->former_told.insert(peer);
  }
  std::optional<team::TeamState> ours;
  if (auto host = network->store.lock()) ours = host->team_snapshot();
  if (!ours) return;
  team::TeamState taken = team::from_former_member(*ours, received, peer.bytes);
  if (taken == *ours) {
    net::log(fmt::format("{} is no longer a member: took nothing of its ledger", short_id(peer)));
    return;
  }
  net::log(fmt::format("{} is no longer a member: taking what settles its removal", short_id(peer)));
  queue_merge(network, peer, std::move(taken));
}

net::Presence clean_presence(net::Presence p) {
  if (p.sessions.size() > 200) p.sessions.resize(200);
  std::vector<net::PeerSession> sessions;
  for (auto& s : p.sessions) {
    s.name = slug_cut(s.name, 64);
    s.agent = slug_cut(s.agent, 32);
    s.status = util::one_line(s.status, 16);
    s.cwd = util::one_line(s.cwd, 200);
    if (s.repo) s.repo = util::one_line(*s.repo, 100);
    if (s.branch) s.branch = util::one_line(*s.branch, 100);
    if (s.doing) {
      s.doing = util::one_line(*s.doing, 200);
      if (s.doing->empty()) s.doing.reset();
    }
    if (!s.name.empty()) sessions.push_back(std::move(s));
  }
  p.sessions = std::move(sessions);
  p.known = clean_names(std::move(p.known));
  p.kept = clean_names(std::move(p.kept));
  if (p.features.size() > 20) p.features.resize(20);
  for (auto& f : p.features) f = slug_cut(f, 32);
  return p;
}

asio::awaitable<void> handle_wire(net::Wire frame, std::shared_ptr<TeamNetwork> net, rt::Sender<net::Wire> writer,
                                  quic::EndpointId peer) {
  std::shared_ptr<Host> host = net->store.lock();
  if (!host) throw Error("shutting down");
  if (!host->is_member(peer))
    throw Error(fmt::format("{} is no longer a member", short_id(peer)), std::string(kNoLongerAMember));

  if (auto* hello = std::get_if<net::wire::Hello>(&frame.kind)) {
    auto team = host->team_id();
    if (!team || *team != hello->team) throw Error("peer is in a different team");
    if (hello->proto != net::kProtocolVersion)
      net::log(fmt::format("{} speaks protocol {}, we speak {}", short_id(peer), hello->proto, net::kProtocolVersion));
    if (hello->ledger)
      if (auto digest = crypto::unhex_array<32>(*hello->ledger, true)) note_peer_ledger(*net, peer, *digest);
    co_return;
  }
  if (auto* st = std::get_if<net::wire::State>(&frame.kind)) {
    queue_merge(net, peer, std::move(st->state));
    co_return;
  }
  if (auto* pr = std::get_if<net::wire::PresenceFrame>(&frame.kind)) {
    net::Presence p = clean_presence(std::move(pr->presence));
    const std::int64_t now = std::max<std::int64_t>(net->now_ms(), 0);
    bool write = false;
    {
      // The store gets a peer's presence at most once a second; the registry always has the newest.
      util::MutexLock lock(net->peers_mu);
      const Clock::time_point at = net->clock();
      auto [last, first] = net->presence_written.try_emplace(peer, at);
      write = first || at - last->second >= std::chrono::seconds(1);
      if (write) last->second = at;
      net->peers[peer] = PeerEntry{p, now, true};
    }
    if (write) host->store_presence(peer, p, now);
    first_round_done_with(*net, peer);
    co_return;
  }
  if (auto* m = std::get_if<net::wire::MsgFrame>(&frame.kind)) {
    // The ack echoes the id: one that is not a ULID could be of any length, and echoing it would let a
    // peer grow what this machine writes back. Such a message is answered without its id.
    if (!crypto::Ulid::parse(m->msg.id)) {
      net::log(fmt::format("refused a message from {}: malformed message (its id is not a ULID)", short_id(peer)));
      writer.send(net::Wire{net::wire::Ack{"", "refused", "malformed message"}});
      co_return;
    }
    const std::string id = m->msg.id;
    Ack answer;
    try {
      answer = host->accept_from_peer(peer, std::move(m->msg));
    } catch (...) {
      // A refusal of the message itself is final; any other failure is this machine's, and the sender
      // keeps the message and sends it again.
      const Error e = Error::from_current_exception();
      if (e.code() == kRefusedCode) {
        answer = Ack::refused(e.short_form());
      } else {
        net::log(fmt::format("message {} from {} not taken now, asked for again: {}", id, short_id(peer), e.short_form()));
        answer = Ack::retry(fmt::format("queued: not taken yet ({}); it will be retried", e.short_form()));
      }
    }
    if (answer.kind == Ack::Kind::refused)
      net::log(fmt::format("refused message {} from {}: {}", id, short_id(peer), answer.note));
    writer.send(net::Wire{net::wire::Ack{id, answer.state, answer.note}});
    co_return;
  }
  if (auto* wire_ack = std::get_if<net::wire::Ack>(&frame.kind)) {
    const std::string id = wire_ack->id;
    Ack ack = Ack::from_wire(std::move(wire_ack->state), std::move(wire_ack->note));
    if (ack.kind == Ack::Kind::refused) net::log(fmt::format("{} refused message {}: {}", short_id(peer), id, ack.note));
    if (ack.kind != Ack::Kind::retry) host->ack_outbox(id, peer, ack.kind == Ack::Kind::taken);
    std::shared_ptr<AckSlot> slot;
    {
      util::MutexLock lock(net->pending_mu);
      auto it = net->pending.find({peer, id});
      if (it != net->pending.end()) {
        slot = std::move(it->second);
        net->pending.erase(it);
      }
    }
    // The waiting send has its answer before the pair's mail sends what follows.
    if (slot) slot->fill(ack);
    mail_answered(*net, peer, id, ack.kind == Ack::Kind::retry);
  }
  co_return;
}

}  // namespace zn::peer
