#pragma once
// The frame codec every peer stream speaks (team, join and dispatch protocols): a 4-byte big-endian
// length, then that many bytes of one JSON text. The codec knows nothing of the messages; callers
// serialise their own records and read the text with lib/json as the type they expect.
//
// The stream functions are templates over the stream type so the same code runs on lib/quic streams
// and on the tests' in-memory streams: anything with `read_exact(span<uint8_t>)` and
// `write_all(span<const uint8_t>)` awaitables will do.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "json/reader.hpp"

namespace zn::net {

// A reader takes up to this many bytes of text in one frame; the writer does not check.
inline constexpr uint32_t kMaxFrameBytes = 4'194'304;

// The 4 length bytes of a frame of `n` bytes.
std::array<uint8_t, 4> encode_frame_length(uint32_t n);
// The length the 4 bytes announce; "frame of {} bytes is too large" past kMaxFrameBytes, before any
// buffer for the body exists.
uint32_t decode_frame_length(std::span<const uint8_t, 4> bytes);

template <typename SendStream>
asio::awaitable<void> write_frame(SendStream& out, std::string_view text) {
  auto len = encode_frame_length(static_cast<uint32_t>(text.size()));
  co_await out.write_all(std::span<const uint8_t>(len));
  co_await out.write_all(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// One frame's text; the stream's own error when it ends first.
template <typename RecvStream>
asio::awaitable<std::string> read_frame_text(RecvStream& in) {
  std::array<uint8_t, 4> head{};
  co_await in.read_exact(std::span<uint8_t>(head));
  uint32_t n = decode_frame_length(std::span<const uint8_t, 4>(head));
  std::string text(n, '\0');
  if (n > 0) co_await in.read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), n));
  co_return text;
}

// One frame read as T through lib/json (its exact texts: "trailing characters", "recursion limit
// exceeded", "EOF while parsing a value" ...).
template <json::Readable T, typename RecvStream>
asio::awaitable<T> read_frame(RecvStream& in) {
  std::string text = co_await read_frame_text(in);
  co_return json::read<T>(text);
}

}  // namespace zn::net
