#include "peer/handle.hpp"

#include <fmt/format.h>

#include "net/log.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/log.hpp"
#include "util/slug.hpp"
#include "util/text.hpp"

namespace zn::net {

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

asio::awaitable<void> on_state(team::TeamState received, const std::shared_ptr<TeamNetwork>& net, Host& host) {
  MergeOutcome m = host.merge_state(std::move(received));
  switch (m.kind) {
    case MergeOutcome::Kind::no_team:
    case MergeOutcome::Kind::unchanged:
      co_return;
    case MergeOutcome::Kind::failed:
      util::log_line("ignoring team state: " + m.error);
      co_return;
    case MergeOutcome::Kind::changed:
      break;
  }
  // The network running now, which may be another one than this connection's.
  if (auto running = host.running_network()) {
    broadcast(*running, Wire{wire::State{*m.merged}});
    for (const auto& gone : m.gone) spawn_peer_removal(running, gone);
    running->dial_wake.ring();
  }
  if (m.still_in) {
    if (m.relay_changed) {
      util::log_line("the team's relay changed; restarting to use it");
      host.exit_soon();
    }
    co_return;
  }
  util::log_line("this machine was removed from the team");
  host.forget_team();
  host.exit_soon();
}

}  // namespace

Presence clean_presence(Presence p) {
  if (p.sessions.size() > 200) p.sessions.resize(200);
  std::vector<ipc::SessionInfo> sessions;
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

asio::awaitable<void> handle_wire(Wire frame, std::shared_ptr<TeamNetwork> net, rt::Sender<Wire> writer,
                                  quic::EndpointId peer) {
  std::shared_ptr<Host> host = net->store.lock();
  if (!host) throw Error("shutting down");
  if (!host->is_member(peer)) throw Error(fmt::format("{} is no longer a member", short_id(peer)));

  if (auto* hello = std::get_if<wire::Hello>(&frame.kind)) {
    auto team = host->team_id();
    if (!team || *team != hello->team) throw Error("peer is in a different team");
    if (hello->proto != kProtocolVersion)
      log(fmt::format("{} speaks protocol {}, we speak {}", short_id(peer), hello->proto, kProtocolVersion));
    co_return;
  }
  if (auto* st = std::get_if<wire::State>(&frame.kind)) {
    co_await on_state(std::move(st->state), net, *host);
    co_return;
  }
  if (auto* pr = std::get_if<wire::PresenceFrame>(&frame.kind)) {
    Presence p = clean_presence(std::move(pr->presence));
    const std::int64_t now = std::max<std::int64_t>(net->now_ms(), 0);
    host->store_presence(peer, p, now);
    util::MutexLock lock(net->peers_mu);
    net->peers[peer] = PeerEntry{std::move(p), now, true};
    co_return;
  }
  if (auto* m = std::get_if<wire::Msg>(&frame.kind)) {
    const std::string id = m->msg.id;
    Ack answer;
    try {
      answer = host->accept_from_peer(peer, std::move(m->msg));
    } catch (...) {
      answer = {"refused", Error::from_current_exception().short_form()};
    }
    writer.send(Wire{wire::Ack{id, answer.first, answer.second}});
    co_return;
  }
  if (auto* ack = std::get_if<wire::Ack>(&frame.kind)) {
    if (ack->state != "retry") host->ack_outbox(ack->id, peer, ack->state != "refused");
    std::shared_ptr<AckSlot> slot;
    {
      util::MutexLock lock(net->pending_mu);
      auto it = net->pending.find({peer, ack->id});
      if (it != net->pending.end()) {
        slot = std::move(it->second);
        net->pending.erase(it);
      }
    }
    if (slot) slot->fill({ack->state, ack->note});
  }
  co_return;
}

}  // namespace zn::net
