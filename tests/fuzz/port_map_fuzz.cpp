// A router's answers from any bytes; the first input byte picks PCP or NAT-PMP. PCP: a datagram is
// taken as an answer only when it is one to our MAP request (its size, version, opcode, nonce and
// port), and a mapping says what the datagram says. NAT-PMP: the datagram comes from a router socket
// of the target's own on a loopback address, through our check of its size and libnatpmp's reading
// to ours, as the mapper reads it: an outside address or a grant is only what the answer carries.
// Either way an outside address is checked without fault.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>

#include "quic/mapping/port_map_proto.hpp"

namespace {

using namespace zn::quic::detail;

[[noreturn]] void fail() { std::abort(); }

constexpr std::uint16_t kPort = 40000;

std::uint16_t get16(const std::uint8_t* at) { return static_cast<std::uint16_t>(at[0] << 8 | at[1]); }
std::uint32_t get32(const std::uint8_t* at) {
  return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
         static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

void check_pcp(std::span<const std::uint8_t> in) {
  PcpNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto reading = read_pcp_answer(in, nonce, kPort);
  using Kind = PcpReading::Kind;
  if (reading.kind == Kind::other) return;
  if (in.size() < 4 || in.size() > kMaxPcpMessage || in.size() % 4 != 0) fail();
  if (reading.kind == Kind::natpmp_only) {
    if (in[0] != 0 || get16(in.data() + 2) != 1) fail();
    return;
  }
  if (in.size() < kPcpMapSize || in[0] != 2 || in[1] != 0x81 || std::memcmp(in.data() + 24, nonce.data(), 12) != 0 ||
      in[36] != 17 || get16(in.data() + 40) != kPort || reading.result != in[3] || reading.lifetime != get32(in.data() + 4))
    fail();
  if (reading.kind == Kind::mapped) {
    if (in[3] != 0 || reading.lifetime == 0) fail();
    const std::uint8_t v4_mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(in.data() + 44, v4_mapped, 12) != 0 || !reading.outside.address().is_v4() ||
        reading.outside.address().to_v4().to_uint() != get32(in.data() + 56) ||
        reading.outside.port() != get16(in.data() + 42))
      fail();
    (void)unusable_outside(reading.outside);
  }
}

// The router of NAT-PMP: a socket on port 5351 of a loopback address no other run uses, and
// libnatpmp's client of it.
struct Router {
  int fd = -1;
  natpmp_t client{};
  sockaddr_in client_addr{};

  Router() {
    std::random_device rd;
    const std::uint32_t address = 0x7f000000u | (0x5a0000u + (rd() % 0xffffu) + 1);
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(5351);
    at.sin_addr.s_addr = htonl(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) fail();
    if (initnatpmp(&client, 1, htonl(address)) < 0) fail();
  }
  void drain(int from) {
    std::uint8_t buf[2048];
    socklen_t len = sizeof client_addr;
    while (::recvfrom(from, buf, sizeof buf, 0, from == fd ? reinterpret_cast<sockaddr*>(&client_addr) : nullptr,
                      from == fd ? &len : nullptr) >= 0) {
    }
  }
};

void check_natpmp(bool mapping, std::span<const std::uint8_t> in) {
  static Router router;
  if (mapping ? sendnewportmappingrequest(&router.client, NATPMP_PROTOCOL_UDP, kPort, kPort, 7200) < 0
              : sendpublicaddressrequest(&router.client) < 0)
    fail();
  router.drain(router.fd);  // the request, and where it came from
  if (::sendto(router.fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&router.client_addr),
               sizeof router.client_addr) < 0)
    fail();
  natpmpresp_t answer{};
  while (drop_partial_natpmp_answer(router.client.s)) {
  }
  const int r = readnatpmpresponseorretry(&router.client, &answer);
  router.drain(router.client.s);  // what a retry may have drawn is not the next input's
  router.drain(router.fd);
  if (r != 0) return;  // not an answer, or the router's refusal
  if (in.size() < 4 || in[0] != 0) fail();  // only a NAT-PMP answer is read as one
  if (auto outside = natpmp_outside(answer)) {
    if (in.size() < 12 || in[1] != 128 || outside->to_uint() != get32(in.data() + 8)) fail();
    (void)unusable_outside(asio::ip::udp::endpoint(*outside, kPort));
  }
  if (auto grant = natpmp_grant(answer, kPort)) {
    if (in.size() < 16 || in[1] != 129 || get16(in.data() + 8) != kPort || grant->outside_port != get16(in.data() + 10) ||
        grant->lifetime != get32(in.data() + 12) || grant->lifetime == 0)
      fail();
    (void)unusable_outside(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), grant->outside_port));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::span<const std::uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: check_pcp(in); break;
    case 1: check_natpmp(false, in); break;
    default: check_natpmp(true, in); break;
  }
  return 0;
}
