#include "ipc/lines.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <system_error>

#include "util/env.hpp"

namespace zn::ipc {

std::pair<Socket, Socket> split(Socket sock) {
  int fd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "splitting the connection");
  Socket writer(sock.get_executor());
  asio::error_code ec;
  writer.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    throw std::system_error(ec);
  }
  return {std::move(sock), std::move(writer)};
}

asio::awaitable<std::optional<std::string>> LineReader::next() {
  for (;;) {
    auto nl = buf_.find('\n', scanned_);
    if (nl != std::string::npos) {
      std::size_t len = nl;
      if (len > 0 && buf_[len - 1] == '\r') --len;
      std::string line = buf_.substr(0, len);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      if (!util::is_valid_utf8(line)) co_return std::nullopt;
      co_return line;
    }
    scanned_ = buf_.size();
    if (eof_) {
      if (buf_.empty()) co_return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      scanned_ = 0;
      if (!util::is_valid_utf8(line)) co_return std::nullopt;
      co_return line;
    }
    char chunk[8192];
    asio::error_code ec;
    std::size_t n = co_await sock_.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec != asio::error::eof) co_return std::nullopt;  // a read error ends the stream at once
      eof_ = true;
      continue;
    }
    buf_.append(chunk, n);
  }
}

asio::awaitable<void> write_lines(Socket sock, rt::Receiver<std::string> lines) {
  while (auto line = co_await lines.recv()) {
    line->push_back('\n');
    asio::error_code ec;
    co_await asio::async_write(sock, asio::buffer(*line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the rest of the queue is dropped with the receiver
  }
}

}  // namespace zn::ipc
