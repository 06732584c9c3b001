#pragma once
// Matches command-line words against the definition. It knows the house rules: long options only
// (plus -h and -V), one value per option occurrence ("--x v" or "--x=v"), every option at most once
// unless it repeats, a word beginning with "-" is an option (a lone "-" is a value), "--" ends the
// options, a list positional takes every remaining word, and `help` is a subcommand wherever there
// are subcommands.

#include <string>
#include <vector>

#include "cli/definition.hpp"
#include "cli/matches.hpp"

namespace zn::cli {

// A chain of commands from the top-level one down: whose help to show, or whose usage goes with an error.
using CommandPath = std::vector<const CommandDef*>;

struct MatchOutcome {
  enum class Kind {
    Matched,  // `matches` holds the result
    Help,     // show the help of `path` (on standard error, status 2, when `help_as_error`)
    Version,  // show the version of path.front()
    Refused,  // `message` says why; `path` is the command concerned
  };
  Kind kind = Kind::Matched;
  ArgMatches matches;
  CommandPath path;
  std::string message;
  bool help_as_error = false;
};

// `args` are the words after the program's name. The outcome's paths point into `top` (and to
// help_command()), so `top` must outlive it.
MatchOutcome match_args(const CommandDef& top, const std::vector<std::string>& args);

// The `help` subcommand the matcher adds beside every set of subcommands.
const CommandDef& help_command();

}  // namespace zn::cli
