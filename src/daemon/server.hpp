#pragma once
// The connection server: one task per accepted connection reads request lines, runs each request as a
// task of its own through the dispatcher and queues the replies on the connection's one writer. When the
// connection ends, its long waits (inbox, ask) are aborted and its sessions leave or are unbound; so they
// do when reading fails (a line over ipc::kMaxRequestLine, for one). A client whose replies pile up
// unread gets no more requests read until they drain.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <string>

#include "daemon/state/state.hpp"
#include "ipc/lines.hpp"
#include "ipc/protocol.hpp"
#include "rt/channel.hpp"

namespace zn::daemon {

asio::awaitable<void> serve_connection(ipc::Socket sock, SharedPtr shared);

// Writes the connection's queued lines to the socket.
asio::awaitable<void> write_replies(ipc::Socket sock, rt::Receiver<std::string> lines);

// Runs one request and queues its reply (dropped when the connection has ended).
asio::awaitable<void> run_request(ipc::Request request, std::uint64_t id, SharedPtr shared,
                                  rt::Sender<std::string> lines, std::uint64_t connection);

// Counts every request as it begins and as it is answered: the release of idle pages waits for a
// spell in which it does not move.
std::atomic<std::uint64_t>& request_activity();

// The failed reply for an error: its text with causes, and its code word.
ipc::Reply error_reply(std::uint64_t id, const std::exception& e);

}  // namespace zn::daemon
