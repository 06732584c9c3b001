#pragma once
// The daemon's life: single instance, the IPC key, the socket, the store, the background tasks and the
// accept loop; and the exit-to-restart rule (a daemon restarts by exiting; the login service or the next
// client starts a new one).

#include <asio/awaitable.hpp>
#include <filesystem>

#include "daemon/state/state.hpp"
#include "ipc/socket.hpp"

namespace zn::daemon {

// The `daemon` command, awaited in the program's async main. Returns when another daemon holds the
// lock; otherwise it ends only by throwing (a start or accept failure) or by exit_soon ending the process.
asio::awaitable<void> run(bool service);

// Makes a fresh IPC key and writes it to `folder`/ipc.key through an exclusive temp file and a rename.
ipc::Key write_ipc_key(const std::filesystem::path& folder);

}  // namespace zn::daemon
