/*
 * Turns relay frames, logins, refusals and address records into bytes and back, and runs the byte
 * stream that carries them. A connected socket comes from tcp_connect, or as a Tunnel from
 * proxy_connect, and goes into a Link; on a TLS link the handshake comes before any frame and
 * before channel_binding, whose bytes go into the signed login. Reading passes from the stream
 * into the Link's read-ahead buffer, and decode_frame cuts whole frames out of it. Numbers are
 * big-endian. Payload decoders answer malformed input with nothing, while a bad frame header
 * throws, because the stream can't be followed past it.
 */
#include "quic/relay_proto.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <system_error>

#include <sys/socket.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "os/os.hpp"

#include "rt/error.hpp"

namespace zn::quic::relay {

namespace {

// Both ends work with these texts separately, one in the signed message and one in the TLS
// exporter, so changing either makes logins fail against a peer that still has the old text.
constexpr std::string_view kLoginContext = "zephanor relay login v2";
constexpr std::string_view kExporterLabel = "EXPORTER-zephanor-relay-login";

}  // namespace

void put_u32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// Each shifted byte is widened to uint32_t first, so a top byte of 0x80 or more doesn't end up in
// the sign bit of an int.
uint32_t get_u32(const uint8_t* in) {
  return static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
         static_cast<uint32_t>(in[2]) << 8 | in[3];
}

// The payload is `a` followed by `b`, so an id and a datagram need no joining beforehand. The
// length counts the payload without the 5 header bytes: a 32-byte id and a 1200-byte datagram give
// length 1232 and a vector of 1237 bytes. The size isn't checked against kMaxPayload here; a
// larger frame makes decode_frame throw at the receiver.
Bytes encode_frame(FrameType type, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Bytes out;
  out.reserve(5 + a.size() + b.size());
  out.push_back(static_cast<uint8_t>(type));
  put_u32(out, static_cast<uint32_t>(a.size() + b.size()));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Every field of variable size has its length in front, so no two different sets of fields give
// the same bytes. An empty binding still writes its zero length. With a 20-byte URL and a 32-byte
// nonce the message is 92 bytes on a plain link and 124 with a 32-byte binding.
Bytes login_message(uint32_t features, std::string_view url, std::span<const uint8_t> nonce,
                    std::span<const uint8_t> binding) {
  Bytes out(kLoginContext.begin(), kLoginContext.end());
  out.push_back(0);
  put_u32(out, features);
  put_u32(out, static_cast<uint32_t>(url.size()));
  out.insert(out.end(), url.begin(), url.end());
  put_u32(out, static_cast<uint32_t>(nonce.size()));
  out.insert(out.end(), nonce.begin(), nonce.end());
  put_u32(out, static_cast<uint32_t>(binding.size()));
  out.insert(out.end(), binding.begin(), binding.end());
  return out;
}

Login make_login(const SecretKey& key, const RelayUrl& url, std::span<const uint8_t> nonce,
                 std::span<const uint8_t> binding) {
  Login login;
  login.features = kFeatures;
  // Cut before signing, to the same limit as encode_login, so the signature covers exactly the URL
  // text that is sent and the verifier can rebuild the message from the decoded login.
  login.url = url.text().substr(0, kMaxUrl);
  login.id = key.public_key();
  login.signature = key.sign(login_message(login.features, login.url, nonce, binding));
  return login;
}

Bytes encode_login(const Login& login) {
  Bytes out;
  put_u32(out, login.features);
  // Does nothing to a login from make_login. For one filled in by hand, a cut here would leave a
  // signature made over a longer URL that no longer matches.
  size_t n = std::min(login.url.size(), kMaxUrl);
  out.push_back(static_cast<uint8_t>(n >> 8));
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), login.url.begin(), login.url.begin() + static_cast<ptrdiff_t>(n));
  out.insert(out.end(), login.id.bytes.begin(), login.id.bytes.end());
  out.insert(out.end(), login.signature.begin(), login.signature.end());
  return out;
}

// Checks the form alone: the signature is copied out, not verified, so the caller still has to
// check it against login_message().
std::optional<Login> decode_login(std::span<const uint8_t> in) {
  // Features and URL length take 6 bytes, which are read before the full size is known.
  if (in.size() < 6) return std::nullopt;
  Login login;
  login.features = get_u32(in.data());
  size_t n = static_cast<size_t>(in[4]) << 8 | in[5];
  // The size must match exactly, so trailing bytes are refused as well as missing ones. A 20-byte
  // URL needs 6 + 20 + 32 + 64 = 122 bytes.
  if (n > kMaxUrl || in.size() != 6 + n + 32 + 64) return std::nullopt;
  login.url.assign(reinterpret_cast<const char*>(in.data() + 6), n);
  std::copy_n(in.begin() + static_cast<ptrdiff_t>(6 + n), 32, login.id.bytes.begin());
  std::copy_n(in.begin() + static_cast<ptrdiff_t>(6 + n + 32), 64, login.signature.begin());
  return login;
}

// The code and URL carry lengths, but the reason has none: it takes the rest of the payload and so
// must stay last. The code's characters aren't checked here, though decode_refusal rejects
// anything but lower-case letters and "_".
Bytes encode_refusal(const Refusal& refusal) {
  Bytes out{0};
  const size_t code = std::min(refusal.code.size(), kMaxRefusalCode);
  out.push_back(static_cast<uint8_t>(code));
  out.insert(out.end(), refusal.code.begin(), refusal.code.begin() + static_cast<ptrdiff_t>(code));
  const size_t url = std::min(refusal.answers_as.size(), kMaxUrl);
  out.push_back(static_cast<uint8_t>(url >> 8));
  out.push_back(static_cast<uint8_t>(url));
  out.insert(out.end(), refusal.answers_as.begin(), refusal.answers_as.begin() + static_cast<ptrdiff_t>(url));
  out.insert(out.end(), refusal.reason.begin(), refusal.reason.end());
  return out;
}

std::optional<Refusal> decode_refusal(std::span<const uint8_t> in) {
  // The shortest form is 4 bytes: the zero byte, a zero code length and a 2-byte zero URL length.
  if (in.size() < 4 || in[0] != 0) return std::nullopt;
  const size_t code = in[1];
  // The final 2 covers the URL length that is read next, so that read stays inside the payload.
  if (code > kMaxRefusalCode || in.size() < 2 + code + 2) return std::nullopt;
  Refusal r;
  r.code.assign(reinterpret_cast<const char*>(in.data() + 2), code);
  if (!std::all_of(r.code.begin(), r.code.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; }))
    return std::nullopt;
  // With a 9-letter code this is 11: the URL length sits in bytes 11 and 12, and the URL starts at
  // 13.
  const size_t at = 2 + code;
  const size_t url = static_cast<size_t>(in[at]) << 8 | in[at + 1];
  if (url > kMaxUrl || in.size() < at + 2 + url) return std::nullopt;
  r.answers_as.assign(reinterpret_cast<const char*>(in.data() + at + 2), url);
  r.reason.assign(reinterpret_cast<const char*>(in.data() + at + 2 + url), in.size() - at - 2 - url);
  return r;
}

// Writes 7 bytes for IPv4 and 19 for IPv6. An IPv4-mapped IPv6 address isn't v4 to asio and goes
// out in the long form; an IPv6 scope id is not carried.
void put_udp_addr(Bytes& out, const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_v4()) {
    out.push_back(4);
    auto b = ep.address().to_v4().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(6);
    auto b = ep.address().to_v6().to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(ep.port() >> 8));
  out.push_back(static_cast<uint8_t>(ep.port()));
}

// `pos` moves only once the whole entry, port included, is known to be there, so a failed call
// leaves it where it was.
std::optional<asio::ip::udp::endpoint> get_udp_addr(std::span<const uint8_t> in, size_t& pos) {
  auto need = [&](size_t n) { return pos + n <= in.size(); };
  if (!need(1)) return std::nullopt;
  uint8_t family = in[pos];
  asio::ip::address addr;
  // A known family with too few bytes falls through to the last branch, just like an unknown
  // family.
  if (family == 4 && need(1 + 4 + 2)) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos + 1), 4, b.begin());
    addr = asio::ip::address_v4(b);
    pos += 1 + 4;
  } else if (family == 6 && need(1 + 16 + 2)) {
    asio::ip::address_v6::bytes_type b;
    std::copy_n(in.begin() + static_cast<ptrdiff_t>(pos + 1), 16, b.begin());
    addr = asio::ip::address_v6(b);
    pos += 1 + 16;
  } else {
    return std::nullopt;
  }
  uint16_t port = static_cast<uint16_t>(in[pos] << 8 | in[pos + 1]);
  pos += 2;
  return asio::ip::udp::endpoint(addr, port);
}

// Entries past 8 relays and 16 direct addresses are dropped silently, in step with the limits
// decode_record enforces; raise them on both sides or longer records are refused. At these limits
// a record is at most 1 + 8 * 1026 + 1 + 16 * 19 = 8514 bytes, far below kMaxPayload.
Bytes encode_record(const AddrRecord& record) {
  Bytes out;
  out.push_back(static_cast<uint8_t>(std::min<size_t>(record.relays.size(), 8)));
  for (size_t i = 0; i < record.relays.size() && i < 8; ++i) {
    const auto& t = record.relays[i].text();
    size_t n = std::min<size_t>(t.size(), kMaxUrl);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), t.begin(), t.begin() + static_cast<ptrdiff_t>(n));
  }
  out.push_back(static_cast<uint8_t>(std::min<size_t>(record.direct.size(), 16)));
  for (size_t i = 0; i < record.direct.size() && i < 16; ++i) put_udp_addr(out, record.direct[i]);
  return out;
}

// All or nothing: one bad URL, address or count discards the whole record, not just that entry.
std::optional<AddrRecord> decode_record(std::span<const uint8_t> in) {
  size_t pos = 0;
  auto need = [&](size_t n) { return pos + n <= in.size(); };
  AddrRecord rec;
  if (!need(1)) return std::nullopt;
  size_t nrelays = in[pos++];
  if (nrelays > 8) return std::nullopt;
  for (size_t i = 0; i < nrelays; ++i) {
    if (!need(2)) return std::nullopt;
    size_t n = static_cast<size_t>(in[pos]) << 8 | in[pos + 1];
    pos += 2;
    // Encoding cuts URLs at kMaxUrl; longer ones are not records of ours (and would let a small
    // lookup fetch a large answer).
    if (n > kMaxUrl || !need(n)) return std::nullopt;
    auto url = RelayUrl::parse(std::string_view(reinterpret_cast<const char*>(in.data() + pos), n));
    pos += n;
    if (!url) return std::nullopt;
    rec.relays.push_back(*url);
  }
  if (!need(1)) return std::nullopt;
  size_t ndirect = in[pos++];
  if (ndirect > 16) return std::nullopt;
  for (size_t i = 0; i < ndirect; ++i) {
    auto ep = get_udp_addr(in, pos);
    if (!ep) return std::nullopt;
    rec.direct.push_back(*ep);
  }
  // Leftover bytes mean the counts and the contents disagree, so the record is refused.
  if (pos != in.size()) return std::nullopt;
  return rec;
}

// Each constructor fills exactly one of plain_ and tls_. The other methods choose their stream by
// whether tls_ is set and use plain_ unchecked otherwise.
Link::Link(Tunnel tunnel) : plain_(std::move(tunnel)) {}

Link::Link(Tunnel tunnel, asio::ssl::context& ctx) { tls_.emplace(std::move(tunnel), ctx); }

Link::Link(asio::ip::tcp::socket socket, asio::ssl::context& ctx, bool tls) {
  if (tls)
    tls_.emplace(Tunnel(std::move(socket)), ctx);
  else
    plain_.emplace(std::move(socket));
}

asio::awaitable<void> Link::client_handshake(const std::string& host) {
  if (!tls_) co_return;
  if (!SSL_set_tlsext_host_name(tls_->native_handle(), host.c_str()))
    throw Error("couldn't set the relay's TLS server name");
  // Must be set before the handshake, during which it runs. It compares the certificate with
  // `host`; whether the peer is verified at all depends on the verify mode of the context given to
  // the constructor.
  tls_->set_verify_callback(asio::ssl::host_name_verification(host));
  co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
}

asio::awaitable<void> Link::server_handshake() {
  if (!tls_) co_return;
  co_await tls_->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  // A finished handshake proves that the client sent bytes, even though read_frame hasn't seen any
  // yet.
  heard_ = true;
}

// Call it after the handshake: before that the session has no secret to export and this throws.
// Both ends must use the same label, length and absent context to get the same 32 bytes.
Bytes Link::channel_binding() {
  if (!tls_) return {};
  Bytes out(32);
  if (SSL_export_keying_material(tls_->native_handle(), out.data(), out.size(), kExporterLabel.data(),
                                 kExporterLabel.size(), nullptr, 0, 0) != 1)
    throw Error("couldn't derive the TLS channel binding");
  return out;
}

std::optional<Frame> decode_frame(std::span<const uint8_t> in, size_t& used) {
  used = 0;
  if (in.size() < 5) return std::nullopt;
  uint8_t type = in[0];
  size_t len = get_u32(in.data() + 1);
  // Type and length are judged as soon as the 5 header bytes are in, so a bad header throws before
  // any of its payload is waited for. The upper bound is the last enum value; a frame type added
  // after `observed` has to move it.
  if (type < 1 || type > static_cast<uint8_t>(FrameType::observed)) throw Error(fmt::format("relay frame of unknown type {}", type));
  if (len > kMaxPayload) throw Error(fmt::format("relay frame of {} bytes is too large", len));
  // Part of a frame leaves `used` at 0. A header announcing 300 bytes yields nothing until 305 are
  // present.
  if (in.size() < 5 + len) return std::nullopt;
  Frame f;
  f.type = static_cast<FrameType>(type);
  f.payload.assign(in.begin() + 5, in.begin() + static_cast<ptrdiff_t>(5 + len));
  used = 5 + len;
  return f;
}

// The bytes from rpos_ to rend_ are those received but not yet taken. The payload is copied out,
// so the buffer may be moved or refilled while the caller holds the frame.
std::optional<Frame> Link::take_frame() {
  size_t used = 0;
  auto f = decode_frame(std::span(rbuf_).subspan(rpos_, rend_ - rpos_), used);
  if (!f) return std::nullopt;
  rpos_ += used;
  // Starting again at 0 when the buffer is drained spares read_frame the memmove.
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  return f;
}

// Frames already buffered are returned without touching the stream. The buffer and its positions
// are kept across the await, so only one read_frame may run on a link at a time.
asio::awaitable<Frame> Link::read_frame() {
  constexpr size_t kReadAhead = 16 << 10;
  while (true) {
    if (auto f = take_frame()) co_return std::move(*f);
    // Moves the partial frame to the front, so its header is at offset 0 for the length read below
    // and the free room is all at the end.
    if (rpos_ > 0) {
      std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
      rend_ -= rpos_;
      rpos_ = 0;
    }
    // take_frame has checked the header's length, if a header is there.
    size_t need = 5;
    if (rend_ >= 5) need += get_u32(rbuf_.data() + 1);
    // An incomplete frame means rend_ < need, so there is room to read into; an empty buffer could
    // complete with 0 bytes and make the loop spin. A header announcing 40000 bytes grows the
    // buffer to 40005, and it isn't shrunk afterwards.
    if (rbuf_.size() < std::max(need, kReadAhead)) rbuf_.resize(std::max(need, kReadAhead));
    auto space = asio::buffer(rbuf_.data() + rend_, rbuf_.size() - rend_);
    size_t n = tls_ ? co_await tls_->async_read_some(space, asio::use_awaitable)
                    : co_await plain_->async_read_some(space, asio::use_awaitable);
    rend_ += n;
    if (n > 0) heard_ = true;
  }
}

// Call it only while no write() or write_all() is under way, or these bytes land inside another
// frame. After a short count the rest of this frame must go out before any other.
size_t Link::write_now(const Bytes& frame) {
  if (tls_ || plain_->through_tls()) return 0;
  auto& sock = socket();
  asio::error_code ec;
  // On a blocking socket write_some would wait for room and hold up the whole thread.
  if (!sock.non_blocking()) sock.non_blocking(true, ec);
  if (ec) return 0;
  size_t n = sock.write_some(asio::buffer(frame), ec);
  // A full socket and a broken one both give 0; a real error shows up when the caller passes the
  // rest to write().
  return ec ? 0 : n;
}

// The frame is not copied, so it must stay alive and unchanged until the await ends, and writes
// must not overlap.
asio::awaitable<void> Link::write(const Bytes& frame) {
  if (tls_)
    co_await asio::async_write(*tls_, asio::buffer(frame), asio::use_awaitable);
  else
    co_await asio::async_write(*plain_, asio::buffer(frame), asio::use_awaitable);
}

asio::awaitable<void> Link::write_all(const std::vector<Bytes>& frames) {
  // These buffers only point into `frames`, which must therefore outlive the write. The frames go
  // out in vector order.
  std::vector<asio::const_buffer> bufs;
  bufs.reserve(frames.size());
  for (const auto& f : frames) bufs.push_back(asio::buffer(f));
  if (tls_)
    co_await asio::async_write(*tls_, bufs, asio::use_awaitable);
  else
    co_await asio::async_write(*plain_, bufs, asio::use_awaitable);
}

// Errors are dropped, so closing a link that is already down doesn't throw. Reads and writes still
// waiting on the socket end with an error, which releases their coroutines. No TLS closing message
// is sent.
void Link::close() {
  asio::error_code ec;
  socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

asio::awaitable<asio::ip::tcp::socket> tcp_connect(asio::any_io_executor ex, const std::string& host,
                                                   uint16_t port) {
  std::string h = host;
  // A URL writes an IPv6 address in brackets, which make_address doesn't accept.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  // An address needs no lookup: the resolver would still hand it to its own thread (started on first use).
  asio::error_code numeric;
  const auto address = asio::ip::make_address(h, numeric);
  if (!numeric) {
    endpoints.emplace_back(address, port);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] =
        co_await resolver.async_resolve(h, std::to_string(port), asio::experimental::as_tuple(asio::use_awaitable));
    if (rec) throw Error(fmt::format("couldn't look up {}: {}", host, rec.message()));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  // The error reported if the list of addresses turns out empty and the loop never runs.
  asio::error_code last = asio::error::host_not_found;
  // Refused at every address this machine can use (one of a family it lacks is no answer): nothing
  // listens there.
  bool refused = false, only_refused = true;
  for (const auto& ep : endpoints) {
    int fd = os::open_socket(ep.protocol().family(), SOCK_STREAM, 0, false);
    if (fd < 0) {
      last = asio::error_code(errno, asio::system_category());
      only_refused = only_refused && last == asio::error::address_family_not_supported;
      continue;
    }
    asio::ip::tcp::socket sock(ex);
    asio::error_code ec;
    sock.assign(ep.protocol(), fd, ec);
    // The socket takes over the descriptor only when assign succeeds; on failure it has to be
    // closed by hand or it leaks.
    if (ec) {
      ::close(fd);
      last = ec;
      only_refused = false;
      continue;
    }
    // as_tuple returns the error as a value, so a failed address leads on to the next one instead
    // of throwing out of the loop.
    auto [cec] = co_await sock.async_connect(ep, asio::experimental::as_tuple(asio::use_awaitable));
    if (!cec) {
      // Small frames would otherwise be held back to be merged with later ones. A failure to set
      // the option is ignored, as the connection works without it.
      sock.set_option(asio::ip::tcp::no_delay(true), ec);
      co_return sock;
    }
    last = cec;
    if (cec == asio::error::connection_refused) refused = true;
    else if (cec != asio::error::address_family_not_supported && cec != std::errc::address_not_available)
      only_refused = false;
  }
  // The message carries the last error, while the code looks at all of them: two addresses that
  // both refuse give kConnectionRefused, but one that refuses and one that times out give an empty
  // code.
  throw Error(fmt::format("couldn't connect to {}:{}: {}", host, port, last.message()),
              refused && only_refused ? std::string(kConnectionRefused) : std::string());
}

// Parses the proxy URL, connects, adds TLS for an https proxy, then sends CONNECT and waits for
// the answer. No step has a time limit of its own, so the caller has to bound the whole.
asio::awaitable<Tunnel> proxy_connect(asio::any_io_executor ex, const std::string& proxy_url, const std::string& host,
                                      uint16_t port, asio::ssl::context* proxy_tls) {
  std::string_view u = proxy_url;
  auto sep = u.find("://");
  // A proxy given without a scheme is taken as http, with default port 80.
  std::string scheme = sep == std::string_view::npos ? "http" : std::string(u.substr(0, sep));
  if (sep != std::string_view::npos) u = u.substr(sep + 3);
  if (scheme != "http" && scheme != "https")
    throw Error(fmt::format("proxy scheme {} is not supported (only http and https)", scheme));
  const bool over_tls = scheme == "https";
  u = u.substr(0, u.find('/'));
  std::string credentials;
  // The last "@" ends the credentials, so a password may contain one itself.
  if (auto at = u.rfind('@'); at != std::string_view::npos) {
    credentials = std::string(u.substr(0, at));
    u = u.substr(at + 1);
  }
  std::string phost;
  uint16_t pport = over_tls ? 443 : 80;
  std::optional<std::string_view> port_text;
  if (!u.empty() && u.front() == '[') {
    auto close = u.find(']');
    if (close == std::string_view::npos) throw Error("proxy address is not valid");
    // The brackets stay on, so the colons inside aren't taken for a port; tcp_connect strips them,
    // and the TLS name below does so for itself.
    phost = std::string(u.substr(0, close + 1));
    if (close + 1 < u.size()) {
      if (u[close + 1] != ':') throw Error("proxy address is not valid");
      port_text = u.substr(close + 2);
    }
  } else {
    auto colon = u.rfind(':');
    phost = std::string(u.substr(0, colon));
    if (colon != std::string_view::npos) port_text = u.substr(colon + 1);
  }
  if (port_text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port_text->data(), port_text->data() + port_text->size(), value);
    // Comparing `end` rejects trailing text such as "80x". An empty port, 0 and 70000 are refused
    // too.
    if (ec != std::errc{} || end != port_text->data() + port_text->size() || value == 0 || value > 65535)
      throw Error(fmt::format("proxy port is not valid: {}", port_text->substr(0, 20)));
    pport = static_cast<uint16_t>(value);
  }
  if (phost.empty()) throw Error("proxy address has no host");
  auto sock = co_await tcp_connect(ex, phost, pport);
  Tunnel tunnel(std::move(sock));
  if (over_tls) {
    if (!proxy_tls) throw Error("an https proxy needs a TLS context");
    std::string name = phost;
    if (name.size() > 2 && name.front() == '[') name = name.substr(1, name.size() - 2);
    // Held by pointer, so the TLS stream stays at one address while the Tunnel that owns it is
    // moved into its Link.
    auto tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(tunnel.socket()), *proxy_tls);
    asio::error_code aec;
    asio::ip::make_address(name, aec);
    // A server name is a host name: an address goes without one (RFC 6066) and is checked as such.
    if (aec && !SSL_set_tlsext_host_name(tls->native_handle(), name.c_str()))
      throw Error("couldn't set the proxy's TLS server name");
    tls->set_verify_callback(asio::ssl::host_name_verification(name));
    auto [hec] = co_await tls->async_handshake(asio::ssl::stream_base::client,
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (hec) throw Error(fmt::format("TLS with the proxy failed: {}", hec.message()));
    tunnel = Tunnel(std::move(tls));
  }
  // A bare IPv6 host gets brackets, or its colons would run into the one before the port.
  std::string target = host.find(':') != std::string::npos && host.front() != '['
                           ? fmt::format("[{}]:{}", host, port)
                           : fmt::format("{}:{}", host, port);
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (!credentials.empty()) {
    std::string b64(sodium_base64_ENCODED_LEN(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    // The encoded length counts a terminating zero, which must not get into the header: 9 bytes of
    // credentials need a 13-byte buffer and leave 12 characters.
    b64.resize(std::strlen(b64.c_str()));
    req += "Proxy-Authorization: Basic " + b64 + "\r\n";
  }
  req += "\r\n";
  co_await asio::async_write(tunnel, asio::buffer(req), asio::use_awaitable);
  // Read the answer byte by byte so nothing of the tunnelled stream is consumed.
  std::string head;
  char c;
  while (head.size() < 8192) {
    co_await asio::async_read(tunnel, asio::buffer(&c, 1), asio::use_awaitable);
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  auto line_end = head.find("\r\n");
  std::string status = head.substr(0, line_end);
  auto sp = status.find(' ');
  // Only status 200 opens the tunnel. In "HTTP/1.1 200 OK" the first space is at 8, so the code is
  // compared from 9; the reason words don't matter.
  if (status.rfind("HTTP/1.", 0) != 0 || sp == std::string::npos || status.compare(sp + 1, 3, "200") != 0)
    throw Error(fmt::format("proxy refused the tunnel: {}", status.substr(0, 200)));
  co_return tunnel;
}

}  // namespace zn::quic::relay
