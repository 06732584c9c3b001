#pragma once
// One end of the MCP transport: a file descriptor read or written through asio when it can wait on it
// (pipes, sockets, terminals), else with plain system calls (a regular file or /dev/null never blocks).
// The descriptor is borrowed: it stays open when the stream goes.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <string_view>

namespace zn::mcp {

class FdStream {
 public:
  FdStream(const asio::any_io_executor& ex, int fd);
  ~FdStream();
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  // Bytes read into `buf`; 0 at the end of input. Throws Error on a read failure, std::system_error
  // when the read was cancelled.
  asio::awaitable<std::size_t> read_some(char* buf, std::size_t size);
  // Writes all of `data`. Throws Error on a write failure (a reader that has gone, for one).
  asio::awaitable<void> write_all(std::string_view data);
  // Ends a read or write in progress (with operation_aborted). Call it on the stream's executor.
  void cancel();

 private:
  int fd_;
  bool waitable_ = false;
  asio::posix::stream_descriptor stream_;
};

}  // namespace zn::mcp
