// A relay session fed hostile bytes: the first input byte picks whether they come before a valid
// login or after one (then the client's id is that of the seed 07 07 ... 07, so inputs can
// address it); the rest goes to the relay as it is. The relay may end the link, never fault.

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <cstdio>
#include <memory>
#include <thread>

#include <asio/io_context.hpp>

#include "quic/relay_proto.hpp"
#include "quic/server/relay_server.hpp"

namespace {

using namespace zn::quic;

struct World {
  asio::io_context io;
  std::unique_ptr<RelayServer> relay;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;
  RelayUrl url;
  std::array<uint8_t, 32> seed;

  World() {
    RelayServerOptions options;
    options.max_per_address = 1 << 20;
    relay = std::make_unique<RelayServer>(io.get_executor(), options);
    relay->start();
    url = *RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()));
    seed.fill(7);
    work.emplace(io.get_executor());
    thread = std::thread([this] { io.run(); });
  }
};

World& world() {
  static World* w = new World;  // lives as long as the process
  return *w;
}

// Plain blocking calls that go on after a signal (libFuzzer's timer interrupts them).
bool read_exact(int fd, uint8_t* out, size_t n) {
  while (n > 0) {
    auto got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    auto put = ::send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;  // the relay ended the link
    data += put;
    n -= static_cast<size_t>(put);
  }
}

relay::Frame read_frame(int fd) {
  uint8_t hdr[5];
  if (!read_exact(fd, hdr, sizeof hdr)) throw std::runtime_error("the relay ended the link");
  relay::Frame f;
  f.type = static_cast<relay::FrameType>(hdr[0]);
  f.payload.resize(relay::get_u32(hdr + 1));
  if (!read_exact(fd, f.payload.data(), f.payload.size())) throw std::runtime_error("the relay ended the link");
  return f;
}

int one_input(const uint8_t* data, size_t size);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    return one_input(data, size);
  } catch (const std::exception& e) {
    auto st = world().relay->stats();
    std::fprintf(stderr, "harness failed: %s (accepted %llu refused %llu turned away %llu)\n", e.what(),
                 (unsigned long long)st.accepted, (unsigned long long)st.refused, (unsigned long long)st.turned_away);
    std::abort();
  }
}

namespace {

int one_input(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto& w = world();
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  // libFuzzer's timer can interrupt the blocking connect: start again on a fresh socket.
  for (;;) {
    asio::error_code ec;
    s.connect(w.relay->local_endpoint(), ec);
    if (!ec) break;
    if (ec != asio::error::interrupted) throw std::system_error(ec, "connect");
    s = asio::ip::tcp::socket(io);
  }
  timeval tv{5, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int fd = s.native_handle();
  auto challenge = read_frame(fd);
  if (challenge.type != relay::FrameType::challenge) std::abort();
  if (data[0] & 1) {
    auto key = SecretKey::from_seed(w.seed);
    auto nonce = std::span(challenge.payload).subspan(relay::kMagic.size());
    auto login = relay::encode_frame(relay::FrameType::auth, relay::encode_login(relay::make_login(key, w.url, nonce, {})));
    write_all(fd, login.data(), login.size());
    if (read_frame(fd).type != relay::FrameType::accepted) std::abort();
  }
  write_all(fd, data + 1, size - 1);
  // Whatever the relay answers, until it ends the link (it does once we stop sending).
  ::shutdown(fd, SHUT_WR);
  uint8_t buf[4096];
  while (true) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  return 0;
}

}  // namespace
