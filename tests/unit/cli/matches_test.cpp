// The conversion of matches into the record refuses what does not fit, with fixed texts.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/matches.hpp"
#include "rt/error.hpp"

namespace zn::cli {
namespace {

using Shape = MatchedArg::Shape;

// Places one command's matches below the root, the form cli_from_matches() takes. The subcommand
// list holds one entry here, and an empty list means that no command was given.
ArgMatches top_with(ArgMatches sub) {
  ArgMatches top;
  top.name = "zephanor-network";
  top.subcommand.push_back(std::move(sub));
  return top;
}

// Builds matches by hand, without the parser. The map type has to repeat std::less<> to be the
// same type as the member it is moved into.
ArgMatches command(std::string name, std::map<std::string, MatchedArg, std::less<>> args = {}) {
  return ArgMatches{std::move(name), std::move(args), {}};
}

// The matches are those of the command alone, since the loop adds the root; `what` serves only to
// name the case in a failure.
struct Misfit {
  std::string what;
  ArgMatches matches;
  std::string message;
};

TEST(CliFromMatches, RefusesWhatDoesNotFitTheRecord) {
  // The home folder is filled in so that the missing subcommand is the one thing wrong.
  ArgMatches agent_alone = command("agent", {{"home", {Shape::One, ValueType::Path, {"/tmp/a"}}}});
  ArgMatches agent_unknown = command("agent");
  agent_unknown.subcommand.push_back(command("teleport"));

  // Most of these cannot come from a command line, because the parser refuses them or fills in a
  // default first: a bare `invite` gets 24 hours there, while here the absent value is an error.
  // Messages name the key of the match, `to`, where the parser prints TO. A value marked Number is
  // still text at this point, so "-3" fails only when it is converted.
  const std::vector<Misfit> cases = {
      {"send without to", command("send"), "the following required argument was not provided: to"},
      {"folder without state",
       command("folder", {{"path", {Shape::One, ValueType::Text, {"~/w"}}}}),
       "the following required argument was not provided: state"},
      {"invite without its default", command("invite"), "the following required argument was not provided: hours"},
      {"agent without subcommand", agent_alone, "a subcommand is required but one was not provided"},
      {"unknown command", command("teleport"), "the subcommand 'teleport' wasn't recognized"},
      {"unknown agent command", agent_unknown, "the subcommand 'teleport' wasn't recognized"},
      {"list where one text is read",
       command("proof", {{"jws", {Shape::Many, ValueType::Text, {"a", "b"}}}}),
       "Mismatch between definition and access of `jws`. the argument holds a list of values, the field wants "
       "one value"},
      {"text where a number is read",
       command("invite", {{"hours", {Shape::One, ValueType::Text, {"24"}}}}),
       "Mismatch between definition and access of `hours`. the argument holds text, the field wants a number"},
      {"number that does not parse",
       command("listen", {{"name", {Shape::One, ValueType::Text, {"agent"}}},
                          {"wait", {Shape::One, ValueType::Number, {"-3"}}}}),
       "Mismatch between definition and access of `wait`. '-3' is not a decimal number from 0 to "
       "18446744073709551615"},
      {"value where a flag is read",
       command("leave", {{"force", {Shape::One, ValueType::Text, {"yes"}}}}),
       "Mismatch between definition and access of `force`. the argument holds one value, the field wants a flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      cli_from_matches(top_with(c.matches));
      // Reached only if nothing was thrown; without it a misfit that was accepted would pass
      // unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      // The whole message is compared. An exception of another type is not caught here and fails
      // the test through the framework.
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(CliFromMatches, NoSubcommandIsNoCommand) {
  ArgMatches top;
  top.name = "zephanor-network";
  // This is the counterpart of the parser's result for an empty command line: a valid record with
  // no command in it, not an error.
  EXPECT_FALSE(cli_from_matches(top).command.has_value());
}

}  // namespace
}  // namespace zn::cli
