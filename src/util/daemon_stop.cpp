/*
 * Ends a daemon by request and judges the result by its lock alone. The lock is tested first, then
 * one shutdown line goes to the folder's socket, and the lock is polled until it is free or the
 * tries run out.
 */
#include "util/daemon_stop.hpp"

#include <chrono>
#include <cstring>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "rt/error.hpp"
#include "os/os.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"

namespace zn::util {

namespace {
// Best effort: the daemon may already be gone or its socket removed; the lock poll decides.
void send_shutdown(const std::filesystem::path& socket) {
  const std::string& p = socket.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for the closing zero byte, which the zeroed address supplies; a
  // longer one is not tried.
  if (p.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, p.data(), p.size());
  int fd = os::open_socket(AF_UNIX, SOCK_STREAM, 0, false);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    constexpr std::string_view line = "{\"id\":1,\"op\":\"shutdown\"}\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = os::send_quiet(fd, line.data() + done, line.size() - done, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}
}  // namespace

void stop_daemon_at(const std::filesystem::path& folder) {
  const auto lock = folder / "daemon.lock";
  if (!lock_is_held(lock)) return;
  send_shutdown(socket_path_in(folder));
  for (int probe = 1; probe <= 100; ++probe) {
    if (!lock_is_held(lock)) return;
    // No pause after the last probe: 100 probes with 99 pauses of 100 ms wait about 9.9 s before
    // the throw.
    if (probe < 100) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw Error("the daemon on the old state didn't stop");
}

}  // namespace zn::util
