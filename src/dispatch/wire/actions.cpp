/*
 * Turns an action name and its JSON arguments into a typed Action, or into an ActionError telling
 * what was wrong. check_args switches on the name's place in kActionNames and leaves single values
 * to the small helpers; action_name goes the other way. Both lean on one order, so the names, the
 * case numbers and the alternatives of Action must line up.
 */
#include "dispatch/wire/actions.hpp"

#include <algorithm>
#include <optional>

namespace zn::dispatch::wire {

namespace {

using Json = nlohmann::ordered_json;

bool is_ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The object has exactly the keys `keys` (order free).
bool has_exactly(const Json& args, std::initializer_list<std::string_view> keys) {
  // With equal sizes and each wanted key present, no room is left for an extra one.
  if (args.size() != keys.size()) return false;
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return args.contains(std::string(k)); });
}

// Checks only the form of the name; whether allow.toml lists it is not looked up here.
std::optional<std::string> name_arg(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (!is_allow_name(s)) return std::nullopt;
  return s;
}

// A JSON number written as a whole number from 1 to `max` (no fraction, no exponent, no sign).
std::optional<uint32_t> whole_arg(const Json& v, uint32_t max) {
  // Parsed text such as 7 arrives unsigned, while a Json made from a signed int takes the second
  // branch. 7.0 and 1e1 are floats and give none, as do 0 and -3. The range is tested at 64 bits,
  // so 4294967297 cannot wrap to 1.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n >= 1 && n <= max) return static_cast<uint32_t>(n);
  } else if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n >= 1 && n <= static_cast<int64_t>(max)) return static_cast<uint32_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::string ActionError::display() const {
  switch (kind) {
    case Kind::UnknownAction: return "unknown_action";
    case Kind::BadArgs: return "bad_args: " + args_text;
    case Kind::NotAllowed: return "not_allowed";
    case Kind::UnsupportedHere: return "unsupported_here";
  }
  return "unknown_action";
}

std::string_view action_name(const Action& action) { return kActionNames[action.index()]; }

bool is_allow_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  // A letter or digit must come first, so "web-1.local" passes while "..", ".a" and "-x" do not.
  if (!is_ascii_alnum(static_cast<unsigned char>(name.front()))) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

std::variant<Action, ActionError> check_args(std::string_view name, const Json& args) {
  using E = ActionError;
  if (!args.is_object()) return E::bad_args("arguments must be an object");
  auto at = std::find(std::begin(kActionNames), std::end(kActionNames), name);
  if (at == std::end(kActionNames)) return E::unknown_action();
  auto index = static_cast<size_t>(at - std::begin(kActionNames));
  auto no_args = [&](Action a) -> std::variant<Action, ActionError> {
    if (!args.empty()) return E::bad_args(std::string(name) + " takes no arguments");
    return a;
  };
  switch (index) {
    case 0: return no_args(SystemSummary{});
    case 1: {
      // The keys are checked before args["host"] is read, because operator[] on a const Json must
      // not be given a missing key.
      if (!has_exactly(args, {"host"})) return E::bad_args("network.check takes { host }");
      auto host = name_arg(args["host"]);
      if (!host) return E::bad_args("host: a name from allow.toml [hosts]");
      return NetworkCheck{*host};
    }
    case 2: return no_args(PrintersList{});
    case 3: {
      if (!has_exactly(args, {"name"})) return E::bad_args("services.status takes { name }");
      auto n = name_arg(args["name"]);
      if (!n) return E::bad_args("name: a name from allow.toml [services]");
      return ServicesStatus{*n};
    }
    case 4: return no_args(ProcessesTop{});
    case 5: {
      if (!has_exactly(args, {"log", "count"})) return E::bad_args("events.recent takes { log, count }");
      const auto& log = args["log"];
      EventLog which;
      // A value that is not a string compares unequal to both names and ends in the error as well.
      if (log == "System")
        which = EventLog::System;
      else if (log == "Application")
        which = EventLog::Application;
      else
        return E::bad_args(R"(log: "System" or "Application")");
      auto count = whole_arg(args["count"], 50);
      if (!count) return E::bad_args("count: a whole number 1\u201350");
      return EventsRecent{which, *count};
    }
    case 6: return no_args(UpdatesPending{});
    // Takes app.logs, and would also take any name added to kActionNames after it until that name
    // has its own case.
    default: {
      if (!has_exactly(args, {"app", "lines"})) return E::bad_args("app.logs takes { app, lines }");
      auto app = name_arg(args["app"]);
      if (!app) return E::bad_args("app: a name from allow.toml [apps]");
      auto lines = whole_arg(args["lines"], 200);
      if (!lines) return E::bad_args("lines: a whole number 1\u2013200");
      return AppLogs{*app, *lines};
    }
  }
}

std::vector<std::string> action_names() {
  std::vector<std::string> out;
  for (auto name : kActionNames) {
    // Every name this build knows passes check_args with some object; keep only those.
    auto r = check_args(name, nlohmann::ordered_json::object());
    // Bad arguments still prove a name known: network.check fails on the empty object with BadArgs
    // and is kept.
    bool known = !(std::holds_alternative<ActionError>(r) &&
                   std::get<ActionError>(r).kind == ActionError::Kind::UnknownAction);
    if (known) out.emplace_back(name);
  }
  return out;
}

}  // namespace zn::dispatch::wire
