#pragma once
// The relay's wire records, apart from the client and server that speak them. Over one TCP (or
// TLS) stream each frame is a type byte, a 4-byte big-endian length and the payload.
//
//   server -> client  challenge    magic "ZNRELAY2" + 32 random bytes | refused: reason text, when the
//                                  relay turns the connection away (too many from one address, full)
//   client -> server  auth         a Login (below)
//   server -> client  accepted     4-byte features of the server | refused: reason text, or a Refusal
//                                  (below) to a login announcing kFeatureCodedRefusal
//   client -> server  send         32-byte destination id + one QUIC datagram
//   server -> client  recv         32-byte source id + one QUIC datagram
//   client -> server  publish      an address record for the client's own id
//   client -> server  lookup       4-byte request number + 32-byte id
//   server -> client  lookup_reply 4-byte request number + found byte (0 unknown, 1 found, 2 busy: over
//                                  the lookup rate) + the address record when found
//   either            ping / pong  8 opaque bytes
//   server -> client  observed     the source address and port the relay sees for the client's link
//                                  (family byte 4 or 6, the address, 2-byte port); right after
//                                  "accepted", to clients announcing kFeatureObserved. A hint only.
//
// Each side sends only the frames the other announced in its features (login or accepted), so
// frames added later go only to peers that read them; an unknown frame type ends the link.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl.hpp>

#include "quic/types.hpp"

namespace zn::quic::relay {

enum class FrameType : uint8_t {
  challenge = 1,
  auth = 2,
  accepted = 3,
  refused = 4,
  send = 5,
  recv = 6,
  publish = 7,
  lookup = 8,
  lookup_reply = 9,
  ping = 10,
  pong = 11,
  observed = 12,
};

constexpr size_t kMaxPayload = 65536 + 64;
constexpr std::string_view kMagic = "ZNRELAY2";
constexpr size_t kNonceLen = 32;
// The found byte of a lookup reply.
constexpr uint8_t kLookupUnknown = 0, kLookupFound = 1, kLookupBusy = 2;
// Longest relay URL text carried in a record or a login.
constexpr size_t kMaxUrl = 1024;
// Feature bits for frames beyond the base set. kFeatureObserved: the client reads "observed", the
// relay sends it. kFeatureCodedRefusal: the client reads a Refusal in the "refused" that answers its
// login (a relay that does not know the bit sends the reason text alone).
constexpr uint32_t kFeatureObserved = 1;
constexpr uint32_t kFeatureCodedRefusal = 2;
constexpr uint32_t kFeatures = kFeatureObserved | kFeatureCodedRefusal;

// Why a relay turned a login away, as a code the client branches on (kRefusedOtherUrl, types.hpp),
// with the reason in words and, for kRefusedOtherUrl, the URL the relay goes by.
constexpr size_t kMaxRefusalCode = 32;
struct Refusal {
  std::string code;        // a code word above; empty when the reason has none
  std::string answers_as;  // a relay URL, or empty
  std::string reason;
  bool operator==(const Refusal&) const = default;
};
// Wire form: a 0 byte (no reason text begins so), a 1-byte code length, the code (lower-case letters
// and "_", at most kMaxRefusalCode), a 2-byte URL length, the URL (at most kMaxUrl), the reason text.
Bytes encode_refusal(const Refusal& refusal);
// Nothing when the bytes are no Refusal (the reason text alone, from a relay that sends no other).
std::optional<Refusal> decode_refusal(std::span<const uint8_t> bytes);

struct Frame {
  FrameType type{};
  Bytes payload;
};

// How a client proves its key to a relay: the features it speaks, the relay URL as it dialled it,
// its id and its Ed25519 signature of login_message(). Wire form: 4-byte features, 2-byte URL
// length, the URL text (at most kMaxUrl bytes), 32-byte id, 64-byte signature.
struct Login {
  uint32_t features = 0;
  std::string url;
  EndpointId id;
  std::array<uint8_t, 64> signature{};
};

Bytes encode_frame(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// The first whole frame at the start of `in` (its size in `used`); nothing while `in` holds only
// part of one. Throws on an unknown type or a payload over kMaxPayload.
std::optional<Frame> decode_frame(std::span<const uint8_t> in, size_t& used);
void put_u32(Bytes& out, uint32_t v);
// The big-endian number in the first 4 bytes of `in` (which has them).
uint32_t get_u32(const uint8_t* in);
// What a client signs: a fixed domain text, its features, the relay URL as dialled, the server's
// nonce and, over TLS, the channel binding (Link::channel_binding), so that a login answers one
// challenge of one relay on one connection only.
Bytes login_message(uint32_t features, std::string_view url, std::span<const uint8_t> nonce,
                    std::span<const uint8_t> binding);
Login make_login(const SecretKey& key, const RelayUrl& url, std::span<const uint8_t> nonce,
                 std::span<const uint8_t> binding);
Bytes encode_login(const Login& login);
// Nothing when the bytes are not a well-formed login.
std::optional<Login> decode_login(std::span<const uint8_t> bytes);
Bytes encode_record(const AddrRecord& record);
// Nothing when the bytes are not a well-formed record.
std::optional<AddrRecord> decode_record(std::span<const uint8_t> bytes);
// One UDP address: family byte (4 or 6), the address bytes, 2-byte port.
void put_udp_addr(Bytes& out, const asio::ip::udp::endpoint& ep);
// The address at `pos` (moved past it); nothing when the bytes are not one.
std::optional<asio::ip::udp::endpoint> get_udp_addr(std::span<const uint8_t> in, size_t& pos);

// The byte stream under a relay link: a TCP socket, or TLS over it to an https proxy whose tunnel
// carries the link (so an https relay behind an https proxy is TLS inside TLS).
class Tunnel {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket::lowest_layer_type;

  explicit Tunnel(asio::ip::tcp::socket socket) : plain_(std::move(socket)) {}
  // `tls` has finished its handshake with the proxy.
  explicit Tunnel(std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls)
      : plain_(tls->next_layer().get_executor()), tls_(std::move(tls)) {}

  asio::ip::tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }
  bool through_tls() const { return tls_ != nullptr; }
  executor_type get_executor() { return socket().get_executor(); }
  lowest_layer_type& lowest_layer() { return socket().lowest_layer(); }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
    return plain_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
    return plain_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  asio::ip::tcp::socket plain_;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> tls_;
};

// One byte stream to or from a relay: plain, or TLS over the tunnel.
// A plain link has no TLS state at all: the first TLS context of a process starts OpenSSL (its
// configuration and providers, a few milliseconds), which a relay without TLS never needs.
class Link {
 public:
  explicit Link(Tunnel tunnel);
  Link(Tunnel tunnel, asio::ssl::context& ctx);
  // `ctx` is used only when `tls`.
  Link(asio::ip::tcp::socket socket, asio::ssl::context& ctx, bool tls);

  asio::ip::tcp::socket& socket() { return tunnel().socket(); }
  bool tls() const { return tls_.has_value(); }
  // TLS handshakes; no-ops on a plain link.
  asio::awaitable<void> client_handshake(const std::string& host);
  asio::awaitable<void> server_handshake();
  // 32 bytes both ends of a TLS link derive from its session (an exporter, RFC 5705/8446), empty
  // on a plain link: signed into the login, it ties the login to this very connection.
  Bytes channel_binding();
  // Throws on a closed stream, an unknown type or a payload over kMaxPayload. Reads ahead: one
  // read usually brings a whole frame, often several.
  asio::awaitable<Frame> read_frame();
  asio::awaitable<void> write(const Bytes& frame);
  // Several frames in one gathered write.
  asio::awaitable<void> write_all(const std::vector<Bytes>& frames);
  // Writes what the socket takes at once, without waiting (plain links straight on their socket
  // only; 0 on TLS, through an https proxy, or when the socket is full); the caller writes the rest
  // with write().
  size_t write_now(const Bytes& frame);
  void close();
  // Whether the other end has sent anything yet: a byte read_frame took, or over TLS a finished
  // server handshake.
  bool heard() const { return heard_; }

 private:
  // Takes one whole frame from the read-ahead buffer, if there is one.
  std::optional<Frame> take_frame();

  Tunnel& tunnel() { return tls_ ? tls_->next_layer() : *plain_; }

  std::optional<Tunnel> plain_;
  std::optional<asio::ssl::stream<Tunnel>> tls_;
  ReadBuffer rbuf_;
  size_t rpos_ = 0, rend_ = 0;
  bool heard_ = false;
};

// A TCP socket whose descriptor is close-on-exec, connected to host:port (tried in resolver order).
asio::awaitable<asio::ip::tcp::socket> tcp_connect(asio::any_io_executor ex, const std::string& host,
                                                   uint16_t port);

// Opens a tunnel to host:port through a proxy given as http(s)://[user:pass@]host[:port] with HTTP
// CONNECT. An https proxy is reached over TLS, its certificate checked against `proxy_tls` (which
// must outlive the tunnel; an http proxy needs none) for the proxy's host name, and the CONNECT
// goes inside that TLS.
asio::awaitable<Tunnel> proxy_connect(asio::any_io_executor ex, const std::string& proxy_url, const std::string& host,
                                      uint16_t port, asio::ssl::context* proxy_tls);

}  // namespace zn::quic::relay
