#pragma once
// Blocking work that may never end (a name lookup the resolver sits on, a pipe a grandchild holds open,
// a child to reap): it gets a thread of its own that nobody joins, so no pool thread and no shutdown
// waits on it. Such threads are counted and capped per kind of work, so a resolver or a program that
// hangs again and again cannot pile them up without end, nor take the places of another kind (programs
// whose children keep their pipes open leave the DNS lookups theirs); what escapes one is logged with
// its name.

#include <atomic>
#include <cstddef>
#include <functional>

namespace zn::rt {

// One kind of such work and the most threads it has at once. Its threads count themselves in it until
// they end, after everything else may have: it lives as long as the process (a namespace-scope object).
class HangingKind {
 public:
  // `what` names the kind in the refusal's log line (a string literal).
  constexpr HangingKind(const char* what, std::size_t cap) noexcept : what_(what), cap_(cap) {}
  HangingKind(const HangingKind&) = delete;
  HangingKind& operator=(const HangingKind&) = delete;

  // Threads of this kind running now.
  std::size_t running() const { return running_.load(); }
  std::size_t cap() const { return cap_; }

 private:
  friend bool spawn_hanging(HangingKind& kind, const char* name, std::function<void()> work);
  const char* what_;
  const std::size_t cap_;
  std::atomic<std::size_t> running_{0};
};

// Starts `work` on a thread of its own, unless `kind` already runs its cap or no thread can be started:
// then it returns false (and logs why) and the caller treats the work as failed. `work` must reach
// nothing that may end before it does (an executor, a runtime) other than what it holds a share of. What
// it throws is logged in one line with `name` (a string literal, which outlives the thread).
bool spawn_hanging(HangingKind& kind, const char* name, std::function<void()> work);

}  // namespace zn::rt
