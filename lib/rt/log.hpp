#pragma once
// The program's one log line form: "[{ms since the epoch}] {text}\n" on standard error, in one write so
// that lines of concurrent tasks never mix. util::log_line (the daemon's log) writes through it.

#include <string_view>

namespace zn::rt {

void log_line(std::string_view text);

// Calls `hook` after each line is written, from the writing thread (the daemon sets its log aside
// there once it is full); null calls nothing.
void after_each_line(void (*hook)());

}  // namespace zn::rt
