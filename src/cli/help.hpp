#pragma once
// The texts the command line prints by itself: help pages, usage lines, the version line and the
// message for a refused command line.

#include <string>
#include <string_view>

#include "cli/parser.hpp"

namespace zn::cli {

// "zephanor-network send [OPTIONS] TO [MESSAGE]..."
std::string usage_line(const CommandPath& path);

// The help page of the last command of `path`, ending with a line end.
std::string help_text(const CommandPath& path);

// "zephanor-network 0.12.11" and a line end.
std::string version_text(const CommandDef& top);

// The error, the usage line of the command concerned and a hint to ask for its help.
std::string refusal_text(const CommandPath& path, std::string_view message);

}  // namespace zn::cli
