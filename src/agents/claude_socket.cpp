/*
 * Delivers text to a Unix stream socket as line-delimited JSON. The path is checked and the send
 * limit set before connecting; then the token line, if there is one, goes out ahead of the
 * message. Failures surface as exceptions, and the descriptor is closed on either way out.
 */
#include "agents/claude_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "os/os.hpp"

#include "rt/error.hpp"

namespace zn::agents {

namespace {

// Line feeds in the text come out escaped as \n, so a message of several lines still occupies one
// line on the wire.
std::string json_text(std::string_view s) {
  // Invalid UTF-8 is replaced rather than refused: the conversation still gets the rest.
  return nlohmann::ordered_json(std::string(s)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct SocketFd {
  int fd = -1;
  ~SocketFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A send may accept only part of the data, so the accepted bytes are dropped and the rest is sent
// again.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = os::send_quiet(fd, data.data(), data.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::from_errno(errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string claude_socket_lines(const MessagingEndpoint& endpoint, std::string_view text) {
  std::string out;
  if (endpoint.token) out += "{\"type\":\"auth\",\"token\":" + json_text(*endpoint.token) + "}\n";
  out += "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + json_text(text) + "}}\n";
  return out;
}

void push_to_claude_code(const MessagingEndpoint& endpoint, std::string_view text) {
  SocketFd sock;
  sock.fd = os::open_socket(AF_UNIX, SOCK_STREAM, 0, false);
  if (sock.fd < 0) throw Error::from_errno(errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = endpoint.socket_path;
  // The >= keeps one byte for the terminating zero that the zeroed addr supplies: with a 108-byte
  // sun_path, 107 bytes is the longest path.
  if (path.size() >= sizeof(addr.sun_path) || path.find('\0') != std::string::npos)
    throw Error("the socket path can't be a socket address: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Set before connecting: a local connect waits for room in a listener's queue under the same limit.
  timeval limit{};
  limit.tv_sec = 5;
  limit.tv_usec = 0;
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) != 0) throw Error::from_errno(errno);
  int rc;
  do {
    rc = ::connect(sock.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw Error::from_errno(errno);
  // These lines repeat the format built in claude_socket_lines, so a change to either must be made
  // in both.
  if (endpoint.token) write_all(sock.fd, "{\"type\":\"auth\",\"token\":" + json_text(*endpoint.token) + "}\n");
  write_all(sock.fd, "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":" + json_text(text) + "}}\n");
}

}  // namespace zn::agents
