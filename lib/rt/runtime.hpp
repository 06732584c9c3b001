#pragma once
// The process's async runtime: an io_context served by one worker per processor, a separate pool for
// blocking work (file scans, child processes, git), and block_on, which runs an async main on the calling
// thread so that a mode needing the main thread (a menu-bar icon) can keep it.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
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

  // Stops the workers; tasks still spawned are dropped.
  void shutdown();

  // The runtime of this process (the last one built), for code that needs the blocking pool.
  static Runtime& current();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  bool stopped_ = false;
};

template <typename T>
T Runtime::block_on(asio::awaitable<T> main) {
  asio::io_context here(1);
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  asio::co_spawn(here, std::move(main), [&](std::exception_ptr e, auto... v) {
    error = e;
    if constexpr (sizeof...(v) > 0)
      result.emplace(std::move(v)...);
    else
      result.emplace(true);
  });
  here.run();
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Runs f() on the blocking pool and resumes the caller with its result (or its exception).
template <typename F>
auto spawn_blocking(F f) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // The function travels as a coroutine parameter, owned by the coroutine's frame; a capturing
  // lambda coroutine would leave it in a temporary closure that dies before the work runs.
  auto task = [](F fn) -> asio::awaitable<R> { co_return fn(); };
  co_return co_await asio::co_spawn(Runtime::current().blocking(), task(std::move(f)), asio::use_awaitable);
}

}  // namespace zn::rt
