#pragma once
// The central's side of an agent connection: the first frame decides between a pairing (a one-time
// code, answered by the desktop application) and a link (a paired agent's hello), and a link carries
// orders down and beats, acks and reports up until it ends.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "dispatch/central/state.hpp"
#include "quic/connection.hpp"
#include "quic/router.hpp"
#include "rt/channel.hpp"

namespace zn::dispatch::central {

// The handler of the dispatch protocol on the central's router.
class Proto : public quic::ProtocolHandler {
 public:
  explicit Proto(std::weak_ptr<CentralState> state) : state_(std::move(state)) {}
  std::string debug_text() const override { return "dispatch::central::Proto"; }
  asio::awaitable<void> accept(quic::Connection conn) override;

 private:
  std::weak_ptr<CentralState> state_;
};

// Serves one accepted connection; never fails (a failed greeting is logged).
asio::awaitable<void> accept_agent(std::weak_ptr<CentralState> state, quic::Connection conn);
// The first exchange on a connection; a refusal is a normal end, an error a broken stream or database.
asio::awaitable<void> greet_agent(std::shared_ptr<CentralState> state, quic::Connection conn);
// A hello that passed its version check: the agent's link, until it ends. Fails only when the agent's
// state cannot be read.
asio::awaitable<void> serve_agent(std::shared_ptr<CentralState> state, quic::Connection conn, quic::SendStream send,
                                  quic::RecvStream recv, AgentKey agent, std::string os, std::string version);
// Writes a link's queued frames; after `Down::Revoked` it closes the connection.
asio::awaitable<void> agent_writer(quic::Connection conn, quic::SendStream send, rt::Receiver<wire::Down> queue,
                                   std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait_out);
// Closes a revoked agent's connection shortly after the revoke.
asio::awaitable<void> close_revoked(quic::Connection conn);
// `Down::Refused` with `reason`, then the close with `code` and the same reason 100 ms later.
asio::awaitable<void> refuse_and_close(quic::Connection conn, quic::SendStream& send, std::string reason,
                                       uint32_t code);

}  // namespace zn::dispatch::central
