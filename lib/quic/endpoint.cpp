/*
 * Collects the settings for an endpoint, starts it, and passes calls on to one shared
 * EndpointImpl. Builder methods only record values in cfg_; bind() builds the implementation from
 * them and runs start() on its strand before handing out an Endpoint. The coroutines then go
 * through on_strand with a local shared pointer that keeps the implementation alive, while plain
 * getters call it on the caller's thread.
 */
#include "quic/endpoint.hpp"

#include "quic/endpoint_impl.hpp"
#include "quic/strand.hpp"
#include "rt/error.hpp"

namespace zn::quic {

using detail::EndpointImpl;
using detail::on_strand;

namespace {

using EndpointPtr = std::shared_ptr<EndpointImpl>;

asio::awaitable<void> do_start(EndpointPtr impl) {
  impl->start();
  co_return;
}

asio::awaitable<Connection> do_connect(EndpointPtr impl, EndpointAddr addr, std::string alpn,
                                       std::function<void()> unknown) {
  co_return Connection(co_await impl->connect(std::move(addr), std::move(alpn), std::move(unknown)));
}

asio::awaitable<Connection> do_accept(EndpointPtr impl) { co_return Connection(co_await impl->accept()); }

asio::awaitable<void> do_online(EndpointPtr impl) { co_await impl->wait_online(); }

asio::awaitable<std::optional<std::vector<RelayStatus>>> do_next_status(EndpointPtr impl, uint64_t* seen) {
  co_return co_await impl->next_relay_status(*seen);
}

asio::awaitable<void> do_close(EndpointPtr impl) { co_await impl->close(); }

}  // namespace

// Copies of a builder share this one config, so a setter called on one copy also changes what the
// others bind with.
EndpointBuilder::EndpointBuilder(SecretKey key) : cfg_(std::make_shared<detail::EndpointConfig>()) {
  cfg_->key = std::move(key);
}

// Replaces any earlier list and keeps the first of each duplicate, so A, B, A becomes A, B. Order
// matters because the first connected relay is the home relay.
EndpointBuilder& EndpointBuilder::relays(std::vector<RelayUrl> urls) {
  cfg_->relays.clear();
  for (auto& u : urls)
    if (std::find(cfg_->relays.begin(), cfg_->relays.end(), u) == cfg_->relays.end()) cfg_->relays.push_back(u);
  return *this;
}

EndpointBuilder& EndpointBuilder::bind_v4(asio::ip::udp::endpoint at) {
  // Only the address family is checked, not the port. A default-constructed endpoint counts as
  // IPv4, so it passes here but bind_v6 refuses it.
  if (!at.address().is_v4()) throw Error("not an IPv4 bind address");
  cfg_->bind_v4 = at;
  return *this;
}

EndpointBuilder& EndpointBuilder::bind_v6(asio::ip::udp::endpoint at) {
  if (!at.address().is_v6()) throw Error("not an IPv6 bind address");
  cfg_->bind_v6 = at;
  return *this;
}

EndpointBuilder& EndpointBuilder::proxy(std::string url) {
  cfg_->proxy = std::move(url);
  return *this;
}

EndpointBuilder& EndpointBuilder::lookup(std::shared_ptr<AddressLookup> service) {
  if (!service) throw Error("no address lookup service given");
  // Call order is kept because dials ask in that order; unlike relays, a service added twice is
  // stored twice.
  cfg_->lookups.push_back(std::move(service));
  return *this;
}

EndpointBuilder& EndpointBuilder::lookup_relay(RelayUrl url) {
  if (std::find(cfg_->lookup.begin(), cfg_->lookup.end(), url) == cfg_->lookup.end()) cfg_->lookup.push_back(url);
  return *this;
}

EndpointBuilder& EndpointBuilder::port_mapping(PortMappingFactory make) {
  cfg_->port_mapping = std::move(make);
  return *this;
}

EndpointBuilder& EndpointBuilder::mdns(LookupFactory make) {
  cfg_->mdns = std::move(make);
  return *this;
}

EndpointBuilder& EndpointBuilder::relay_ca_file(std::string path) {
  cfg_->relay_ca_file = std::move(path);
  return *this;
}

EndpointBuilder& EndpointBuilder::limits(EndpointLimits limits) {
  // Replaces the whole set: fields left at their defaults in a later call undo values given
  // earlier.
  cfg_->limits = limits;
  return *this;
}

asio::awaitable<Endpoint> EndpointBuilder::bind(asio::any_io_executor ex) const {
  auto impl = std::make_shared<EndpointImpl>(ex, *cfg_);
  co_await on_strand<void>(impl->strand, do_start(impl));
  co_return Endpoint(impl);
}

Endpoint::Endpoint(std::shared_ptr<EndpointImpl> impl) : impl_(std::move(impl)) {}

EndpointId Endpoint::id() const { return impl_->id(); }

std::vector<asio::ip::udp::endpoint> Endpoint::bound_sockets() const { return impl_->bound(); }

EndpointAddr Endpoint::addr() const { return impl_->current_addr(); }

asio::awaitable<Connection> Endpoint::connect(EndpointAddr addr, std::string alpn) const {
  co_return co_await connect(std::move(addr), std::move(alpn), {});
}

asio::awaitable<Connection> Endpoint::connect(EndpointAddr addr, std::string alpn, std::function<void()> unknown) const {
  auto impl = impl_;
  // impl is copied, not moved, into the helper because the strand argument reads it in the same
  // call and the order of evaluation is unspecified.
  co_return co_await on_strand<Connection>(impl->strand,
                                           do_connect(impl, std::move(addr), std::move(alpn), std::move(unknown)));
}

asio::awaitable<Connection> Endpoint::accept() const {
  auto impl = impl_;
  co_return co_await on_strand<Connection>(impl->strand, do_accept(impl));
}

void Endpoint::serve_alpns(std::vector<std::string> alpns) const {
  auto impl = impl_;
  // The new list applies only once the strand runs this, possibly after the call has returned. The
  // lambda is mutable so that the captured list can be moved out.
  asio::post(impl->strand, [impl, alpns = std::move(alpns)]() mutable { impl->set_alpns(std::move(alpns)); });
}

bool Endpoint::is_online() const { return impl_->is_online(); }

asio::awaitable<void> Endpoint::online() const {
  auto impl = impl_;
  co_await on_strand<void>(impl->strand, do_online(impl));
}

std::vector<RelayStatus> Endpoint::relay_status() const { return impl_->relay_status(); }

asio::awaitable<std::optional<std::vector<RelayStatus>>> Endpoint::StatusWatcher::next() {
  auto impl = impl_;
  // The position lives in the watcher, which must therefore outlive the wait; a copied watcher has
  // its own position and follows the status independently.
  co_return co_await on_strand<std::optional<std::vector<RelayStatus>>>(impl->strand, do_next_status(impl, &seen_));
}

asio::awaitable<void> Endpoint::close() const {
  auto impl = impl_;
  co_await on_strand<void>(impl->strand, do_close(impl));
}

bool Endpoint::is_closed() const { return impl_->is_closed(); }

}  // namespace zn::quic
