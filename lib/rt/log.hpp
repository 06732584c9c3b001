#pragma once
// The program's one log line form: "[{ms since the epoch}] {text}\n" on standard error, in one write so
// that lines of concurrent tasks never mix. util::log_line (the daemon's log) writes through it.

#include <string_view>

namespace zn::rt {

void log_line(std::string_view text);

}  // namespace zn::rt
