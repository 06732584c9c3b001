/*
 * Converts ids, relay URLs and close reasons to and from text, orders direct addresses, and makes
 * keys and signatures with libsodium. A key holds its seed and public half, and sign() rebuilds
 * libsodium's longer secret key from the seed for each call. Relay URLs are checked piece by piece
 * and then reassembled into one normal text, which is what their comparison uses. Bad input to the
 * parsers gives an empty optional rather than an exception.
 */
#include "quic/types.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <sodium.h>

#include "rt/error.hpp"

namespace zn::quic {

namespace {

void init_sodium() {
  // The static runs sodium_init once, even with several threads arriving together, and remembers
  // the result. A return of 1 means it was already initialised, hence >= 0.
  static const bool ok = sodium_init() >= 0;
  if (!ok) throw Error("libsodium failed to start");
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    // High half first: 0xaf gives digits[10], 'a', then digits[15], 'f'.
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::string EndpointId::hex() const { return to_hex(bytes); }

std::string EndpointId::short_id() const { return to_hex(std::span(bytes).first(5)); }

std::optional<EndpointId> EndpointId::from_hex(std::string_view text) {
  // The exact length keeps the index 2 * i + 1, at most 63, inside the text.
  if (text.size() != 64) return std::nullopt;
  EndpointId id;
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
    // Checked before the halves are joined, as -1 marks a character that is no hex digit. "7F"
    // gives 7 << 4 | 15 = 127; upper case is accepted, though hex() writes lower case.
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return id;
}

bool EndpointId::is_valid_point() const {
  init_sodium();
  return crypto_core_ed25519_is_valid_point(bytes.data()) == 1;
}

SecretKey SecretKey::generate() {
  init_sodium();
  std::array<uint8_t, 32> seed;
  randombytes_buf(seed.data(), seed.size());
  auto key = from_seed(seed);
  // The key has its own copy by now. sodium_memzero is used because a plain memset of a dying
  // local may be optimised away.
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SecretKey SecretKey::from_seed(std::span<const uint8_t, 32> seed) {
  init_sodium();
  SecretKey key;
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // Fills public_ from the seed. The expanded secret key in sk is wiped at once, since it can be
  // derived again whenever it is needed.
  crypto_sign_seed_keypair(key.public_.bytes.data(), sk.data(), key.seed_.data());
  sodium_memzero(sk.data(), sk.size());
  return key;
}

std::array<uint8_t, 64> SecretKey::sign(std::span<const uint8_t> message) const {
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  std::array<uint8_t, 32> pk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed_.data());
  std::array<uint8_t, 64> sig;
  crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

bool verify_signature(const EndpointId& id, std::span<const uint8_t> message,
                      std::span<const uint8_t> signature) {
  init_sodium();
  // libsodium takes no signature length and reads 64 bytes, so a shorter span has to be refused
  // first.
  if (signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     id.bytes.data()) == 0;
}

std::string RelayUrl::typed() const { return text_.ends_with('/') ? text_.substr(0, text_.size() - 1) : text_; }

std::optional<RelayUrl> RelayUrl::parse(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<RelayUrl> {
    if (error) *error = why;
    return std::nullopt;
  };
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("relative URL without a base");
  std::string scheme(text.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return fail("unsupported scheme");
  std::string_view rest = text.substr(sep + 3);
  // The authority ends at the path, the query or the fragment, whichever comes first; what follows is
  // kept as it stands, with "/" put in front of a query or fragment that follows the host directly.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // Without a path, query or fragment `end` is npos, which substr accepts as a length but throws
  // on as a start.
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  // Only the authority is searched, so an '@' in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return fail("credentials are not allowed");
  std::string host;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail("invalid IPv6 address");
    // The host keeps its brackets, so that the port can follow it in the text: "[::1]:8080" gives
    // host "[::1]" and port_text "8080". Only the part between the brackets is parsed as an
    // address.
    host = std::string(authority.substr(0, close + 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail("invalid port number");
      port_text = after.substr(1);
      has_port = true;
    }
    asio::error_code ec;
    asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    if (ec) return fail("invalid IPv6 address");
  } else {
    // Splits at the last colon, so an IPv6 address without brackets leaves colons in the host and
    // fails the character check below.
    auto colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (host.empty()) return fail("empty host");
    for (char c : host)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.')) return fail("invalid domain character");
  }
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uint16_t default_port = scheme == "https" ? 443 : 80;
  uint16_t port = default_port;
  // A colon with nothing after it, as in "host:", means the default port.
  if (has_port && !port_text.empty()) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Parsing must reach the end, so "80x" fails. The range is checked on the wider type, because
    // 65536 would turn into 0 once narrowed to 16 bits.
    if (ec != std::errc{} || p != port_text.data() + port_text.size() || value == 0 || value > 65535)
      return fail("invalid port number");
    port = static_cast<uint16_t>(value);
  }
  RelayUrl url;
  url.scheme_ = scheme;
  url.host_ = host;
  url.port_ = port;
  url.text_ = scheme + "://" + host;
  if (port != default_port) url.text_ += fmt::format(":{}", port);
  if (tail.empty() || tail.front() != '/') url.text_ += '/';
  url.text_ += tail;
  return url;
}

void sort_direct(std::vector<asio::ip::udp::endpoint>& addrs) {
  std::sort(addrs.begin(), addrs.end(), [](const auto& a, const auto& b) {
    bool a4 = a.address().is_v4(), b4 = b.address().is_v4();
    if (a4 != b4) return a4;
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
  });
  // std::unique removes only adjacent duplicates, which the sort above has brought together.
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

// Application codes are printed in decimal and transport codes in hex, so code 10 shows as 10 or
// as 0xa. For local_transport a reason replaces the code altogether.
std::string CloseInfo::text() const {
  switch (kind) {
    case Kind::local:
      return reason.empty() ? fmt::format("closed locally with code {}", code)
                            : fmt::format("closed locally: {} {}", code, reason);
    case Kind::peer_application:
      return reason.empty() ? fmt::format("closed by peer with code {}", code)
                            : fmt::format("closed by peer: {} {}", code, reason);
    case Kind::peer_transport:
      return reason.empty() ? fmt::format("peer ended the connection (transport error 0x{:x})", code)
                            : fmt::format("peer ended the connection (transport error 0x{:x}: {})", code, reason);
    case Kind::local_transport:
      return reason.empty() ? fmt::format("connection failed (transport error 0x{:x})", code)
                            : fmt::format("connection failed: {}", reason);
    case Kind::idle_timeout:
      return "connection timed out";
    case Kind::reset:
      return "connection reset by peer";
    case Kind::endpoint_closed:
      return "endpoint closed";
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return "connection closed";
}

}  // namespace zn::quic
