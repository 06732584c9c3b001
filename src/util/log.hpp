#pragma once
// The program's one log line form: "[{ms since the epoch}] {text}\n" on standard error. The daemon, the
// store and the dispatch central all log through it.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace zn::util {

// Writes one line; once rotate_log_when_full named the log, a line that takes it to its limit sets it
// aside at once (rotate_log).
void log_line(std::string_view text);

// When standard error is the file at `path` itself (not through a link) and has reached `limit`
// bytes: that file becomes `path` + ".1", replacing an older one, and standard error (standard output
// too where it is the same file) goes on in a fresh file at `path`. Returns whether it did; a step
// that fails leaves the output where it was.
bool rotate_log(const std::filesystem::path& path, std::uint64_t limit);

// Rotates `path` at `limit` now when it is full, and from now on as soon as a line (of log_line or
// rt::log_line) takes it there.
void rotate_log_when_full(const std::filesystem::path& path, std::uint64_t limit);

}  // namespace zn::util
