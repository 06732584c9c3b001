#pragma once
// The process's async runtime: an io_context served by one worker per processor, a separate pool for
// blocking work (file scans, child processes, git), and block_on, which runs an async main on the calling
// thread so that a mode needing the main thread (a menu-bar icon) can keep it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace zn::rt {

class Runtime {
 public:
  // workers == 0: one per processor. blocking_threads: size of the blocking pool.
  explicit Runtime(unsigned workers = 0, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking() { return blocking_; }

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
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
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
  here.run();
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
