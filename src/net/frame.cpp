/*
 * Packs a frame's length into four big-endian bytes and unpacks it, refusing a length above
 * kMaxFrameBytes.
 */
#include "net/frame.hpp"

#include <fmt/format.h>

#include "rt/error.hpp"

namespace zn::net {

std::array<uint8_t, 4> encode_frame_length(uint32_t n) {
  return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

uint32_t decode_frame_length(std::span<const uint8_t, 4> b) {
  // Widening first keeps b[0] << 24 unsigned; bytes 0, 1, 0, 2 give 65538.
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  if (n > kMaxFrameBytes) throw Error(fmt::format("frame of {} bytes is too large", n));
  return n;
}

}  // namespace zn::net
