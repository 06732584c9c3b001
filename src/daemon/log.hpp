#pragma once
// The daemon's log line: "[{ms since the epoch}] {text}\n" on standard error.

#include <string_view>

namespace zn::daemon {

void log(std::string_view text);

}  // namespace zn::daemon
