#pragma once
// The process's async runtime: an io_context served by a fixed set of workers (one per processor, fewer,
// or none for a one-shot command that does its few steps on its own thread), a separate pool for blocking work (file scans, child processes, git) whose
// threads start only when work arrives, and block_on, which runs an async main on the calling thread so
// that a mode needing the main thread (a menu-bar icon) can keep it. A short-lived command pays for no
// thread it does not use: thread creation is a large part of such a process's run.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/execution/blocking.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "rt/thread_safety.hpp"

namespace zn::rt {

// A lock that no coroutine may hold across a suspension (the daemon's state lock) counts itself here on
// the thread that holds it. A debug build checks the count after every handler the runtime's threads run:
// a handler that returns with one held has left a coroutine suspended with it, and the process stops
// there, where the rule's break would otherwise show only as a rare stall of every other request.
void count_held_lock(int delta) noexcept;
int held_locks_here() noexcept;

// Runs the handlers of `io` until it runs out of work or is stopped; a debug build checks each as above.
// Every thread that runs coroutines which may take such a lock runs its loop through this.
void run_handlers(asio::io_context& io);

namespace detail {

// The blocking pool: an io_context run by at most `limit` threads, each started when work is handed
// over while every thread already started is busy.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned limit);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  asio::io_context& io() { return io_; }
  // Counts one more piece of work; starts a thread when none is free and the limit allows. Throws only
  // when no thread runs at all and none could be started (the work would never run).
  void work_arrived();
  void work_done();
  // Work not yet started is dropped; running work finishes.
  void stop();
  // Waits for the started threads to end (after stop).
  void join();
  std::size_t threads() const;
  // Pieces of work counted in and not yet done.
  std::size_t busy() const;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  const unsigned limit_;
  mutable Mutex m_;
  std::vector<std::thread> threads_ GUARDED_BY(m_);
  std::size_t busy_ GUARDED_BY(m_) = 0;
  bool stopped_ GUARDED_BY(m_) = false;
};

}  // namespace detail

// Executor of the blocking pool. Work handed to it never runs inline: it is always queued for a pool
// thread, so the caller's thread is never the one that blocks.
class BlockingExecutor {
 public:
  explicit BlockingExecutor(detail::BlockingPool* pool) noexcept : pool_(pool) {}

  template <typename F>
  void execute(F f) const {
    pool_->work_arrived();
    struct Done {
      detail::BlockingPool* pool;
      ~Done() { pool->work_done(); }
    };
    try {
      asio::post(pool_->io(), [pool = pool_, f = std::move(f)]() mutable {
        Done done{pool};
        f();
      });
    } catch (...) {
      pool_->work_done();
      throw;
    }
  }

  asio::execution_context& query(asio::execution::context_t) const noexcept { return pool_->io(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.never;
  }
  BlockingExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return a.pool_ == b.pool_; }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return a.pool_ != b.pool_; }

 private:
  detail::BlockingPool* pool_;
};

class Runtime {
 public:
  // workers == 0: no worker, so work handed to executor() waits until someone runs io(); the blocking
  // pool works as usual. blocking_threads: the most threads the blocking pool starts.
  explicit Runtime(unsigned workers, unsigned blocking_threads = 8);
  // One worker per processor.
  Runtime() : Runtime(per_processor()) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // For asio::post and co_spawn.
  BlockingExecutor blocking() { return BlockingExecutor(&blocking_); }
  // Threads of the blocking pool started so far.
  std::size_t blocking_threads() const { return blocking_.threads(); }
  // Pieces of blocking work queued or running.
  std::size_t blocking_busy() const { return blocking_.busy(); }
  std::size_t workers() const { return workers_.size(); }
  // One worker per processor.
  static unsigned per_processor();

  // Runs `main` to completion on the calling thread; its awaited work may run on the workers.
  // Rethrows what `main` throws.
  template <typename T>
  T block_on(asio::awaitable<T> main);

  // Stops the workers; tasks still spawned are dropped. Waits for work running on the blocking pool.
  void shutdown();
  // The same before the process ends: stops the workers but does not wait for blocking work (a
  // child-process reaper, a read of standard input), which the process's end cuts off.
  void shutdown_for_exit();

  // The runtime of this process (the last one built), for code that needs the blocking pool.
  static Runtime& current();

 private:
  // Where block_on runs its main. It outlives the workers: a task main left behind may still be
  // handed completions from them until they stop.
  asio::io_context main_io_{1};
  // Held for the runtime's life, so that only main's end stops main_io_. Without it, a hold on its work
  // let go late on another thread (a bell that rang main's awaited wait from a worker) could bring its
  // count of work to zero between one block_on's restart and the spawn of its main: asio then stops the
  // context, and that block_on would return before its main ran.
  asio::executor_work_guard<asio::io_context::executor_type> main_guard_{main_io_.get_executor()};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  detail::BlockingPool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
  void stop_workers();
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> main) {
  asio::io_context& here = main_io_;
  here.restart();
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  asio::co_spawn(here, std::move(main), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) > 0)
      result.emplace(std::move(v)...);
    else if constexpr (std::is_void_v<T>)
      result.emplace(true);
    // Tasks that main left running on this thread (a client's reader) must not keep it here.
    here.stop();
  });
  run_handlers(here);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs f() on the blocking pool and resumes the caller with its result (or its exception). A plain
// function, not a coroutine: g++ 12 mishandles closures handed to a coroutine by value (it destroys
// their captures twice), so the function travels inside an ordinary completion handler instead.
// The result type must be default-constructible.
namespace detail {
template <typename R>
struct BlockingSig {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSig<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

template <typename F>
auto spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Sig = typename detail::BlockingSig<R>::type;
  return asio::async_initiate<const asio::use_awaitable_t<>, Sig>(
      [](auto handler, F fn) {
        asio::post(Runtime::current().blocking(), [handler = std::move(handler), fn = std::move(fn)]() mutable {
          std::exception_ptr error;
          auto ex = asio::get_associated_executor(handler);
          // The function (and what it captured) is gone before the caller resumes.
          if constexpr (std::is_void_v<R>) {
            try {
              F call = std::move(fn);
              call();
            } catch (...) {
              error = std::current_exception();
            }
            asio::dispatch(ex, [handler = std::move(handler), error]() mutable { handler(error); });
          } else {
            R result{};
            try {
              F call = std::move(fn);
              result = call();
            } catch (...) {
              error = std::current_exception();
            }
            asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
              handler(error, std::move(result));
            });
          }
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace zn::rt
