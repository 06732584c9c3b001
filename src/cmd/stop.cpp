#include "cmd/stop.hpp"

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

asio::awaitable<bool> restart_daemon() {
  {
    auto sock = co_await ipc::try_connect();
    if (!sock) co_return false;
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
