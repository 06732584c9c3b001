#pragma once
// One connection to a teammate's machine, from its first stream to its close: its part in the pair's
// choice of connection (PairChoice), the writer task, the hello and the opening frames (ledger,
// presence, queued mail), the reading loop; and the two protocol handlers the team router serves.

#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

inline constexpr std::string_view kTeamAlpn = "vantor/1";
inline constexpr std::string_view kJoinAlpn = "vantor/join/1";
// The pair's choice of connection told of one of its connections: it opened (`entry`, which this
// machine dialled or not), the peer's first hello came on it, it closed. Each carries out what falls
// to the registry (taking a connection into `conns`, closing the others: "replaced" once nothing is
// under way on one, "no hello" at once) and returns what falls to the connection itself (its hello,
// its opening).
PairChoice::Actions pair_opened(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry, bool dialed);
PairChoice::Actions pair_hello(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial);
void pair_closed(TeamNetwork& net, const quic::EndpointId& peer, std::uint64_t serial);
// Closes the connections whose peer's hello did not come in time (the dial loop's every cycle).
void pair_poll(TeamNetwork& net);
// A dial of `peer` by this machine waits for its hello: another would only cross it.
bool pair_waiting(TeamNetwork& net, const quic::EndpointId& peer);

// The queued mail a new connection to `peer` sends as it opens: all of it but the messages whose sends
// wait for an answer on another connection that still answers (a replaced one closes once they have
// it); sent again, they would be answered "already delivered".
std::vector<MailItem> mail_to_open_with(TeamNetwork& net, Host& host, const quic::EndpointId& peer,
                                        const PeerLink* here);

// A connection with a machine this one holds as a former member, either end having begun it: this
// machine's ledger goes to it (the copy for outsiders, so that it learns where it stands) and of its
// own only what settles two removals is taken. The caller closes the connection.
asio::awaitable<void> exchange_with_former_member(quic::Connection conn, std::shared_ptr<TeamNetwork> network,
                                                 bool dialed);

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
