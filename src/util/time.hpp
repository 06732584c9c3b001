#pragma once
// Wall-clock time as stored everywhere: integer milliseconds since the Unix epoch.

#include <cstdint>
#include <string>

namespace zn::util {

// Milliseconds since the epoch; 0 when the clock reads before it.
std::int64_t now_ms();

// The age from `start_ms` to `end_ms` in one unit, truncated: "42s", "5m", "3h", "2d"; "0s" when end
// is before start.
std::string elapsed_text(std::int64_t start_ms, std::int64_t end_ms);

}  // namespace zn::util
