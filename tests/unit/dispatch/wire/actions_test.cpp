/*
 * Checks how an action name and its JSON arguments become a typed `Action` or an `ActionError`.
 * Most cases go through `outcome`, which turns either result into one text, so that a table can
 * hold successes and refusals side by side. The refusal texts are compared in full, so a change of
 * wording in the checked code fails here. A separate test compares the typed values, which
 * `outcome` does not show.
 */
#include "dispatch/wire/actions.hpp"

#include <gtest/gtest.h>

namespace zn::dispatch::wire {
namespace {

using Json = nlohmann::ordered_json;

// The check's outcome as one text: the action's name, or the error's display.
std::string outcome(std::string_view name, const std::string& args_text) {
  // Parses with the library first, so `args_text` has to be valid JSON; a broken text throws here
  // and never reaches the check.
  auto r = check_args(name, Json::parse(args_text));
  if (auto* e = std::get_if<ActionError>(&r)) return e->display();
  return std::string(action_name(std::get<Action>(r)));
}

TEST(CheckArgs, TableOfCases) {
  struct Case {
    const char* name;
    const char* args;
    const char* want;
  };
  // The cases also fix the order of the checks: arguments that are no object are reported even for
  // an unknown name, then comes the name, then the exact set of keys, then the values. Numbers
  // must be written as integers, so `20.0` and `1e2` are refused although both are whole and
  // within 1 to 200.
  const Case cases[] = {
      {"system.summary", "{}", "system.summary"},
      {"system.summary", R"({"x":1})", "bad_args: system.summary takes no arguments"},
      {"system.summary", "null", "bad_args: arguments must be an object"},
      {"printers.list", "[]", "bad_args: arguments must be an object"},
      {"nope", "{}", "unknown_action"},
      {"nope", "\"x\"", "bad_args: arguments must be an object"},
      {"System.Summary", "{}", "unknown_action"},
      {"network.check", R"({"host":"gateway"})", "network.check"},
      {"network.check", R"({"host":"gw","port":1})", "bad_args: network.check takes { host }"},
      {"network.check", R"({"host":"-gw"})", "bad_args: host: a name from allow.toml [hosts]"},
      {"network.check", R"({"host":5})", "bad_args: host: a name from allow.toml [hosts]"},
      {"services.status", R"({"name":"com.apple.cupsd"})", "services.status"},
      {"services.status", R"({"Name":"x"})", "bad_args: services.status takes { name }"},
      {"services.status", R"({"name":"a b"})", "bad_args: name: a name from allow.toml [services]"},
      {"processes.top", "{}", "processes.top"},
      {"updates.pending", "{}", "updates.pending"},
      {"events.recent", R"({"log":"Application","count":50})", "events.recent"},
      {"events.recent", R"({"count":1,"log":"System"})", "events.recent"},
      {"events.recent", R"({"log":"system","count":5})", "bad_args: log: \"System\" or \"Application\""},
      {"events.recent", R"({"log":"System","count":51})", "bad_args: count: a whole number 1\u201350"},
      {"events.recent", R"({"log":"System","count":0})", "bad_args: count: a whole number 1\u201350"},
      {"events.recent", R"({"log":"System"})", "bad_args: events.recent takes { log, count }"},
      // The log is checked before the count.
      {"events.recent", R"({"log":1,"count":0})", "bad_args: log: \"System\" or \"Application\""},
      {"app.logs", R"({"app":"pos","lines":200})", "app.logs"},
      {"app.logs", R"({"app":"pos","lines":0})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"pos","lines":201})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"pos","lines":20.0})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"pos","lines":1e2})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"pos","lines":-3})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"pos","lines":"20"})", "bad_args: lines: a whole number 1\u2013200"},
      {"app.logs", R"({"app":"../pos","lines":2})", "bad_args: app: a name from allow.toml [apps]"},
      {"app.logs", R"({"app":"pos","lines":2,"x":0})", "bad_args: app.logs takes { app, lines }"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.name, c.args), c.want) << c.name << " " << c.args;
}

// Arguments are found by key and not by place: `lines` is sent before `app`, yet each value ends
// up in its own field.
TEST(CheckArgs, KeepsTheArgumentValues) {
  auto r = check_args("app.logs", Json::parse(R"({"lines":7,"app":"pos"})"));
  ASSERT_TRUE(std::holds_alternative<Action>(r));
  EXPECT_EQ(std::get<Action>(r), Action(AppLogs{"pos", 7}));
  auto e = check_args("events.recent", Json::parse(R"({"log":"Application","count":3})"));
  EXPECT_EQ(std::get<Action>(e), Action(EventsRecent{EventLog::Application, 3}));
}

// The limit is inclusive: 64 bytes pass, and the one added `a` makes 65. The second check only
// asks that the name is not accepted, leaving the error text to the table above.
TEST(CheckArgs, NamesOfSixtyFourBytesPassAndLongerFail) {
  std::string name(64, 'a');
  EXPECT_EQ(outcome("network.check", R"({"host":")" + name + "\"}"), "network.check");
  EXPECT_NE(outcome("network.check", R"({"host":")" + name + "a\"}"), "network.check");
}

// The order counts as well as the names, since the vectors are compared element by element; a new
// action changes this list.
TEST(ActionNames, AllEightInOrder) {
  std::vector<std::string> want = {"system.summary",  "network.check", "printers.list",   "services.status",
                                   "processes.top",   "events.recent", "updates.pending", "app.logs"};
  EXPECT_EQ(action_names(), want);
}

// These two errors display as their bare code, without the colon and detail that follow
// `bad_args`.
TEST(ActionError, Displays) {
  EXPECT_EQ(ActionError::not_allowed().display(), "not_allowed");
  EXPECT_EQ(ActionError::unsupported_here().display(), "unsupported_here");
}

}  // namespace
}  // namespace zn::dispatch::wire
