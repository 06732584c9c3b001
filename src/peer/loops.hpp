#pragma once
// The two loops that keep a team network up without being asked: dialing every missing machine with
// a growing retry delay (dropped when a way out comes back), and every machine this one removed in the
// last day until it has heard of it, and telling the peers about this machine (presence when it changed or once
// a minute, queued mail in a pass at most every 30 s, and the next message of a peer's drain). Both tick every 2 s and wake early on their
// bell; both end at the first cycle that finds the daemon gone or the endpoint closed.

#include <chrono>
#include <map>
#include <memory>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

inline constexpr auto kTick = std::chrono::seconds(2);
inline constexpr auto kFirstRetry = std::chrono::seconds(2);
inline constexpr auto kRetryCap = std::chrono::seconds(60);
// Dials of a machine this one removed, until it has heard of it: the same delays up to this cap.
inline constexpr auto kFormerRetryCap = std::chrono::minutes(5);
inline constexpr auto kPresenceRefresh = std::chrono::seconds(60);
// Mail with files the peer turned away is offered again after this (peer/pair_mail.hpp).
inline constexpr auto kOutboxPass = MailOut::kPassEvery;
// How long after its start a network may still be in its first dial round for those who wait for it
// (a test lengthens it: net::lengthened).
inline constexpr auto kSettleLimit = std::chrono::seconds(5);
// What only reads (`who`, `team`) waits for it no longer: they answer from what is known, and name the
// teammates still being reached (first_round_waiting).
inline constexpr auto kReadSettleLimit = std::chrono::seconds(1);

// When each unreachable machine may be dialed next (owned by one keep_connections task).
class RetryTable {
 public:
  explicit RetryTable(Clock::duration cap = kRetryCap) : cap_(cap) {}
  // Forgets the machines seen connected.
  void forget(const std::set<quic::EndpointId>& connected);
  // Whether an attempt may start now; when it may, the next one is pushed back by the delay,
  // which then doubles up to the cap.
  bool take_attempt(const quic::EndpointId& peer, Clock::time_point now);
  // Every machine may be dialed at once again, with the first delay after that.
  void clear() { entries_.clear(); }

 private:
  struct Entry {
    Clock::time_point next;
    Clock::duration delay;
  };
  std::map<quic::EndpointId, Entry> entries_;
  Clock::duration cap_;
};

asio::awaitable<void> keep_connections(std::shared_ptr<TeamNetwork> network);
asio::awaitable<void> dial_peer(std::shared_ptr<TeamNetwork> network, quic::EndpointId peer);
asio::awaitable<void> push_to_peers(std::shared_ptr<TeamNetwork> network);
// No link to the network's relays is up and each has failed at least once since it was last up (it is
// tried again meanwhile): a wait for the relay would wait for what is not there.
bool relay_out_of_reach(TeamNetwork& network);
// Waits until the relay link is up or the relays are out of reach, at most `within`.
asio::awaitable<void> wait_relay(TeamNetwork& network, std::chrono::steady_clock::duration within);
// In the network's first `limit` only: waits until its first dial round has reached or given up on
// every teammate and the relay link is up, at most until the limit; with the relays out of reach it
// waits for neither. Later it returns at once.
asio::awaitable<void> wait_settled(TeamNetwork& network, Clock::duration limit = kSettleLimit);
// Notes each return of the relay link (none up, then one up) in `paths_returned`, ends the dials begun
// without it, and wakes the dial loop; rings `settled_signal` at each change of the links' state.
asio::awaitable<void> watch_paths_return(std::weak_ptr<TeamNetwork> network);
// Closes the router (and the endpoint) and the invite listeners; the loops end at once.
asio::awaitable<void> shutdown_router(TeamNetwork& network);

}  // namespace zn::peer
