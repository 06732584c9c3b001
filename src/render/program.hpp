#pragma once
// The text by which hints name the program, as it can be typed: its quoted full path when it runs as
// the installed copy, or when the name a shell would find on PATH is not this program (a build run by
// its path, as `make run` does); else the plain command name.

#include <filesystem>
#include <string>
#include <string_view>

namespace zn::render {

inline constexpr std::string_view kProgramName = "zephanor-network";

struct ProgramCommand {
  // Worked out once per process.
  std::string text() const;
};

inline ProgramCommand program_command() { return {}; }

// The text for the program file `exe` (canonical), given whether it is the installed copy and the PATH
// a shell searches. A program of another file name (this code inside a test program, the old-name
// copy) is named by the plain name.
std::string program_command_text(const std::filesystem::path& exe, bool installed_copy, std::string_view search_path);

}  // namespace zn::render
