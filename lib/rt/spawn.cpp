#include "rt/spawn.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <exception>

namespace zn::rt {

void spawn_detached(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  InlineExecutor done(asio::query(ex, asio::execution::context));
  asio::co_spawn(ex, std::move(task), asio::bind_executor(done, [](std::exception_ptr) {}));
}

}  // namespace zn::rt
