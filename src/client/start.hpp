#pragma once
// Starting a missing daemon: through the login service when it is installed, else by running this
// executable with `daemon` in a process group of its own, its output appended to daemon.log.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include "proc/process.hpp"

namespace zn::client {

// The started child, or none when the login service was asked to start the daemon. Throws the system's
// error when the folder, the log, the executable or the start fails.
std::optional<proc::Child> start_daemon();

// Reaps an auto-started daemon when it exits (run on a detached thread).
void wait_for_child(proc::Child child);

// Waits until `fd` turns readable (data, its end, or an error) or `limit` passes. Run it on the
// descriptor's executor, one that runs one handler at a time (a strand, or a one-thread loop): the
// timer's end cancels the wait.
asio::awaitable<void> readable_within(std::shared_ptr<asio::posix::stream_descriptor> fd,
                                      std::chrono::steady_clock::duration limit);

// The changes in the folders of the daemon's socket and lock, for a client waiting on a daemon it did not
// start (the login service's, another client's, the next one after a restart). Where the system tells of
// them, a wait ends at the next change, or after kRecheck for what it does not tell (a lock let go just
// after its file's close was told); elsewhere after kPoll.
class StateChanges {
 public:
  static constexpr std::chrono::milliseconds kRecheck{250};
  static constexpr std::chrono::milliseconds kPoll{50};

  explicit StateChanges(const asio::any_io_executor& ex);
  // The next change, the next look, or `until`, whichever comes first.
  asio::awaitable<void> next(std::chrono::steady_clock::time_point until);

 private:
  std::shared_ptr<asio::posix::stream_descriptor> watch_;
};

}  // namespace zn::client
