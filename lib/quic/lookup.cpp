#include "quic/lookup.hpp"

#include "quic/mdns.hpp"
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
  void stop() override { host_ = nullptr; }

 private:
  RelayUrl url_;
  LookupHost* host_ = nullptr;
};

class MdnsLookup : public AddressLookup {
 public:
  void start(LookupHost& host) override {
    if (mdns_) throw Error("an address lookup serves one endpoint");
    // Answers carry the addresses last published (the endpoint publishes once as it binds).
    auto direct = direct_;
    mdns_ = std::make_shared<Mdns>(host.lookup_strand(), host.lookup_id(), [direct] { return *direct; });
    mdns_->start();
  }
  void publish(const AddrRecord& record) override { *direct_ = record.direct; }
  asio::awaitable<Resolved> resolve(EndpointId id, Deadline deadline) override {
    if (!mdns_) co_return Resolved{};
    auto keep = mdns_;
    // Silence on the local network proves nothing: never `unknown`.
    co_return Resolved{co_await keep->lookup(id, std::min(deadline, std::chrono::steady_clock::now() +
                                                                        std::chrono::milliseconds(500)))};
  }
  void stop() override {
    if (mdns_) mdns_->stop();
  }

 private:
  std::shared_ptr<std::vector<asio::ip::udp::endpoint>> direct_ =
      std::make_shared<std::vector<asio::ip::udp::endpoint>>();
  std::shared_ptr<Mdns> mdns_;
};

}  // namespace

std::shared_ptr<AddressLookup> relay_lookup(RelayUrl url) { return std::make_shared<RelayLookup>(std::move(url)); }

std::shared_ptr<AddressLookup> mdns_lookup() { return std::make_shared<MdnsLookup>(); }

}  // namespace zn::quic
