#pragma once
// Cleaning free text for display, for agents and for other programs' command lines.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace zn::util {

// One line of at most `max_chars` characters: control characters become spaces, runs of white space
// one space, both ends trimmed; cut without an ellipsis.
std::string one_line(std::string_view text, std::size_t max_chars);

// Breaks every opening or closing look-alike of the program's own envelope tags (and the companion
// application's) so that a model cannot be fooled by markup inside free text.
std::string neutralize_tags(std::string_view text);

// `text` without control characters, except that tab and newline stay (carriage return goes).
std::string strip_control(std::string_view text);

// The path with the home folder shown as "~" ("~", "~/code/app"); unchanged when outside it.
std::string tilde_path(const std::filesystem::path& path);

// The program path quoted for a POSIX shell when it needs it, a space, then `args` unchanged:
// the command lines agent hosts run through their shell.
std::string shell_quote(const std::filesystem::path& program, std::string_view args);

}  // namespace zn::util
