#pragma once
// Line framing on a socket, both ways: a reader that cuts the stream at line feeds (dropping a carriage
// return right before one, keeping a last line without a line feed) and a writer that sends whole lines
// taken from a queue, so lines of concurrent senders never mix.

#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>
#include <limits>
#include <optional>
#include <string>

#include "rt/channel.hpp"

namespace zn::ipc {

// The longest reply line a client reads from the daemon; a longer one ends the connection (nothing is
// lost: unconfirmed mail comes again).
inline constexpr std::size_t kMaxReplyLine = 64u << 20;

using Socket = asio::local::stream_protocol::socket;

// Splits a connected socket into a reading and a writing half (two descriptors of one connection,
// close-on-exec); the connection closes when both halves are gone.
std::pair<Socket, Socket> split(Socket sock);

// The line cutting both the async reader and a blocking one use: bytes go in at the end, whole lines
// come out at the front.
class LineBuffer {
 public:
  // `max_line`: the most bytes a line may hold before its line feed.
  explicit LineBuffer(std::size_t max_line = std::numeric_limits<std::size_t>::max()) : max_line_(max_line) {}
  // Room for `n` more bytes at the end; say how many were read into it with filled().
  char* room(std::size_t n);
  void filled(std::size_t n);
  // The input ended: what is held after the last line feed counts as a last line.
  void ended() { eof_ = true; }

  enum class Cut { line, more, end };
  // Cut::line with the next line in `line` (without its line feed, and without a carriage return right
  // before it); Cut::more when more input is needed; Cut::end when the input ended and nothing is left.
  // Throws Error at a line longer than the limit, as soon as that much of it is held.
  Cut next(std::string& line);

 private:
  std::size_t max_line_;
  std::string buf_;
  std::size_t pos_ = 0;      // start of what has not been handed out
  std::size_t scanned_ = 0;  // searched for a line feed up to here
  std::size_t have_ = 0;     // bytes held before the room handed out last
  bool eof_ = false;
};

class LineReader {
 public:
  // `max_line`: the most bytes a line may hold before its line feed.
  explicit LineReader(Socket& sock, std::size_t max_line = std::numeric_limits<std::size_t>::max())
      : sock_(sock), buf_(max_line) {}
  // The next line; none at the end of the stream, on a read error or at a line that is not UTF-8.
  // Throws Error at a line longer than the limit, as soon as it has read that much of it.
  asio::awaitable<std::optional<std::string>> next();

 private:
  Socket& sock_;
  LineBuffer buf_;
};

// Writes each queued line with a line feed until every sender is gone or a write fails.
asio::awaitable<void> write_lines(Socket sock, rt::Receiver<std::string> lines);

}  // namespace zn::ipc
