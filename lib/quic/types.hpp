#pragma once
// Identity and addressing: endpoint ids (Ed25519 public keys), secret keys, relay URLs and the
// dialling record that names an endpoint with whatever ways to reach it are known.

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "os/compare.hpp"

namespace zn::quic {

using Bytes = std::vector<uint8_t>;

// A vector whose growth leaves the new bytes as they are instead of zeroing them: a read-ahead buffer
// is written before it is read, and zeroing it would touch (and fault in) every fresh page at once.
template <typename T>
struct UninitializedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using ReadBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

// An endpoint's identity: its 32-byte Ed25519 public key.
struct EndpointId {
  std::array<uint8_t, 32> bytes{};

  // 64 lower-case hex characters.
  std::string hex() const;
  // The first 5 bytes as 10 lower-case hex characters, for log lines.
  std::string short_id() const;
  static std::optional<EndpointId> from_hex(std::string_view text);
  // False when the bytes are not a valid Ed25519 point.
  bool is_valid_point() const;

  bool operator==(const EndpointId&) const = default;
  std::strong_ordering operator<=>(const EndpointId& o) const { return os::compare_bytes(bytes, o.bytes); }
};

// An Ed25519 signing key, kept as its 32-byte seed.
class SecretKey {
 public:
  static SecretKey generate();
  static SecretKey from_seed(std::span<const uint8_t, 32> seed);

  const std::array<uint8_t, 32>& seed() const { return seed_; }
  EndpointId public_key() const { return public_; }
  std::array<uint8_t, 64> sign(std::span<const uint8_t> message) const;

 private:
  std::array<uint8_t, 32> seed_{};
  EndpointId public_;
};

// True when `signature` is `id`'s signature of `message`.
bool verify_signature(const EndpointId& id, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature);

// A relay server's URL: http (plain TCP) or https (TLS), a host and a port. The text form is
// normalised: lower-case scheme and host, default port left out, "/" for an empty path; a query and a
// fragment follow the path unchanged. Host names take letters, digits, "-" and "." only.
class RelayUrl {
 public:
  // None when the text is no such URL; `error`, when given, then says why ("empty host", ...).
  static std::optional<RelayUrl> parse(std::string_view text, std::string* error = nullptr);

  const std::string& text() const { return text_; }
  // As people type it: without the "/" the normal form ends in.
  std::string typed() const;
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool tls() const { return scheme_ == "https"; }

  bool operator==(const RelayUrl& o) const { return text_ == o.text_; }
  auto operator<=>(const RelayUrl& o) const { return text_ <=> o.text_; }

 private:
  std::string text_, scheme_, host_;
  uint16_t port_ = 0;
};

// What is known of how to reach an endpoint; lookup fills in what is missing.
struct EndpointAddr {
  EndpointId id;
  std::vector<RelayUrl> relays;
  std::vector<asio::ip::udp::endpoint> direct;
};

// Where an address record says an endpoint can be reached (published to and resolved through
// address-lookup services).
struct AddrRecord {
  std::vector<RelayUrl> relays;
  std::vector<asio::ip::udp::endpoint> direct;
};

// What a lookup learned of an id: its record; or `unknown`, a service that answered for certain that
// nobody publishes the id now (a relay's "unknown"); neither when it learned nothing in time.
struct Resolved {
  std::optional<AddrRecord> record;
  bool unknown = false;
};

// The limits of an endpoint's connections and dials that real time decides; tests lengthen them so that
// a starved machine meets them.
struct EndpointLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(10)};  // a dial's or an accept's handshake
  // A connection that hears nothing this long is closed. A quiet one sends a PING after half of it: a lost
  // PING is sent again well within it, and a team's full mesh, where every ping wakes two machines and the
  // relay, costs a third of what a ping every 5 s did.
  std::chrono::milliseconds idle{std::chrono::seconds(30)};
  std::chrono::milliseconds lookup{std::chrono::seconds(2)};  // a dial's address lookup, every service at once
  std::chrono::milliseconds relay_connect{std::chrono::seconds(10)};  // a relay link's connect, proxy and login
};

// IPv4 before IPv6, each ascending by address, then by port.
void sort_direct(std::vector<asio::ip::udp::endpoint>& addrs);

std::string to_hex(std::span<const uint8_t> bytes);

enum class RelayState { connecting, connected, failed };

// A relay's refusal code: the login named a URL the relay does not go by (not its `--url`); the
// refusal's `answers_as` is the URL it does go by, the one to dial it by.
inline constexpr std::string_view kRefusedOtherUrl = "other_url";

// A relay link's failure code: every address of the relay (or of the proxy on the way) refused the
// connection: nothing listens there, and trying again within seconds finds the same.
inline constexpr std::string_view kConnectionRefused = "connection_refused";

// A relay's own word when it turned an attempt away: its reason, and, from a relay that codes it
// (relay::Refusal), what it means and the address it goes by.
struct RelayRefusal {
  std::string reason;
  std::string code;                    // empty when the relay sent the reason alone
  std::optional<RelayUrl> answers_as;  // for kRefusedOtherUrl
  bool operator==(const RelayRefusal&) const = default;
};

struct RelayStatus {
  RelayUrl url;
  RelayState state = RelayState::connecting;
  std::optional<std::string> error;  // why the last attempt failed
  std::optional<RelayRefusal> refusal = std::nullopt;  // when the relay turned that attempt away
  std::string error_code = {};  // that failure's code (kConnectionRefused), empty for others
};

struct PathInfo {
  uint64_t id = 0;
  bool relay = false;
  std::optional<RelayUrl> relay_url;         // set for a relayed path
  asio::ip::udp::endpoint remote;             // set for a direct path
  std::chrono::nanoseconds rtt{0};
};

struct PathSnapshot {
  std::vector<PathInfo> paths;
  std::optional<uint64_t> selected;
};

// How a connection ended.
struct CloseInfo {
  enum class Kind { local, peer_application, peer_transport, local_transport, idle_timeout, reset, endpoint_closed };
  Kind kind = Kind::local;
  uint64_t code = 0;
  std::string reason;

  bool application() const { return kind == Kind::local || kind == Kind::peer_application; }
  // "closed by peer: 403 not a member of this team", "timed out", ...
  std::string text() const;
};

}  // namespace zn::quic
