/*
 * Moves bytes between a descriptor and coroutines by one of two routes, fixed at construction.
 * When asio accepts the descriptor, reads and writes suspend the coroutine until it is ready;
 * otherwise they make the system calls directly and finish without suspending. On both routes a
 * read of 0 bytes means the input ended, and failures arrive as exceptions.
 */
#include "mcp/stdio.hpp"

#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <system_error>
#include <unistd.h>

#include "rt/error.hpp"

namespace zn::mcp {

FdStream::FdStream(const asio::any_io_executor& ex, int fd) : fd_(fd), stream_(ex) {
  asio::error_code ec;
  stream_.assign(fd, ec);  // fails (EPERM) for descriptors epoll cannot watch
  waitable_ = !ec;
}

FdStream::~FdStream() {
  // Without the release, the asio object's destructor would close a descriptor that is only
  // borrowed.
  if (waitable_) stream_.release();
}

asio::awaitable<std::size_t> FdStream::read_some(char* buf, std::size_t size) {
  if (!waitable_) {
    for (;;) {
      ssize_t n = ::read(fd_, buf, size);
      if (n >= 0) co_return static_cast<std::size_t>(n);
      if (errno != EINTR) throw Error::from_errno(errno, "reading standard input");
    }
  }
  auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf, size), asio::experimental::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return 0;
  // The server stopped reading (its output failed): not an input failure worth reporting.
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  if (ec) throw Error(ec.message()).context("reading standard input");
  co_return n;
}

void FdStream::cancel() {
  asio::error_code ec;
  // On the plain route nothing is ever suspended, so there is nothing to cancel.
  if (waitable_) stream_.cancel(ec);
}

asio::awaitable<void> FdStream::write_all(std::string_view data) {
  if (!waitable_) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw Error::from_errno(errno, "writing standard output");
      }
      // One write may take only part of the data; the loop goes on with the remainder.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    co_return;
  }
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(data.data(), data.size()),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) throw Error(ec.message()).context("writing standard output");
}

}  // namespace zn::mcp
