/*
 * Answers the team network's calls by passing them to teamops, mail and sessions, keeping nothing
 * itself but a reference to the daemon state. Calls that only need the state for their duration
 * pass that reference; those that hand it on to longer work pass shared_from_this(), so the state
 * has to be owned by a shared pointer, as new_state() makes it. Outgoing mail is listed by id and
 * size first, loaded one message at a time by id, and acknowledged by the same id.
 */
#include "daemon/net_host.hpp"

#include "mail/mail.hpp"
#include "mail/peers.hpp"
#include "sessions/directory.hpp"
#include "teamops/join.hpp"
#include "teamops/merge.hpp"
#include "teamops/network.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/state.hpp"

namespace zn::daemon {

// Needs the store in place: a state built without one has no machine key until its store is set.
quic::EndpointId NetHost::own_id() const { return quic::EndpointId{s_.store->machine_key.public_key()}; }

std::optional<std::string> NetHost::team_id() { return teamops::team_id(s_); }

std::optional<team::TeamState> NetHost::team_snapshot() { return teamops::team_snapshot(s_); }

bool NetHost::is_member(const quic::EndpointId& peer) { return teamops::is_member(s_, peer); }

std::vector<quic::EndpointId> NetHost::peer_endpoints() { return teamops::peer_endpoints(s_); }

std::vector<quic::EndpointId> NetHost::removed_since(std::int64_t since_ms) {
  return teamops::removed_since(s_, since_ms);
}

std::vector<peer::MailItem> NetHost::outbox_items(const quic::EndpointId& peer) {
  // The frame around the stored text.
  constexpr std::size_t kFrame = 64;
  std::vector<peer::MailItem> out;
  // The listed size is the stored bytes plus the frame, so an entry of 1000 bytes counts as 1064;
  // `files` is passed on beside it and not added in.
  for (auto& e : teamops::outbox_entries_for_peer(s_, peer))
    out.push_back({{e.sent_at, std::move(e.id)}, e.bytes + kFrame, e.files});
  return out;
}

std::optional<net::Msg> NetHost::outbox_message(const quic::EndpointId& peer, const std::string& id) {
  auto m = teamops::outbox_message(s_, peer, id);
  // No such message for this peer is a normal answer, not an error.
  if (!m) return std::nullopt;
  return mail::to_peer_msg(std::move(*m));
}

// Not a coroutine itself: the shared pointer is taken at the call, before the returned awaitable
// is first awaited.
asio::awaitable<net::Presence> NetHost::build_presence() { return sessions::build_presence(s_.shared_from_this()); }

peer::MergeOutcome NetHost::merge_state(team::TeamState received) {
  return teamops::merge_state(s_, std::move(received));
}

bool NetHost::forget_team() { return teamops::forget_team(s_.shared_from_this()); }

void NetHost::store_presence(const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) {
  teamops::store_presence(s_, peer, presence, at);
}

void NetHost::ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) {
  teamops::ack_outbox(s_, id, peer, count);
}

peer::Ack NetHost::accept_from_peer(const quic::EndpointId& peer, net::Msg msg) {
  return mail::accept_from_peer(s_.shared_from_this(), peer, mail::from_peer_msg(std::move(msg)));
}

asio::awaitable<void> NetHost::serve_join(quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                          quic::EndpointId peer, std::optional<quic::EndpointId> listener) {
  return teamops::serve_join(s_.shared_from_this(), std::move(conn), std::move(network), peer, listener);
}

std::shared_ptr<peer::TeamNetwork> NetHost::running_network() { return read_network(s_); }

asio::awaitable<void> NetHost::restart_network(std::shared_ptr<peer::TeamNetwork> expected) {
  return teamops::restart_team_network(s_.shared_from_this(), std::move(expected));
}

void NetHost::exit_soon() { s_.exit_soon(); }

void NetHost::note_relays_reached(const std::vector<quic::RelayUrl>& relays) {
  teamops::note_relays_reached(s_, relays);
}

void install_net_host(Shared& s) { s.net_host = std::make_unique<NetHost>(s); }

}  // namespace zn::daemon
