#pragma once
// The program's one log line form: "[{ms since the epoch}] {text}\n" on standard error. The daemon, the
// store and the dispatch central all log through it.

#include <string_view>

namespace zn::util {

void log_line(std::string_view text);

}  // namespace zn::util
