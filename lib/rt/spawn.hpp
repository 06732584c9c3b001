#pragma once
// Detached tasks that end without a hop. asio's `detached` completion is posted to the task's executor
// when the task finished without switching threads; on a strand that post wakes another worker thread
// only to run an empty handler, which costs a quick request more than its own work.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution.hpp>
#include <asio/execution_context.hpp>
#include <exception>

namespace zn::rt {

// Runs what it is handed at once on the calling thread, whatever blocking property is asked for. Only
// for completions that do nothing and must not be scheduled.
class InlineExecutor {
 public:
  explicit InlineExecutor(asio::execution_context& ctx) noexcept : ctx_(&ctx) {}

  template <typename F>
  void execute(F&& f) const {
    static_cast<F&&>(f)();
  }
  asio::execution_context& query(asio::execution::context_t) const noexcept { return *ctx_; }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.always;
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  InlineExecutor require(asio::execution::blocking_t::possibly_t) const noexcept { return *this; }

  friend bool operator==(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.ctx_ == b.ctx_; }
  friend bool operator!=(const InlineExecutor& a, const InlineExecutor& b) noexcept { return a.ctx_ != b.ctx_; }

 private:
  asio::execution_context* ctx_;
};

// Starts `task` on `ex` (dispatched: it runs at once when the caller is already on `ex`) and forgets
// it. A task handles its own errors; one that escapes it is logged in one line with `name` (a string
// literal, which must outlive the task), never dropped.
void spawn_detached(const asio::any_io_executor& ex, const char* name, asio::awaitable<void> task);

// The one line that says a task named `name` ended on the error `e`.
void log_task_error(const char* name, std::exception_ptr e);

// A strand of its own over the threads that run `ex` (over the executor beneath `ex` when `ex` is itself
// a strand, so the new strand does not queue behind the old one). For a long-lived task spawned on a pool
// of several threads: a coroutine that awaits `a || b` or `a && b` (asio's parallel_group) must run on a
// strand or a one-thread loop, because the group fills the caller's cancellation slot after starting its
// operations, and on a bare pool an operation finishing on another thread resumes the caller meanwhile.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

}  // namespace zn::rt
