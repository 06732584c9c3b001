#include "ipc/lines.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "os/os.hpp"

#include "rt/error.hpp"
#include "text/unicode.hpp"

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

namespace {

Error line_too_long(std::size_t max_line) { return Error(fmt::format("a line is longer than {} bytes", max_line)); }

}  // namespace

LineBuffer::Cut LineBuffer::next(std::string& line) {
  auto nl = buf_.find('\n', scanned_);
  if ((nl == std::string::npos ? buf_.size() : nl) - pos_ > max_line_) throw line_too_long(max_line_);
  if (nl != std::string::npos) {
    std::size_t len = nl - pos_;
    if (len > 0 && buf_[nl - 1] == '\r') --len;
    line = buf_.substr(pos_, len);
    pos_ = scanned_ = nl + 1;
    return Cut::line;
  }
  scanned_ = buf_.size();
  if (!eof_) return Cut::more;
  if (pos_ == buf_.size()) return Cut::end;
  line = buf_.substr(pos_);
  buf_.clear();
  pos_ = scanned_ = 0;
  return Cut::line;
}

char* LineBuffer::room(std::size_t n) {
  // Lines already handed out are dropped only now, once per read rather than once per line.
  buf_.erase(0, pos_);
  scanned_ -= pos_;
  pos_ = 0;
  have_ = buf_.size();
  buf_.resize(have_ + n);
  return buf_.data() + have_;
}

void LineBuffer::filled(std::size_t n) { buf_.resize(have_ + n); }

asio::awaitable<std::optional<std::string>> LineReader::next() {
  constexpr std::size_t chunk = 8192;
  for (;;) {
    std::string line;
    const LineBuffer::Cut cut = buf_.next(line);
    if (cut == LineBuffer::Cut::end) co_return std::nullopt;
    if (cut == LineBuffer::Cut::line) {
      if (!text::is_valid_utf8(line)) co_return std::nullopt;
      co_return line;
    }
    asio::error_code ec;
    char* at = buf_.room(chunk);
    std::size_t n = co_await sock_.async_read_some(asio::buffer(at, chunk), asio::redirect_error(asio::use_awaitable, ec));
    buf_.filled(n);
    if (ec) {
      if (ec != asio::error::eof) co_return std::nullopt;  // a read error ends the stream at once
      buf_.ended();
    }
  }
}

namespace {

// Writes what the socket takes now without waiting; the number of bytes written, or the error.
std::size_t send_now(int fd, const char* p, std::size_t n, asio::error_code& ec) {
  for (;;) {
    ssize_t w = os::send_quiet(fd, p, n, MSG_DONTWAIT);
    if (w >= 0) return static_cast<std::size_t>(w);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, asio::error::get_system_category());
    return 0;
  }
}

}  // namespace

asio::awaitable<void> write_lines(Socket sock, rt::Receiver<std::string> lines) {
  std::string out;
  while (auto line = co_await lines.recv()) {
    // Everything queued meanwhile goes out in the same write, so a burst of replies costs one call.
    out = std::move(*line);
    out.push_back('\n');
    while (auto more = lines.try_recv()) {
      out.append(*more);
      out.push_back('\n');
    }
    // The socket usually has room: write at once rather than through the reactor, whose completion
    // would be handed to another worker thread. Only a full socket waits for room.
    asio::error_code ec;
    std::size_t done = send_now(sock.native_handle(), out.data(), out.size(), ec);
    if (!ec && done < out.size())
      co_await asio::async_write(sock, asio::buffer(out.data() + done, out.size() - done),
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the rest of the queue is dropped with the receiver
  }
}

}  // namespace zn::ipc
