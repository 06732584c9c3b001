#include "cmd/stop.hpp"

#include <signal.h>

#include <chrono>
#include <cstdio>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "ipc/socket.hpp"
#include "rt/notify.hpp"

namespace zn::cmd {

using namespace std::chrono_literals;

asio::awaitable<void> wait_daemon_exit(std::optional<std::uint32_t> probe) {
  if (!probe) co_return;
  for (int i = 0; i < 50; ++i) {
    auto now = client::daemon_running();
    if (now != probe) co_return;
    co_await rt::sleep_for(100ms);
  }
}

// A daemon that holds its lock with no socket to be asked on (its socket was removed under it) is ended
// by the process id in its lock: asked first, then made to.
asio::awaitable<void> end_daemon_process(std::uint32_t pid) {
  for (int sig : {SIGTERM, SIGKILL}) {
    if (::kill(static_cast<pid_t>(pid), sig) != 0) co_return;
    co_await wait_daemon_exit(pid);
    if (client::daemon_running() != pid) co_return;
  }
}

asio::awaitable<bool> restart_daemon() {
  {
    auto sock = co_await ipc::try_connect();
    if (!sock) {
      const auto pid = client::daemon_running();
      if (!pid) co_return false;
      co_await end_daemon_process(*pid);
      co_return true;
    }
  }
  auto probe = client::daemon_running();
  try {
    auto c = client::new_client(co_await asio::this_coro::executor, std::nullopt, false);
    co_await client::request_json(c, ipc::req::Shutdown{});
  } catch (...) {
    // the daemon may be gone before it answers; the wait below tells
  }
  co_await wait_daemon_exit(probe);
  co_return true;
}

asio::awaitable<void> run_stop() {
  bool stopped = co_await restart_daemon();
  if (!stopped) std::fputs("The daemon is not running.\n", stdout);
  co_return;
}

}  // namespace zn::cmd
