#pragma once
// What the matcher found on a command line, and its conversion into the `Cli` record.

#include <map>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/definition.hpp"

namespace zn::cli {

// The values of one argument, with the shape and type its definition gave it so that a reader that
// expects something else is caught rather than guessing.
struct MatchedArg {
  enum class Shape { Flag, One, Many };
  Shape shape = Shape::One;
  ValueType type = ValueType::Text;
  // One entry per occurrence for a flag ("true"), the values in the order typed otherwise; a default
  // stands in when the argument was not typed.
  std::vector<std::string> values;
};

struct ArgMatches {
  std::string name;                        // the command at this level
  std::map<std::string, MatchedArg, std::less<>> args;  // by argument id; absent when neither typed nor defaulted
  std::vector<ArgMatches> subcommand;      // the chosen subcommand, at most one
};

// Turns the matcher's result for the top-level command into `Cli`. Throws zn::Error, with the texts
// below, for a result that does not fit the record:
//   "the following required argument was not provided: {id}"
//   "a subcommand is required but one was not provided" (agent)
//   "the subcommand '{name}' wasn't recognized"
//   "Mismatch between definition and access of `{id}`. {cause}"
Cli cli_from_matches(const ArgMatches& matches);

}  // namespace zn::cli
