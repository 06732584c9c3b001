#pragma once
// One connection to a teammate's machine, from its first stream to its close: the duplicate rule,
// the writer task, the opening frames (hello, ledger, presence, queued mail), the reading loop; and
// the two protocol handlers the team router serves.

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

inline constexpr std::string_view kTeamAlpn = "vantor/1";
inline constexpr std::string_view kJoinAlpn = "vantor/join/1";
// An existing entry younger than this wins against a newer connection the lower id did not dial.
inline constexpr auto kDuplicateWindow = std::chrono::seconds(5);

// Registers `entry` for `peer` under the duplicate rule. False: the new connection gives way (it is
// closed "duplicate connection" and nothing changes); true: it is in, an older one closed "replaced"
// once nothing is under way on it.
bool register_connection(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry);

// The queued mail a new connection to `peer` sends as it opens: all of it but the messages whose sends
// wait for an answer on another connection that still answers (a replaced one closes once they have
// it); sent again, they would be answered "already delivered".
std::vector<net::Msg> mail_to_open_with(TeamNetwork& net, Host& host, const quic::EndpointId& peer,
                                        const PeerLink* here);

asio::awaitable<void> run_connection(quic::Connection conn, std::shared_ptr<TeamNetwork> network, bool dialed);

class PeerProto : public quic::ProtocolHandler {
 public:
  explicit PeerProto(std::weak_ptr<TeamNetwork> net) : net_(std::move(net)) {}
  std::string debug_text() const override { return "PeerProto((Weak))"; }
  asio::awaitable<void> accept(quic::Connection conn) override;

 private:
  std::weak_ptr<TeamNetwork> net_;
};

class JoinProto : public quic::ProtocolHandler {
 public:
  JoinProto(std::weak_ptr<TeamNetwork> net, std::optional<quic::EndpointId> listener)
      : net_(std::move(net)), listener_(listener) {}
  std::string debug_text() const override;
  asio::awaitable<void> accept(quic::Connection conn) override;

 private:
  std::weak_ptr<TeamNetwork> net_;
  std::optional<quic::EndpointId> listener_;
};

quic::RouterBuilder& register_join_protocol(quic::RouterBuilder& builder, std::shared_ptr<JoinProto> handler);

}  // namespace zn::peer
