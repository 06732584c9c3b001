/*
 * Reads the wall clock in milliseconds and words the distance between two such readings in its
 * largest fitting unit.
 */
#include "util/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace zn::util {

std::int64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

std::string elapsed_text(std::int64_t start_ms, std::int64_t end_ms) {
  std::int64_t span;
  // Subtracting far-apart values can overflow; the span then saturates with its sign kept, so a
  // reversed pair still gives "0s".
  if (__builtin_sub_overflow(end_ms, start_ms, &span)) {
    span = end_ms > start_ms ? INT64_MAX : INT64_MIN;
  }
  const std::int64_t s = span < 0 ? 0 : span / 1000;
  // Units truncate: 119,999 ms gives "1m".
  if (span < 60'000) return fmt::format("{}s", s);
  if (span < 3'600'000) return fmt::format("{}m", s / 60);
  if (span < 86'400'000) return fmt::format("{}h", s / 3600);
  return fmt::format("{}d", s / 86400);
}

}  // namespace zn::util
