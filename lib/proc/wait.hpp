#pragma once
// Waiting for a child on the async runtime.

#include <asio/awaitable.hpp>

#include "proc/process.hpp"

namespace zn::proc {

// The child's exit, without holding a thread where the system gives a descriptor for it (pidfd); on
// the blocking pool otherwise.
asio::awaitable<Exit> wait_exit(Child& child);

}  // namespace zn::proc
