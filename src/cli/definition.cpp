/*
 * Describes the whole command line as constant tables and offers the lookups that search them.
 * Small builder functions each return a finished definition, the argument tables are put together
 * from these, and the command tables refer to the argument tables by name, so every table has to
 * stand above its first use. The top definition gathers the commands, and cli_command gives it to
 * the parser. Everything is computed at compile time, so no start-up order matters. An argument's
 * id names it to the program, while its long name is what the user types.
 */
#include "cli/definition.hpp"

#include "cli/command.hpp"

namespace zn::cli {

// Looks through the direct subcommands only, comparing the whole name: "stat" does not find
// `status`. Hidden commands are found like the others, since hiding sets a flag and removes
// nothing. Returns a pointer into the table, or null when there is no such name.
const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const auto& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

// The dashes are part of the stored name, so `wanted` must be "--json" and not "json". Positionals
// are passed over because they have no long name to type.
const ArgDef* CommandDef::find_long(std::string_view wanted) const {
  for (const auto& arg : args) {
    if (!arg.is_positional() && arg.long_name == wanted) return &arg;
  }
  return nullptr;
}

// Searches by id, positionals included. For `init`, "person" finds the option typed as `--as`,
// whereas find_long needs "--as" for the same entry.
const ArgDef* CommandDef::find_arg(std::string_view wanted) const {
  for (const auto& arg : args) {
    if (arg.id == wanted) return &arg;
  }
  return nullptr;
}

namespace {

// Small builders so the tables below read like the argument tables they come from.
constexpr ArgDef positional(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.value_name = value_name;
  a.help = help;
  return a;
}

// Like the other modifiers, this takes the definition by value and returns the changed copy, so
// calls can be nested, as in allowing(required(positional(...)), kFolderStates).
constexpr ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}

// A positional that takes every remaining word.
constexpr ArgDef words(std::string_view id, std::string_view value_name, std::string_view help = {}) {
  ArgDef a = positional(id, value_name, help);
  a.multiple = true;
  return a;
}

// Leaves the value name unset. That is the only thing option() adds, so an option needs a
// non-empty value name to differ from a flag.
constexpr ArgDef flag(std::string_view id, std::string_view long_name, std::string_view help = {}) {
  ArgDef a;
  a.id = id;
  a.long_name = long_name;
  a.help = help;
  return a;
}

constexpr ArgDef option(std::string_view id, std::string_view long_name, std::string_view value_name,
                        std::string_view help = {}) {
  ArgDef a = flag(id, long_name, help);
  a.value_name = value_name;
  return a;
}

// The default is kept as text, in the form a user would type it, even for a number.
constexpr ArgDef defaulting(ArgDef a, std::string_view default_value) {
  a.default_value = default_value;
  return a;
}

// Sets the type and the default together, so a number built here is never without a value. The
// default should be digits, such as "24".
constexpr ArgDef number(ArgDef a, std::string_view default_value) {
  a.type = ValueType::Number;
  return defaulting(a, default_value);
}

// Marks the value as a path, which the record keeps byte for byte, so a folder name that is not
// valid UTF-8 survives.
constexpr ArgDef path(ArgDef a) {
  a.type = ValueType::Path;
  return a;
}

// Sets the same field as words(), but on an option it means the option may be given again: `--file
// a --file b` gives two values.
constexpr ArgDef repeated(ArgDef a) {
  a.multiple = true;
  return a;
}

constexpr ArgDef allowing(ArgDef a, Table<std::string_view> values) {
  a.allowed = values;
  return a;
}

// Takes ids, not long names: the list for `--notify` holds "fyi", without dashes.
constexpr ArgDef conflicting(ArgDef a, Table<std::string_view> ids) {
  a.conflicts_with = ids;
  return a;
}

constexpr CommandDef command(std::string_view name, std::string_view about, Table<ArgDef> args = {}) {
  CommandDef c;
  c.name = name;
  c.about = about;
  c.args = args;
  return c;
}

// Only sets a flag. The command stays in its table, can still be run and still counts in the
// assertions at the end.
constexpr CommandDef hidden(CommandDef c) {
  c.hidden = true;
  return c;
}

// Also makes a subcommand compulsory, so `agent` alone is not a complete command. The top
// definition sets its subcommands directly instead, because the program may run with no command.
constexpr CommandDef with_subcommands(CommandDef c, Table<CommandDef> subcommands) {
  c.subcommands = subcommands;
  c.subcommand_required = true;
  return c;
}

// Shared by `init` and `join`, so that the two helps cannot drift apart; the proof text below is
// shared in the same way.
constexpr std::string_view kPersonHelp = "Your name in the team (default: $USER)";
constexpr std::string_view kProofHelp = "This machine's zephanor sign-in proof: your name is then the one it gives";
constexpr std::string_view kJsonHelp = "Print the result as JSON";

constexpr ArgDef kAgentArgs[] = {
    path(option("home", "--home", "HOME",
                "The agent's folder (the installed tray and console use the service's: install-agent.ps1 / "
                ".sh pass it)")),
};
constexpr ArgDef kAgentPairArgs[] = {
    required(positional("code", "CODE")),
    option("name", "--name", "NAME", "What the central screen calls this PC"),
};
// Keep the rows in the order of AgentCommand::Variant. Hidden is set row by row: hiding `agent`
// itself does not mark these.
constexpr CommandDef kAgentCommands[] = {
    command("pair", "Pair this PC with a central computer, using the one-time code shown there", kAgentPairArgs),
    command("run", "Stay connected and do what central orders (within this build's allowlist)"),
    command("status", "Show the pairing and whether orders are switched off here"),
    command("off", "Refuse every order here until `agent on`"),
    command("on", ""),
    command("forget", "Forget the pairing and the key"),
    command("tray",
            "The notification-area / menu-bar icon for the person at this PC: grey when idle, "
            "\"원격 점검 중\" while an order runs, and a menu item that switches orders off and on (the same "
            "as `agent off` / `agent on`)"),
    hidden(command("service",
                   "Windows: run as the service install-agent.ps1 registers (started by the service manager, "
                   "not by hand)")),
    hidden(command("init-allow", "Write a fresh allow.toml template if there is none (install scripts)")),
};

// Declared on `notify` alone; the `fyi` entry carries no matching list.
constexpr std::string_view kNotifyConflicts[] = {"fyi"};
constexpr std::string_view kFolderStates[] = {"off", "on"};

constexpr ArgDef kWhoArgs[] = {
    positional("filter", "FILTER", "Only sessions matching this text"),
    flag("all", "--all", "Include sessions that went offline in the last day, and offline machines"),
    flag("json", "--json"),
};
// `to` stands before `message`, which takes all remaining words: in `send bob hello there`, bob is
// the recipient and the message has two words.
constexpr ArgDef kSendArgs[] = {
    required(positional("to", "TO")),
    words("message", "MESSAGE", "The message; read from stdin when omitted or `-`"),
    option("reply_to", "--reply-to", "REPLY_TO"),
    flag("fyi", "--fyi", "Don't wake the recipient; it reads this at its next natural pause"),
    conflicting(flag("notify", "--notify", "Also pop it up on the person's screen (then `<to>` may be your own name)"),
                kNotifyConflicts),
    option("from", "--from", "FROM", "Send as this agent session here (e.g. one made with `listen --as <name>`)"),
    repeated(option("files", "--file", "PATH",
                    "A text file to send with it (repeat for more): at most 10, 256 KB each, 512 KB in all")),
};
constexpr ArgDef kStatusArgs[] = {words("doing", "DOING"), option("name", "--name", "NAME")};
constexpr ArgDef kInitArgs[] = {
    positional("team", "TEAM"),
    option("person", "--as", "PERSON", kPersonHelp),
    flag("no_setup", "--no-setup", "Don't configure agents or install the background service"),
    option("relay", "--relay", "RELAY", "Your own relay server, used by the team from its start (see `relay`)"),
    option("proof", "--proof", "PROOF", kProofHelp),
    flag("json", "--json", kJsonHelp),
};
// The default of 24 hours is repeated in CliCommand::Invite; change both together.
constexpr ArgDef kInviteArgs[] = {
    flag("me", "--me", "A one-time code for another machine of yours"),
    flag("code", "--code", "A one-time four-word code instead of the link"),
    number(option("hours", "--hours", "HOURS", "Hours until it expires"), "24"),
};
constexpr ArgDef kLinkArgs[] = {flag("new", "--new", "Replace it: the old link stops working"), flag("json", "--json")};
constexpr ArgDef kJoinArgs[] = {
    positional("invite", "INVITE"),
    option("person", "--as", "PERSON", kPersonHelp),
    flag("no_setup", "--no-setup"),
    option("proof", "--proof", "PROOF", kProofHelp),
    flag("json", "--json", kJsonHelp),
};
constexpr ArgDef kTeamArgs[] = {flag("json", "--json")};
constexpr ArgDef kProofArgs[] = {required(positional("jws", "JWS"))};
constexpr ArgDef kRemoveArgs[] = {required(positional("who", "WHO"))};
constexpr ArgDef kLeaveArgs[] = {flag("force", "--force", "Leave even if no teammate is online to hear it")};
constexpr ArgDef kRelayArgs[] = {required(positional("url", "URL"))};
// Both words are required, and the second must be one of kFolderStates, so `folder src` and
// `folder src maybe` do not fit this definition.
constexpr ArgDef kFolderArgs[] = {
    required(positional("path", "PATH")),
    allowing(required(positional("state", "STATE")), kFolderStates),
};
// Used by both `approve` and `reject`, so a change here reaches the two commands and both records.
// Neither the ids nor `--all` is required by the table.
constexpr ArgDef kSettleArgs[] = {words("ids", "IDS"), flag("all", "--all")};
constexpr ArgDef kSetupArgs[] = {
    flag("dry_run", "--dry-run", "Show what would change without changing anything"),
    flag("remove", "--remove", "Undo: remove zephanor-network from every agent and remove the service"),
    flag("no_service", "--no-service", "Don't install the background service"),
};
constexpr ArgDef kHookArgs[] = {
    required(positional("agent", "AGENT")), required(positional("event", "EVENT")),
    option("session", "--session", "SESSION"),  option("state", "--state", "STATE"),
    option("doing", "--doing", "DOING"),
};
constexpr ArgDef kDaemonArgs[] = {
    flag("service", "--service",
         "Wait for a running daemon to exit instead of quitting (for service managers, and Windows' logon entry)"),
};
// The option is typed `--as` but its id is "name", the member it stands for in CliCommand::Listen.
// Both defaults are repeated in that record and must stay equal to it.
constexpr ArgDef kListenArgs[] = {
    defaulting(option("name", "--as", "NAME", "The session's name; reachable as <you>/<name>"), "agent"),
    number(option("wait", "--wait", "WAIT", "Give up after this many seconds"), "600"),
};

// One row per alternative of CliCommand::Variant, in the same order, hidden commands included. To
// add a command, put the row and the alternative at the same place in both lists.
constexpr CommandDef kCommands[] = {
    command("who", "Show who is working on what, across the team", kWhoArgs),
    command("send",
            "Send a message to an agent session (`person/session`), all of a person's (`person/*`), "
            "`repo:<name>` or `*`. It comes from the agent session whose shell runs it, `--from <session>`, "
            "or from a plain terminal, `<you>/terminal` (read replies with `listen --as terminal`)",
            kSendArgs),
    command("status", "Set what the current agent session is doing (run from inside the agent's shell)", kStatusArgs),
    command("init", "Start a team, with you as its first member", kInitArgs),
    command("invite", "Show the team link to send friends (or, with --me / --code, a one-time code)", kInviteArgs),
    command("link", "Show the team link (anyone with it can join)", kLinkArgs),
    command("join", "Join a team with a team link (or an invite code)", kJoinArgs),
    command("team", "Show the team's people and machines, and how each is reached", kTeamArgs),
    command("proof", "Attach or refresh this machine's zephanor sign-in proof, which verifies your name to teammates",
            kProofArgs),
    command("endpoint", "Print this machine's endpoint id (what a sign-in proof names)"),
    command("remove", "Remove a person (all their machines) or one machine from the team", kRemoveArgs),
    command("leave", "Leave the team on this machine", kLeaveArgs),
    command("relay",
            "Make the whole team use a relay server of your own, so that its machines never contact the relay "
            "service of the company behind the peer-to-peer networking stack (`default` goes back to this "
            "program's own relays)",
            kRelayArgs),
    command("folder",
            "Keep the agent sessions in a folder (and the folders in it) off the network, or put them back on",
            kFolderArgs),
    command("held", "List messages waiting for your approval (when `inbound` is `hold`)"),
    command("approve", "Deliver held messages", kSettleArgs),
    command("reject", "Drop held messages", kSettleArgs),
    command("setup", "Wire zephanor-network into the agents on this machine and install the background service",
            kSetupArgs),
    command("doctor", "Check that everything is working"),
    command("upgrade", "Update to the latest release (with the Sorvel CLI, `sorvel update` does it)"),
    hidden(command("hook", "Called by agents' hooks", kHookArgs)),
    command("daemon", "Run the daemon in the foreground (normally started on demand or by the service)", kDaemonArgs),
    command("stop", "Restart the daemon"),
    command("listen",
            "Wait for the next message to a named session, print it, and exit (for agents without "
            "zephanor-network's tools, e.g. cloud agents: run it again after replying)",
            kListenArgs),
    command("mcp", "Run the MCP server on stdio (what agents launch)"),
    hidden(command("tray", "The menu bar icon (macOS; the background service starts it)")),
    with_subcommands(hidden(command("agent",
                                    "A dispatched agent on this PC (파견 에이전트): pair it with a central computer, "
                                    "run it, switch it off here",
                                    kAgentArgs)),
                     kAgentCommands),
    hidden(command("dispatch-central",
                   "The central side of dispatched agents, spoken to only over its own stdin/stdout (the "
                   "zephanor app runs it)")),
};

// The function is called on the spot, which lets the fields be assigned one by one while the
// result is still a compile-time constant. subcommand_required is not set, so a bare program name
// can parse to a Cli without a command.
constexpr CommandDef kTop = [] {
  CommandDef top = command(kProgramName, "zephanor-network: your agents, talking to your teammates' agents");
  top.after_help = "Run it on its own to get set up, then to see who's working on what.";
  top.version = kProgramVersion;
  top.subcommands = kCommands;
  return top;
}();

// Compares the numbers only. A row without its alternative stops the build, but two swapped rows
// still compile, so the order has to be checked by eye.
static_assert(std::size(kCommands) == std::variant_size_v<CliCommand::Variant>,
              "one definition for each command of the record, in the same order");
// The same check for the nine subcommands of `agent`, with the same limit.
static_assert(std::size(kAgentCommands) == std::variant_size_v<AgentCommand::Variant>,
              "one definition for each subcommand of `agent`, in the same order");

}  // namespace

// The only way to the tables from outside, since they sit in an unnamed namespace. The reference
// is to one constant object that lives as long as the program, so callers may keep its address, as
// the refusal path in parse_command_line does.
const CommandDef& cli_command() { return kTop; }

}  // namespace zn::cli
