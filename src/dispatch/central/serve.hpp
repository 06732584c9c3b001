#pragma once
// The `dispatch-central` mode: one central per state folder, driven by the desktop application through
// request lines on standard input, serving dispatched agents on its own peer-to-peer endpoint.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "crypto/ed25519.hpp"
#include "dispatch/central/state.hpp"

namespace zn::dispatch::central {

// The central's key from `dispatch.key` in `folder`, made (mode 0600, never overwritten) when missing.
crypto::SigningKey load_or_create_key(const std::filesystem::path& folder);

// Answers request lines from `in_fd` on `out_fd` until the end of input, a read error, a line that is
// not UTF-8 or a failed write. Blocking: it runs on a thread of its own.
void request_loop(CentralState& s, int in_fd, int out_fd);

// What tests change of a central; the defaults are the real ones.
struct CentralOptions {
  std::function<asio::awaitable<void>(std::chrono::milliseconds)> wait_out;  // none: a timer
  std::chrono::milliseconds expiry_period{std::chrono::seconds(5)};
  std::function<int64_t()> clock;                  // none: the wall clock
  std::function<void(std::string_view)> log;       // none: log_line
};

// A state with its database and endpoint, its router serving the dispatch protocol and its expiry
// task started on `ex`.
std::shared_ptr<CentralState> start_state(asio::any_io_executor ex, quic::Endpoint endpoint, store::Connection db,
                                          CentralOptions options = {});

// Stops the router (and with it the endpoint and every agent connection).
asio::awaitable<void> stop_state(CentralState& s);

// The mode's body; returns when standard input ends.
asio::awaitable<void> run_central();

}  // namespace zn::dispatch::central
