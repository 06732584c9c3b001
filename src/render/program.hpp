#pragma once
// The text by which hints name the program: its quoted full path when it runs as the installed copy,
// else the plain command name.

#include <string>

namespace zn::render {

struct ProgramCommand {
  std::string text() const;
};

inline ProgramCommand program_command() { return {}; }

}  // namespace zn::render
