#pragma once
// The command line as start-up uses it: parse the process's words into `Cli`, or print help, the
// version or a refusal and end the process.

#include <optional>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/definition.hpp"
#include "cli/matches.hpp"

namespace zn::cli {

// What parsing a command line comes to, without printing anything: either `cli`, or the texts to
// write and the exit status (0 for help and version, 2 for a refused command line).
struct ParseOutcome {
  std::optional<Cli> cli;
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// `args` are the words after the program's name.
ParseOutcome parse_command_line(const std::vector<std::string>& args);

// parse_command_line on the process's arguments. Returns the `Cli`; for help, version or a refused
// command line it writes the texts, flushes and ends the process with their status, touching no
// state. Call it before any other thread exists.
Cli parse_args(int argc, char** argv);

}  // namespace zn::cli
