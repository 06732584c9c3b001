#include "quic/mapping/port_map_proto.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <string>

namespace zn::quic::detail {

namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kOpMap = 1;
constexpr std::uint8_t kAnswerBit = 0x80;
constexpr std::uint8_t kUnsupportedVersion = 1;  // the result code, in PCP and in NAT-PMP
constexpr std::uint8_t kUdp = 17;

void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v >> 8);
  at[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}
// An IPv4 address as PCP writes it: IPv4-mapped IPv6.
void put_v4(std::uint8_t* at, std::uint32_t v4) {
  std::memset(at, 0, 10);
  at[10] = at[11] = 0xff;
  put32(at + 12, v4);
}
std::optional<asio::ip::address_v4> get_v4(const std::uint8_t* at) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(at, kMapped, sizeof kMapped) != 0) return std::nullopt;
  return asio::ip::address_v4(get32(at + 12));
}

}  // namespace

std::array<std::uint8_t, kPcpMapSize> pcp_map_request(std::uint16_t port, std::uint16_t suggested_port,
                                                      std::uint32_t lifetime, const PcpNonce& nonce,
                                                      asio::ip::address_v4 client) {
  std::array<std::uint8_t, kPcpMapSize> request{};
  request[0] = kPcpVersion;
  request[1] = kOpMap;
  put32(request.data() + 4, lifetime);
  put_v4(request.data() + 8, client.to_uint());
  std::memcpy(request.data() + 24, nonce.data(), nonce.size());
  request[36] = kUdp;
  put16(request.data() + 40, port);
  put16(request.data() + 42, suggested_port);
  put_v4(request.data() + 44, 0);  // no outside address asked for
  return request;
}

PcpReading read_pcp_answer(std::span<const std::uint8_t> datagram, const PcpNonce& nonce, std::uint16_t port) {
  PcpReading reading;
  const std::size_t n = datagram.size();
  const std::uint8_t* in = datagram.data();
  // Whatever is too short, too long or not a whole number of words is not an answer.
  if (n < 4 || n > kMaxPcpMessage || n % 4 != 0) return reading;
  if (in[0] == 0) {
    // NAT-PMP's word for a version it does not speak: the router speaks NAT-PMP alone.
    if (get16(in + 2) == kUnsupportedVersion) reading.kind = PcpReading::Kind::natpmp_only;
    return reading;
  }
  // A PCP answer to our MAP request: the header, then MAP's fields, the nonce and ours echoed.
  if (in[0] != kPcpVersion || in[1] != (kAnswerBit | kOpMap) || n < kPcpMapSize ||
      std::memcmp(in + 24, nonce.data(), nonce.size()) != 0 || in[36] != kUdp || get16(in + 40) != port)
    return reading;
  reading.result = in[3];
  reading.lifetime = get32(in + 4);
  auto outside = get_v4(in + 44);
  const std::uint16_t outside_port = get16(in + 42);
  if (reading.result != 0 || reading.lifetime == 0 || !outside) {
    reading.kind = PcpReading::Kind::refused;
    return reading;
  }
  reading.kind = PcpReading::Kind::mapped;
  reading.outside = asio::ip::udp::endpoint(*outside, outside_port);
  return reading;
}

bool drop_partial_natpmp_answer(int fd) {
  std::uint8_t head[16];
  const ssize_t n = ::recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC);
  if (n < 0) return false;  // nothing waiting
  const std::size_t opcode = n >= 2 ? head[1] : 0;
  const std::size_t whole = opcode == 128 ? 12 : opcode == 129 || opcode == 130 ? 16 : 4;
  if (static_cast<std::size_t>(n) >= whole) return false;
  ::recv(fd, head, sizeof head, MSG_DONTWAIT);
  return true;
}

std::optional<asio::ip::address_v4> natpmp_outside(const natpmpresp_t& answer) {
  if (answer.type != NATPMP_RESPTYPE_PUBLICADDRESS) return std::nullopt;
  return asio::ip::address_v4(ntohl(answer.pnu.publicaddress.addr.s_addr));
}

std::optional<NatpmpGrant> natpmp_grant(const natpmpresp_t& answer, std::uint16_t port) {
  if (answer.type != NATPMP_RESPTYPE_UDPPORTMAPPING || answer.pnu.newportmapping.privateport != port ||
      answer.pnu.newportmapping.lifetime == 0)
    return std::nullopt;
  return NatpmpGrant{answer.pnu.newportmapping.mappedpublicport, answer.pnu.newportmapping.lifetime};
}

std::optional<std::string_view> unusable_outside(const asio::ip::udp::endpoint& outside) {
  if (!outside.address().is_v4()) return "is not IPv4";
  const std::uint32_t a = outside.address().to_v4().to_uint();
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  if (in(0x00000000, 8)) return "is unspecified";  // 0/8, "this network"
  if (in(0x7f000000, 8)) return "is a loopback address";
  if (in(0x0a000000, 8) || in(0xac100000, 12) || in(0xc0a80000, 16)) return "is a private address";
  // Shared by a carrier's NAT (RFC 6598): reachable from none but the carrier's own customers, so
  // the router that maps it is behind another NAT that this mapping does not open.
  if (in(0x64400000, 10)) return "is a carrier's shared address, behind another NAT";
  if (in(0xa9fe0000, 16)) return "is link-local";
  if (in(0xe0000000, 4)) return "is multicast";
  if (a == 0xffffffff) return "is the broadcast address";
  if (in(0xf0000000, 4)) return "is reserved";
  if (outside.port() == 0) return "has port 0";
  return std::nullopt;
}

bool url_host_is(std::string_view url, asio::ip::address_v4 host) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  url.remove_prefix(kScheme.size());
  auto end = url.find_first_of(":/?#");
  std::string written(url.substr(0, end));
  asio::error_code ec;
  auto addr = asio::ip::make_address_v4(written, ec);
  // The form the library prints: no other spelling (a name, octal, fewer parts) names the router.
  return !ec && addr == host && addr.to_string() == written;
}

}  // namespace zn::quic::detail
