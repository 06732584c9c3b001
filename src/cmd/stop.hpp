#pragma once
// Ending the running daemon: `stop`, and the restart that setup and upgrade use (the daemon restarts by
// ending; the login service or the next command's auto-start starts a fresh one).

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

namespace zn::cmd {

// Asks a running daemon to end and waits until it has let go of daemon.lock (at most about 5 s); one
// that holds the lock with no socket answering is ended by its process id. True when there was a
// daemon, false when there was none. Never fails.
asio::awaitable<bool> restart_daemon();

// Waits until the daemon named by `probe` (client::daemon_running, taken before it was asked to end)
// has let go of daemon.lock: at most 50 probes 100 ms apart. Never fails.
asio::awaitable<void> wait_daemon_exit(std::optional<std::uint32_t> probe);

// The `stop` command: prints "The daemon is not running.\n" when there was none.
asio::awaitable<void> run_stop();

}  // namespace zn::cmd
