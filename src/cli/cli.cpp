/*
 * Turns the process's words into a Cli, or into texts and an exit status. parse_command_line
 * matches the words against the definition table and sorts the outcome without printing;
 * parse_args writes the texts and ends the process unless there is a record to return.
 */
#include "cli/cli.hpp"

#include <unistd.h>

#include <cstdio>

#include "cli/help.hpp"
#include "cli/parser.hpp"
#include "rt/error.hpp"

namespace zn::cli {

ParseOutcome parse_command_line(const std::vector<std::string>& args) {
  const CommandDef& top = cli_command();
  MatchOutcome m = match_args(top, args);
  ParseOutcome out;
  switch (m.kind) {
    case MatchOutcome::Kind::Matched:
      try {
        out.cli = cli_from_matches(m.matches);
      } catch (const Error& e) {
        // A result the record cannot hold is reported against the whole definition.
        out.status = 2;
        out.err = refusal_text({&top}, e.message());
      }
      break;
    case MatchOutcome::Kind::Help:
      // The same help text goes to standard error with status 2 when the matcher marks it as an
      // error, otherwise to standard output with status 0.
      if (m.help_as_error) {
        out.status = 2;
        out.err = help_text(m.path);
      } else {
        out.out = help_text(m.path);
      }
      break;
    case MatchOutcome::Kind::Version:
      out.out = version_text(*m.path.front());
      break;
    case MatchOutcome::Kind::Refused:
      out.status = 2;
      out.err = refusal_text(m.path, m.message);
      break;
  }
  return out;
}

namespace {

void write_all(std::FILE* f, const std::string& text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
  // ::_exit does not flush stdio buffers, so without this flush the text could be lost.
  std::fflush(f);
}

}  // namespace

Cli parse_args(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome out = parse_command_line(args);
  if (out.cli) return std::move(*out.cli);
  write_all(stdout, out.out);
  write_all(stderr, out.err);
  // Nothing has started yet that needs tearing down; skip static destructors.
  ::_exit(out.status);
}

}  // namespace zn::cli
