#pragma once
// Blocking work that may never end (a name lookup the resolver sits on, a pipe a grandchild holds open,
// a child to reap): it gets a thread of its own that nobody joins, so no pool thread and no shutdown
// waits on it. Such threads are counted and capped, so a resolver or a program that hangs again and
// again cannot pile them up without end, and what escapes one is logged with its name.

#include <cstddef>
#include <functional>

namespace zn::rt {

// At most this many such threads run at once.
inline constexpr std::size_t kMaxHangingThreads = 64;

// Starts `work` on a thread of its own, unless kMaxHangingThreads already run or no thread can be
// started: then it returns false (and logs why) and the caller treats the work as failed. `work` must
// reach nothing that may end before it does (an executor, a runtime) other than what it holds a share
// of. What it throws is logged in one line with `name` (a string literal, which outlives the thread).
bool spawn_hanging(const char* name, std::function<void()> work);

// Such threads running now.
std::size_t hanging_threads();

}  // namespace zn::rt
