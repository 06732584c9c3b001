/*
 * Holds a parsed command line as plain values that can be compared. A Cli carries at most one
 * CliCommand, whose variant tells by its type which command was chosen; for `agent` that
 * alternative carries an AgentCommand, which makes the same kind of choice again. The alternatives
 * follow the order of the command tables in definition.cpp, so a command added here needs its row
 * there too. The compiler checks that the numbers agree, but not the order.
 */
#pragma once
// The parsed command line: what start-up hands to the mode switch. Plain records, one per command;
// nothing here knows how the words were matched.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zn::cli {

inline constexpr std::string_view kProgramName = "zephanor-network";
// The version the program reports (--version, the MCP server information, doctor, self-update).
inline constexpr std::string_view kProgramVersion = "0.12.11";

// The subcommands of `agent`.
struct AgentCommand {
  // The code is a required word in the definition table, so it is a plain string; the name may be
  // left out, and the optional keeps that apart from an empty name.
  struct Pair {
    std::string code;
    std::optional<std::string> name;
    bool operator==(const Pair&) const = default;
  };
  struct Run {
    // Even an empty record needs its own comparison: comparing two variants requires every
    // alternative to be comparable, and without it the defaulted operator== of AgentCommand would
    // be deleted.
    bool operator==(const Run&) const = default;
  };
  struct Status {
    bool operator==(const Status&) const = default;
  };
  struct Off {
    bool operator==(const Off&) const = default;
  };
  struct On {
    bool operator==(const On&) const = default;
  };
  struct Forget {
    bool operator==(const Forget&) const = default;
  };
  struct Tray {
    bool operator==(const Tray&) const = default;
  };
  struct Service {
    bool operator==(const Service&) const = default;
  };
  struct InitAllow {
    bool operator==(const InitAllow&) const = default;
  };

  using Variant = std::variant<Pair, Run, Status, Off, On, Forget, Tray, Service, InitAllow>;
  // A default-constructed variant holds its first alternative, here a Pair with an empty code.
  // Assign the chosen command before reading it.
  Variant value;

  bool operator==(const AgentCommand&) const = default;
};

// The 28 commands, in the order help lists them.
struct CliCommand {
  // First in the variant, so a default-constructed CliCommand is a Who with no filter.
  struct Who {
    std::optional<std::string> filter;
    bool all = false;
    bool json = false;
    bool operator==(const Who&) const = default;
  };
  struct Send {
    std::string to;
    // One element per word, not joined. Empty means that no message was given on the command line,
    // for which the help promises reading from stdin.
    std::vector<std::string> message;
    std::optional<std::string> reply_to;
    bool fyi = false;
    // The definition table declares this in conflict with `fyi`; the record itself can hold both
    // as true.
    bool notify = false;
    std::optional<std::string> from;
    std::vector<std::string> files;
    bool operator==(const Send&) const = default;
  };
  struct Status {
    std::vector<std::string> doing;
    std::optional<std::string> name;
    bool operator==(const Status&) const = default;
  };
  struct Init {
    std::optional<std::string> team;
    // The word given with `--as`: the option's id in the table is "person", like this member.
    std::optional<std::string> person;
    bool no_setup = false;
    std::optional<std::string> relay;
    std::optional<std::string> proof;
    bool json = false;
    bool operator==(const Init&) const = default;
  };
  struct Invite {
    bool me = false;
    bool code = false;
    // The same value as the table's default text "24"; change both together.
    std::uint64_t hours = 24;
    bool operator==(const Invite&) const = default;
  };
  struct Link {
    // The underscore is there because `new` is a C++ keyword; the table's id is plain "new".
    bool new_ = false;  // `--new`
    bool json = false;
    bool operator==(const Link&) const = default;
  };
  struct Join {
    std::optional<std::string> invite;
    std::optional<std::string> person;
    bool no_setup = false;
    std::optional<std::string> proof;
    bool json = false;
    bool operator==(const Join&) const = default;
  };
  struct Team {
    bool json = false;
    bool operator==(const Team&) const = default;
  };
  struct Proof {
    std::string jws;
    bool operator==(const Proof&) const = default;
  };
  struct Endpoint {
    bool operator==(const Endpoint&) const = default;
  };
  struct Remove {
    std::string who;
    bool operator==(const Remove&) const = default;
  };
  struct Leave {
    bool force = false;
    bool operator==(const Leave&) const = default;
  };
  struct Relay {
    std::string url;
    bool operator==(const Relay&) const = default;
  };
  struct Folder {
    std::string path;
    // The two values are enforced by the table's allowed list, not by this type, so code that
    // builds a Folder by hand must keep to them.
    std::string state;  // "off" or "on"
    bool operator==(const Folder&) const = default;
  };
  struct Held {
    bool operator==(const Held&) const = default;
  };
  // Has the same members as Reject, since both commands share one argument table.
  struct Approve {
    std::vector<std::string> ids;
    bool all = false;
    bool operator==(const Approve&) const = default;
  };
  struct Reject {
    std::vector<std::string> ids;
    bool all = false;
    bool operator==(const Reject&) const = default;
  };
  struct Setup {
    bool dry_run = false;
    bool remove = false;
    bool no_service = false;
    bool operator==(const Setup&) const = default;
  };
  struct Doctor {
    bool operator==(const Doctor&) const = default;
  };
  struct Upgrade {
    bool operator==(const Upgrade&) const = default;
  };
  struct Hook {
    std::string agent;
    std::string event;
    std::optional<std::string> session;
    std::optional<std::string> state;
    std::optional<std::string> doing;
    bool operator==(const Hook&) const = default;
  };
  struct Daemon {
    bool service = false;
    bool operator==(const Daemon&) const = default;
  };
  struct Stop {
    bool operator==(const Stop&) const = default;
  };
  struct Listen {
    // This default and the one for `wait` (600 seconds, ten minutes) are repeated as text in the
    // table; keep each pair equal.
    std::string name = "agent";
    std::uint64_t wait = 600;
    bool operator==(const Listen&) const = default;
  };
  struct Mcp {
    bool operator==(const Mcp&) const = default;
  };
  struct Tray {
    bool operator==(const Tray&) const = default;
  };
  struct Agent {
    // Not necessarily UTF-8: the folder is taken byte for byte.
    std::optional<std::filesystem::path> home;
    // The second level of choice: `agent off` becomes an Agent whose command holds an Off.
    AgentCommand command;
    bool operator==(const Agent&) const = default;
  };
  struct DispatchCentral {
    bool operator==(const DispatchCentral&) const = default;
  };

  using Variant = std::variant<Who, Send, Status, Init, Invite, Link, Join, Team, Proof, Endpoint, Remove,
                               Leave, Relay, Folder, Held, Approve, Reject, Setup, Doctor, Upgrade, Hook,
                               Daemon, Stop, Listen, Mcp, Tray, Agent, DispatchCentral>;
  Variant value;

  bool operator==(const CliCommand&) const = default;
};

// The whole parse result; `command` is absent when the program runs with no command.
struct Cli {
  // Absence is a valid result, not an error: the top definition does not require a subcommand.
  std::optional<CliCommand> command;
  bool operator==(const Cli&) const = default;
};

}  // namespace zn::cli
