#pragma once
// The dispatch protocol's messages on the frame codec: one `Up` or `Down` per frame. Templates over
// the stream type, as the codec is, so tests can run them on in-memory streams.

#include <asio/awaitable.hpp>

#include "dispatch/wire/messages.hpp"
#include "net/frame.hpp"

namespace zn::dispatch::wire {

template <typename SendStream>
asio::awaitable<void> write_up_frame(SendStream& out, const Up& m) {
  co_await net::write_frame(out, write_up(m));
}

template <typename SendStream>
asio::awaitable<void> write_down_frame(SendStream& out, const Down& m) {
  co_await net::write_frame(out, write_down(m));
}

// The length is checked before the body's buffer exists; a body that does not decode is an error,
// after which the stream is no longer at a frame boundary and must not be read again.
template <typename RecvStream>
asio::awaitable<Up> read_up_frame(RecvStream& in) {
  std::string text = co_await net::read_frame_text(in);
  co_return parse_up(text);
}

template <typename RecvStream>
asio::awaitable<Down> read_down_frame(RecvStream& in) {
  std::string text = co_await net::read_frame_text(in);
  co_return parse_down(text);
}

}  // namespace zn::dispatch::wire
