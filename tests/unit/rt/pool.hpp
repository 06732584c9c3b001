/*
 * Runs one io_context on background threads so a test can hand over a coroutine and block for its
 * result.
 */
#pragma once
// An io_context served by several threads, like the daemon's runtime.

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <thread>
#include <vector>

namespace zn::rt::test {

struct Pool {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  explicit Pool(int n = 4) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    guard.reset();
    // Drops pending handlers instead of draining them; otherwise an hour-long timer would hold up
    // the joins.
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename T>
  T run(asio::awaitable<T> a) {
    // Rethrows what the coroutine threw; blocks forever if called on the pool's only thread.
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
};

}  // namespace zn::rt::test
