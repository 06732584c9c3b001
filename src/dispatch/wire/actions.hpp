#pragma once
// The eight inspection actions an order may name, and the check of an order's arguments that both
// the central (before it stores an order) and the agent (before it runs one) apply. The check reads
// nothing but its arguments: a target is only a name here, looked up in the agent's allow list later.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zn::dispatch::wire {

enum class EventLog : uint8_t { System, Application };

struct SystemSummary {
  bool operator==(const SystemSummary&) const = default;
};
struct NetworkCheck {
  std::string host;
  bool operator==(const NetworkCheck&) const = default;
};
struct PrintersList {
  bool operator==(const PrintersList&) const = default;
};
struct ServicesStatus {
  std::string name;
  bool operator==(const ServicesStatus&) const = default;
};
struct ProcessesTop {
  bool operator==(const ProcessesTop&) const = default;
};
struct EventsRecent {
  EventLog log = EventLog::System;
  uint32_t count = 0;
  bool operator==(const EventsRecent&) const = default;
};
struct UpdatesPending {
  bool operator==(const UpdatesPending&) const = default;
};
struct AppLogs {
  std::string app;
  uint32_t lines = 0;
  bool operator==(const AppLogs&) const = default;
};

// A checked order; the alternatives come in the order of the action names below.
using Action = std::variant<SystemSummary, NetworkCheck, PrintersList, ServicesStatus, ProcessesTop, EventsRecent,
                            UpdatesPending, AppLogs>;

// Why an order is not run. The texts travel to the desktop application and into reports.
struct ActionError {
  enum class Kind : uint8_t { UnknownAction, BadArgs, NotAllowed, UnsupportedHere };
  Kind kind = Kind::UnknownAction;
  std::string args_text;  // BadArgs only: one of the fixed rule texts, never an input value

  static ActionError unknown_action() { return {Kind::UnknownAction, {}}; }
  static ActionError bad_args(std::string text) { return {Kind::BadArgs, std::move(text)}; }
  static ActionError not_allowed() { return {Kind::NotAllowed, {}}; }
  static ActionError unsupported_here() { return {Kind::UnsupportedHere, {}}; }

  // "unknown_action", "bad_args: {}", "not_allowed", "unsupported_here".
  std::string display() const;
  bool operator==(const ActionError&) const = default;
};

// The canonical name of each action, in the order of Action's alternatives.
inline constexpr std::string_view kActionNames[] = {"system.summary",  "network.check", "printers.list",
                                                    "services.status", "processes.top", "events.recent",
                                                    "updates.pending", "app.logs"};

std::string_view action_name(const Action& action);

// True for a name of the allow list: 1 to 64 bytes of ASCII letters, digits, ".", "_" and "-",
// beginning with a letter or a digit.
bool is_allow_name(std::string_view name);

// The action `name` with `args` checked, or why not: only UnknownAction or BadArgs come from here.
std::variant<Action, ActionError> check_args(std::string_view name, const nlohmann::ordered_json& args);

// The action names this build runs, in the order of Action's alternatives.
std::vector<std::string> action_names();

}  // namespace zn::dispatch::wire
