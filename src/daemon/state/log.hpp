#pragma once
// The daemon's log line: "[{ms since the epoch}] {text}\n" on standard error.

#include <cstdint>
#include <string_view>

#include <asio/awaitable.hpp>

namespace zn::daemon {

void log(std::string_view text);

// daemon.log is kept under this size, with one older file beside it (daemon.log.1).
inline constexpr std::uint64_t kLogLimit = 1 << 20;

// Sets daemon.log aside as daemon.log.1 when it has reached the limit and is this process's output, and
// from then on whenever a log line takes it there.
void set_full_log_aside();
// Checks that every minute too (output not written through the log line), off the state lock.
asio::awaitable<void> keep_log_small();

}  // namespace zn::daemon
