#pragma once
// The daemon as the team network's host (peer::Host): each call goes straight to the feature that
// answers it, each of which takes the state's guard for the short section it needs. The daemon state
// owns it (Shared::net_host), and the network holds it weakly, through a handle that shares the
// state's lifetime (Shared::host_handle), so a stopped daemon is never kept alive.

#include <memory>

#include "daemon/state/state.hpp"
#include "peer/host.hpp"

namespace zn::daemon {

class NetHost final : public peer::Host {
 public:
  explicit NetHost(Shared& s) : s_(s) {}

  quic::EndpointId own_id() const override;
  std::optional<std::string> team_id() override;
  std::optional<team::TeamState> team_snapshot() override;
  bool is_member(const quic::EndpointId& peer) override;
  std::vector<quic::EndpointId> peer_endpoints() override;
  std::vector<quic::EndpointId> removed_since(std::int64_t since_ms) override;
  std::vector<peer::MailItem> outbox_items(const quic::EndpointId& peer) override;
  std::optional<net::Msg> outbox_message(const quic::EndpointId& peer, const std::string& id) override;
  asio::awaitable<net::Presence> build_presence() override;
  peer::MergeOutcome merge_state(team::TeamState received) override;
  bool forget_team() override;
  void store_presence(const quic::EndpointId& peer, const net::Presence& presence, std::int64_t at) override;
  void ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) override;
  peer::Ack accept_from_peer(const quic::EndpointId& peer, net::Msg msg) override;
  asio::awaitable<void> serve_join(quic::Connection conn, std::shared_ptr<peer::TeamNetwork> network,
                                   quic::EndpointId peer, std::optional<quic::EndpointId> listener) override;
  std::shared_ptr<peer::TeamNetwork> running_network() override;
  asio::awaitable<void> restart_network(std::shared_ptr<peer::TeamNetwork> expected) override;
  void exit_soon() override;
  void note_relays_reached(const std::vector<quic::RelayUrl>& relays) override;

 private:
  Shared& s_;
};

// Gives the state its network host; done once, before a team network starts on it.
void install_net_host(Shared& s);

}  // namespace zn::daemon
