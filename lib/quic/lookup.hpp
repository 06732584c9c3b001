#pragma once
// Address lookup: how an endpoint makes known where it can be reached and finds where others can.
// The endpoint builder takes a list of lookup services; a dial to an id without direct addresses
// asks each of them in turn (one deadline for all) and merges what they found. The endpoint hands
// every service its current address record when it changes and every few minutes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "quic/strand.hpp"
#include "quic/types.hpp"

namespace zn::quic {

// What a bound endpoint offers the lookup services it was built with. Valid from the service's
// start() until its stop(); every call on the endpoint's strand.
class LookupHost {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  virtual ~LookupHost() = default;
  virtual EndpointId lookup_id() const = 0;
  virtual detail::Strand lookup_strand() const = 0;
  // Publishes `record` for this endpoint's own id through its link to the relay at `url` (made
  // when missing); the relay gets it again after every reconnection.
  virtual void relay_publish(const RelayUrl& url, AddrRecord record) = 0;
  // Asks the relay at `url` for `id`'s record; none when the relay does not know it (`unknown`) or
  // cannot be reached before `deadline`.
  virtual asio::awaitable<Resolved> relay_resolve(const RelayUrl& url, EndpointId id,
                                                                   Deadline deadline) = 0;
};

class AddressLookup {
 public:
  using Deadline = LookupHost::Deadline;
  virtual ~AddressLookup() = default;
  // Once, when the endpoint binds (on its strand); an error fails the bind. A service serves one
  // endpoint.
  virtual void start(LookupHost& host) = 0;
  // This endpoint's current address record.
  virtual void publish(const AddrRecord& record) = 0;
  // What the service knows of `id`; no record when it learns none before `deadline`.
  virtual asio::awaitable<Resolved> resolve(EndpointId id, Deadline deadline) = 0;
  // The endpoint closes.
  virtual void stop() = 0;
};

// Publishes to and resolves through the relay at `url`.
std::shared_ptr<AddressLookup> relay_lookup(RelayUrl url);
// Publishes exactly as `inner` does and passes on what it finds without relay addresses (an endpoint
// on a relay of its own must not pick up the relays of machines it hears on the local network).
std::shared_ptr<AddressLookup> no_relays(std::shared_ptr<AddressLookup> inner);

// Makes a lookup service for one endpoint, as it binds.
using LookupFactory = std::function<std::shared_ptr<AddressLookup>()>;

}  // namespace zn::quic
