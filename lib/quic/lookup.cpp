/*
 * Provides two address lookup services: one forwards publishing and resolving to a single relay
 * through the host given at start, the other wraps another service and removes relays from what it
 * finds. The relay service works only between start() and stop(); outside that, publishes are
 * dropped and resolves come back empty.
 */
#include "quic/lookup.hpp"

#include "rt/error.hpp"

namespace zn::quic {

namespace {

class RelayLookup : public AddressLookup {
 public:
  explicit RelayLookup(RelayUrl url) : url_(std::move(url)) {}

  void start(LookupHost& host) override {
    if (host_) throw Error("an address lookup serves one endpoint");
    host_ = &host;
  }
  void publish(const AddrRecord& record) override {
    if (host_) host_->relay_publish(url_, record);
  }
  asio::awaitable<Resolved> resolve(EndpointId id, Deadline deadline) override {
    if (!host_) co_return Resolved{};
    co_return co_await host_->relay_resolve(url_, id, deadline);
  }
  // The host is valid only until this call, so the pointer to it must go too.
  void stop() override { host_ = nullptr; }

 private:
  RelayUrl url_;
  LookupHost* host_ = nullptr;
};

class NoRelays : public AddressLookup {
 public:
  explicit NoRelays(std::shared_ptr<AddressLookup> inner) : inner_(std::move(inner)) {}
  void start(LookupHost& host) override { inner_->start(host); }
  void publish(const AddrRecord& record) override { inner_->publish(record); }
  asio::awaitable<Resolved> resolve(EndpointId id, Deadline deadline) override {
    Resolved found = co_await inner_->resolve(id, deadline);
    if (!found.record) co_return found;
    found.record->relays.clear();
    // A record that held one relay and no direct address is empty by now, so it becomes no record.
    if (found.record->direct.empty()) found.record.reset();
    co_return found;
  }
  void stop() override { inner_->stop(); }

 private:
  std::shared_ptr<AddressLookup> inner_;
};

}  // namespace

std::shared_ptr<AddressLookup> relay_lookup(RelayUrl url) { return std::make_shared<RelayLookup>(std::move(url)); }

std::shared_ptr<AddressLookup> no_relays(std::shared_ptr<AddressLookup> inner) {
  return std::make_shared<NoRelays>(std::move(inner));
}

}  // namespace zn::quic
