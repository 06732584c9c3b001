#pragma once
// Starting a missing daemon: through the login service when it is installed, else by running this
// executable with `daemon` in a process group of its own, its output appended to daemon.log.

#include <optional>

#include "proc/process.hpp"

namespace zn::client {

// The started child, or none when the login service was asked to start the daemon. Throws the system's
// error when the folder, the log, the executable or the start fails.
std::optional<proc::Child> start_daemon();

// Reaps an auto-started daemon when it exits (run on a detached thread).
void wait_for_child(proc::Child child);

}  // namespace zn::client
