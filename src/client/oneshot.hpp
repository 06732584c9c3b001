#pragma once
// A daemon connection for a process that makes a request or two and then ends (the hook): plain calls
// on the calling thread, each bounded by a deadline, with no worker thread, reactor or coroutine, whose
// set-up cost more than the whole exchange. It reaches only a daemon that is already running; starting
// one, and waiting for it, stays with the async client.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "ipc/lines.hpp"
#include "ipc/protocol.hpp"
#include "proc/process.hpp"

namespace zn::client {

class OneShot {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Connected to the daemon of the state folder, after the same owner checks as the async client; none
  // when there is no daemon to reach at once (no socket, one that is not ours, a refused connect or a
  // full listen queue).
  static std::optional<OneShot> connect();
  static std::optional<OneShot> connect_to(const std::filesystem::path& socket);

  // Sends `request` and waits until `deadline` for its reply: the reply's result (null when it has
  // none). Throws Error with the daemon's error text, or when the connection ends or the deadline passes
  // first. Events and replies to other ids are passed over.
  ipc::Value request(const ipc::Request& request, Deadline deadline);

 private:
  explicit OneShot(proc::Fd fd) : fd_(std::move(fd)) {}
  void send_all(std::string_view data, Deadline deadline);
  // Waits for `events` on the socket until `deadline`; false when the time ran out.
  bool wait(short events, Deadline deadline);

  proc::Fd fd_;
  ipc::LineBuffer in_{ipc::kMaxReplyLine};  // a longer reply line fails the request
  std::uint64_t next_id_ = 1;
};

}  // namespace zn::client
