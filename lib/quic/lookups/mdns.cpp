/*
 * Finds endpoints on the local network by UDP multicast, and answers when others ask for this one.
 * One receive loop answers questions for our own id and files other endpoints' answers in
 * `heard_`; a lookup sends a question, then sleeps until the loop has filed the answer it wants,
 * the deadline passes or the service stops. Loop and lookups share that map on the endpoint's
 * strand, without a lock. The adapter at the end creates the socket side at start and feeds it the
 * published addresses.
 */
#include "quic/lookups/mdns.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/multicast.hpp>

#include "os/os.hpp"
#include "quic/relay_proto.hpp"
#include "rt/error.hpp"
#include "rt/spawn.hpp"

namespace zn::quic {

using namespace asio::experimental::awaitable_operators;

namespace {
// One datagram: magic, kind (1 question, 2 answer), the 32-byte id asked about, then for an
// answer the address record (direct addresses only).
constexpr std::string_view kMagic = "ZNLOOK1";
// Built where used: a global would be parsed at every start of the program, whatever its command.
asio::ip::address_v4 group_address() { return asio::ip::make_address_v4("239.255.77.78"); }
constexpr uint8_t kQuestion = 1, kAnswer = 2;
}  // namespace

Mdns::Mdns(detail::Strand strand, EndpointId self, AddrsFn addrs)
    : strand_(strand), self_(self), addrs_(std::move(addrs)), wake_(strand) {}

void Mdns::start() {
  int fd = os::open_socket(AF_INET, SOCK_DGRAM, 0, true);
  if (fd < 0) throw Error::from_errno(errno, "couldn't make the local lookup socket");
  asio::ip::udp::socket sock(strand_);
  asio::error_code ec;
  sock.assign(asio::ip::udp::v4(), fd, ec);
  // Until assign() succeeds the descriptor is not the socket object's and has to be closed by
  // hand; on the later throws `sock` closes it.
  if (ec) {
    ::close(fd);
    throw Error(ec.message());
  }
  sock.set_option(asio::socket_base::reuse_address(true), ec);
  // Both reuse options must be set before bind(), so that several endpoints on one machine can
  // share the fixed port.
  int one = 1;
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (ec) throw Error("couldn't bind the local lookup port: " + ec.message());
  sock.set_option(asio::ip::multicast::join_group(group_address()), ec);
  if (ec) throw Error("couldn't join the local lookup group: " + ec.message());
  sock.set_option(asio::ip::multicast::enable_loopback(true), ec);
  sock.set_option(asio::ip::multicast::hops(1), ec);
  // Stored only once bound and joined: send() takes a set `sock_` as ready for use.
  sock_.emplace(std::move(sock));
  rt::spawn_detached(strand_, "mdns receive_loop", receive_loop());
}

// The flag is set first, so that the receive loop and the lookups see it when the close and the
// wake resume them. The socket is closed but kept in place, as the loop still refers to it.
void Mdns::stop() {
  stopped_ = true;
  asio::error_code ec;
  if (sock_) sock_->close(ec);
  wake_.wake();
}

void Mdns::send(uint8_t kind, const EndpointId& id, const Bytes& record) {
  if (!sock_ || stopped_) return;
  Bytes msg(kMagic.begin(), kMagic.end());
  msg.push_back(kind);
  msg.insert(msg.end(), id.bytes.begin(), id.bytes.end());
  msg.insert(msg.end(), record.begin(), record.end());
  asio::error_code ec;
  sock_->send_to(asio::buffer(msg), asio::ip::udp::endpoint(group_address(), kPort), 0, ec);
}

asio::awaitable<void> Mdns::receive_loop() {
  // The loop runs detached, so it holds its own share of the object while it waits.
  auto self = shared_from_this();
  Bytes buf(2048);
  asio::ip::udp::endpoint from;
  while (!stopped_) {
    auto [ec, n] = co_await sock_->async_receive_from(asio::buffer(buf), from, asio::experimental::as_tuple(asio::use_awaitable));
    if (stopped_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      continue;
    }
    // The shortest message is 7 + 1 + 32 = 40 bytes. This check keeps the reads below inside what
    // arrived and `n - 40` from wrapping; a 100-byte answer leaves 60 bytes of record.
    if (n < kMagic.size() + 1 + 32 || std::string_view(reinterpret_cast<char*>(buf.data()), kMagic.size()) != kMagic)
      continue;
    uint8_t kind = buf[kMagic.size()];
    EndpointId id;
    std::copy_n(buf.begin() + static_cast<ptrdiff_t>(kMagic.size() + 1), 32, id.bytes.begin());
    if (kind == kQuestion && id == self_) {
      AddrRecord rec;
      rec.direct = addrs_();
      send(kAnswer, self_, relay::encode_record(rec));
    } else if (kind == kAnswer && id != self_) {
      auto rec = relay::decode_record(std::span(buf.data() + kMagic.size() + 33, n - kMagic.size() - 33));
      if (!rec) continue;
      rec->relays.clear();
      // Answers are kept whether asked for or not, so the map needs a bound: at 1025 entries the
      // next answer empties it and is then stored alone.
      if (heard_.size() > 1024) heard_.clear();
      heard_[id] = std::move(*rec);
      wake_.wake();
    }
  }
}

asio::awaitable<std::optional<AddrRecord>> Mdns::lookup(EndpointId id, asio::steady_timer::time_point deadline) {
  auto self = shared_from_this();
  // An earlier answer is forgotten first, so only one that arrives after this question counts.
  heard_.erase(id);
  send(kQuestion, id, {});
  // A wake may be for another id or a stop, hence the recheck. The deadline is absolute, so such
  // wakes do not lengthen the wait.
  while (!heard_.count(id)) {
    if (stopped_ || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer timer(strand_);
    timer.expires_at(deadline);
    co_await (wake_.wait() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }
  co_return heard_[id];
}

namespace {

class MdnsLookup : public AddressLookup {
 public:
  void start(LookupHost& host) override {
    if (mdns_) throw Error("an address lookup serves one endpoint");
    // Answers carry the addresses last published (the endpoint publishes once as it binds).
    auto direct = direct_;
    // The callback holds the address list and not the service, since the receive loop can keep the
    // Mdns alive longer than the service.
    mdns_ = std::make_shared<Mdns>(host.lookup_strand(), host.lookup_id(), [direct] { return *direct; });
    mdns_->start();
  }
  void publish(const AddrRecord& record) override { *direct_ = record.direct; }
  // With a deadline 3 s away the wait ends after 500 ms; with one 200 ms away, after 200 ms.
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
  // Shared with the callback made in start(): publish() must change the contents, never the
  // pointer.
  std::shared_ptr<std::vector<asio::ip::udp::endpoint>> direct_ =
      std::make_shared<std::vector<asio::ip::udp::endpoint>>();
  std::shared_ptr<Mdns> mdns_;
};

}  // namespace

std::shared_ptr<AddressLookup> mdns_lookup() { return std::make_shared<MdnsLookup>(); }

}  // namespace zn::quic
