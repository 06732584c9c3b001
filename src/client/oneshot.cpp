/*
 * Makes requests to the daemon over one Unix socket with plain blocking calls. request() writes a
 * numbered line through send_all, then takes lines from the buffer until the reply with its id
 * comes. Both directions sleep only in wait(), so the single deadline covers the whole exchange.
 */
#include "client/oneshot.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/client.hpp"
#include "ipc/socket.hpp"
#include "os/os.hpp"
#include "rt/error.hpp"
#include "text/unicode.hpp"
#include "util/paths.hpp"

namespace zn::client {

std::optional<OneShot> OneShot::connect() { return connect_to(util::socket_path()); }

std::optional<OneShot> OneShot::connect_to(const std::filesystem::path& socket) {
  if (ipc::refusal(socket, ::geteuid())) return std::nullopt;
  sockaddr_un addr;
  try {
    addr = ipc::socket_address(socket);
  } catch (const Error&) {
    return std::nullopt;  // a path too long for a socket address
  }
  proc::Fd fd(os::open_socket(AF_UNIX, SOCK_STREAM, 0, true));
  if (!fd) return std::nullopt;
  // A Unix socket connects at once or not at all (EAGAIN: the daemon's queue is full; the async client
  // then waits its turn).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  return OneShot(std::move(fd));
}

bool OneShot::wait(short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so that 0.4 ms left still polls for 1 ms; rounded down it would be 0 and end the
    // wait before the deadline.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_.get(), events, 0};
    // The cap keeps the count within an int. With 90 s left, the first poll runs 60 s and returns
    // 0, and the loop then polls for the remaining 30 s.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) throw Error::from_errno(errno).context("waiting for the network daemon");
  }
}

void OneShot::send_all(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const ssize_t n = os::send_quiet(fd_.get(), data.data(), data.size(), 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) throw connection_closed();
    if (!wait(POLLOUT, deadline)) throw Error("no answer from the network daemon in time");
  }
}

ipc::Value OneShot::request(const ipc::Request& request, Deadline deadline) {
  // A late reply to request 1, whose deadline passed, cannot be taken for the reply to request 2.
  const std::uint64_t id = next_id_++;
  std::string line = ipc::write_request(id, request);
  line.push_back('\n');
  send_all(line, deadline);
  for (;;) {
    std::string got;
    // Buffered lines come before the socket: a reply read together with an earlier event would
    // otherwise wait for bytes that may never come.
    const auto cut = in_.next(got);
    if (cut == ipc::LineBuffer::Cut::end) throw connection_closed();
    if (cut == ipc::LineBuffer::Cut::line) {
      // As the async reader: a line that is not UTF-8 ends the stream.
      if (!text::is_valid_utf8(got)) throw connection_closed();
      auto read = ipc::read_daemon_line(got);
      if (auto* reply = std::get_if<ipc::Reply>(&read); reply && reply->id == id) return take_result(std::move(*reply));
      continue;
    }
    if (!wait(POLLIN, deadline)) throw Error("no answer from the network daemon in time");
    constexpr std::size_t kChunk = 8192;
    char* at = in_.room(kChunk);
    const ssize_t n = ::recv(fd_.get(), at, kChunk, 0);
    in_.filled(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n == 0) {
      // Only marks the end; the next pass still takes what is buffered, and throws once next()
      // reports the end.
      in_.ended();
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw connection_closed();
    }
  }
}

}  // namespace zn::client
