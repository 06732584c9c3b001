#pragma once
// A peer-to-peer endpoint: one identity (an Ed25519 key), its UDP sockets, its relay links and
// address lookup. Built with EndpointBuilder; every operation may be called from any thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "quic/connection.hpp"
#include "quic/lookup.hpp"
#include "quic/port_mapping.hpp"
#include "quic/types.hpp"

namespace zn::quic {

namespace detail {
class EndpointImpl;
struct EndpointConfig;
}  // namespace detail

class Endpoint;

class EndpointBuilder {
 public:
  explicit EndpointBuilder(SecretKey key);

  // The relay map: one entry per URL, in order (the first connected one is the home relay).
  EndpointBuilder& relays(std::vector<RelayUrl> urls);
  // Fixed bind addresses; a taken port makes bind() fail so the caller can fall back.
  EndpointBuilder& bind_v4(asio::ip::udp::endpoint at);
  EndpointBuilder& bind_v6(asio::ip::udp::endpoint at);
  // An HTTP(S) proxy (http(s)://[user:pass@]host:port) through which relays are reached; an https
  // proxy is checked like an https relay (system trust plus `relay_ca_file`).
  EndpointBuilder& proxy(std::string url);
  // An address lookup service; dials ask them in the order added (see lookup.hpp).
  EndpointBuilder& lookup(std::shared_ptr<AddressLookup> service);
  // Shorthand: a relay server that stores this endpoint's address record and resolves others'
  // (`relay_lookup`), made when the endpoint binds.
  EndpointBuilder& lookup_relay(RelayUrl url);
  // The local-network lookup service, made by `make` as the endpoint binds (`mdns_lookup` of
  // quic/lookups/mdns.hpp), asked after every other service; none unless given.
  EndpointBuilder& mdns(LookupFactory make);
  // Has the router asked, while the endpoint runs, to map its IPv4 UDP port, by a mapping `make` makes
  // (router_port_mapping: PCP, NAT-PMP, UPnP IGD), and publishes the mapped address beside the others;
  // off unless given.
  EndpointBuilder& port_mapping(PortMappingFactory make);
  // An extra trust anchor (PEM) for https relays, beside the system's.
  EndpointBuilder& relay_ca_file(std::string path);
  // The handshake, idle and lookup limits (see EndpointLimits).
  EndpointBuilder& limits(EndpointLimits limits);

  asio::awaitable<Endpoint> bind(asio::any_io_executor ex) const;

 private:
  std::shared_ptr<detail::EndpointConfig> cfg_;
};

class Endpoint {
 public:
  Endpoint() = default;
  explicit Endpoint(std::shared_ptr<detail::EndpointImpl> impl);

  bool valid() const { return impl_ != nullptr; }
  EndpointId id() const;
  std::vector<asio::ip::udp::endpoint> bound_sockets() const;
  // This endpoint's id, its connected relays and its direct addresses (IPv4 first).
  EndpointAddr addr() const;

  // Connects to `addr` speaking `alpn`; returns once both sides are verified. Errors carry the code
  // word "no_address" when no way to reach the endpoint was known, "unknown_endpoint" when besides a
  // relay answered that nobody publishes it. Cancel-safe.
  asio::awaitable<Connection> connect(EndpointAddr addr, std::string alpn) const;
  // The same, and `unknown` is called (on the endpoint's strand, at most once) as soon as a relay the
  // lookup asks answers that nobody publishes the id, while the dial goes on with what the other
  // services find and the relays in `addr`: the peer may yet log in there.
  asio::awaitable<Connection> connect(EndpointAddr addr, std::string alpn, std::function<void()> unknown) const;
  // The next incoming connection whose handshake completed (used by the router).
  asio::awaitable<Connection> accept() const;
  // Which ALPNs incoming connections may choose; none means incoming connections are ignored.
  void serve_alpns(std::vector<std::string> alpns) const;

  // The online signal: a home relay link is up.
  bool is_online() const;
  asio::awaitable<void> online() const;
  std::vector<RelayStatus> relay_status() const;
  // Answers at once the first time, then after each change of the relay status list; nothing
  // once the endpoint is closed.
  class StatusWatcher {
   public:
    explicit StatusWatcher(std::shared_ptr<detail::EndpointImpl> impl) : impl_(std::move(impl)) {}
    asio::awaitable<std::optional<std::vector<RelayStatus>>> next();

   private:
    std::shared_ptr<detail::EndpointImpl> impl_;
    uint64_t seen_ = 0;
  };
  StatusWatcher watch_relays() const { return StatusWatcher(impl_); }

  // Ends every connection (code 0, "endpoint closed"), the relay links and the sockets.
  asio::awaitable<void> close() const;
  bool is_closed() const;

  bool operator==(const Endpoint& o) const { return impl_ == o.impl_; }

 private:
  std::shared_ptr<detail::EndpointImpl> impl_;
};

}  // namespace zn::quic
