#pragma once
// The relay's wire records, apart from the client and server that speak them. Over one TCP (or
// TLS) stream each frame is a type byte, a 4-byte big-endian length and the payload.
//
//   server -> client  challenge    magic "ZNRELAY1" + 32 random bytes
//   client -> server  auth         32-byte endpoint id + Ed25519 signature of auth_message(nonce)
//   server -> client  accepted     (empty) | refused: reason text
//   client -> server  send         32-byte destination id + one QUIC datagram
//   server -> client  recv         32-byte source id + one QUIC datagram
//   client -> server  publish      an address record for the client's own id
//   client -> server  lookup       4-byte request number + 32-byte id
//   server -> client  lookup_reply 4-byte request number + found byte + address record
//   either            ping / pong  8 opaque bytes

#include <cstdint>
#include <optional>
#include <span>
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
};

constexpr size_t kMaxPayload = 65536 + 64;
constexpr std::string_view kMagic = "ZNRELAY1";
constexpr size_t kNonceLen = 32;

struct Frame {
  FrameType type{};
  Bytes payload;
};

Bytes encode_frame(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b = {});
// The bytes a client signs to prove its key: a fixed context text and the server's nonce.
Bytes auth_message(std::span<const uint8_t> nonce);
Bytes encode_record(const AddrRecord& record);
// Nothing when the bytes are not a well-formed record.
std::optional<AddrRecord> decode_record(std::span<const uint8_t> bytes);

// One byte stream to or from a relay: plain TCP, or TLS over it.
class Link {
 public:
  Link(asio::any_io_executor ex, asio::ssl::context& ctx, bool tls);
  Link(asio::ip::tcp::socket socket, asio::ssl::context& ctx, bool tls);

  asio::ip::tcp::socket& socket() { return stream_.next_layer(); }
  bool tls() const { return tls_; }
  // TLS handshakes; no-ops on a plain link.
  asio::awaitable<void> client_handshake(const std::string& host);
  asio::awaitable<void> server_handshake();
  // Throws on a closed stream, an unknown type or a payload over kMaxPayload. Reads ahead: one
  // read usually brings a whole frame, often several.
  asio::awaitable<Frame> read_frame();
  asio::awaitable<void> write(const Bytes& frame);
  // Several frames in one gathered write.
  asio::awaitable<void> write_all(const std::vector<Bytes>& frames);
  // Writes what the socket takes at once, without waiting (plain links only; 0 on TLS or when
  // the socket is full); the caller writes the rest with write().
  size_t write_now(const Bytes& frame);
  void close();

 private:
  // Takes one whole frame from the read-ahead buffer, if there is one.
  std::optional<Frame> take_frame();

  asio::ssl::stream<asio::ip::tcp::socket> stream_;
  bool tls_;
  Bytes rbuf_;
  size_t rpos_ = 0, rend_ = 0;
};

// A TCP socket whose descriptor is close-on-exec, connected to host:port (tried in resolver order).
asio::awaitable<asio::ip::tcp::socket> tcp_connect(asio::any_io_executor ex, const std::string& host,
                                                   uint16_t port);

// Opens a tunnel to host:port through an HTTP proxy given as http://[user:pass@]host[:port].
asio::awaitable<asio::ip::tcp::socket> proxy_connect(asio::any_io_executor ex, const std::string& proxy_url,
                                                     const std::string& host, uint16_t port);

}  // namespace zn::quic::relay
