/*
 * Awaits a child's end through its exit descriptor, or through a blocking wait on the pool;
 * `child` must outlive the await.
 */
#include "proc/wait.hpp"

#include <fcntl.h>

#include <cerrno>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "rt/error.hpp"
#include "rt/runtime.hpp"

namespace zn::proc {

asio::awaitable<Exit> wait_exit(Child& child) {
  if (child.exit_fd()) {
    // The stream_descriptor closes what it holds, so it gets a duplicate and the child keeps its
    // own.
    int fd = ::fcntl(child.exit_fd().get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) throw Error::from_errno(errno);
    asio::posix::stream_descriptor desc(co_await asio::this_coro::executor, fd);
    co_await desc.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    co_return child.wait();  // ended: reaps at once
  }
  co_return co_await rt::spawn_blocking([&child] { return child.wait(); });
}

}  // namespace zn::proc
