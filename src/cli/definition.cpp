#include "cli/definition.hpp"

#include <utility>

#include "cli/command.hpp"

namespace zn::main {

const CommandDef* CommandDef::find_subcommand(std::string_view wanted) const {
  for (const auto& sub : subcommands) {
    if (sub.name == wanted) return &sub;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_long(std::string_view wanted) const {
  for (const auto& arg : args) {
    if (!arg.is_positional() && arg.long_name == wanted) return &arg;
  }
  return nullptr;
}

const ArgDef* CommandDef::find_arg(std::string_view wanted) const {
  for (const auto& arg : args) {
    if (arg.id == wanted) return &arg;
  }
  return nullptr;
}

namespace {

// Small builders so the tables below read like the argument tables they come from.
ArgDef positional(std::string id, std::string value_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

ArgDef required(ArgDef a) {
  a.required = true;
  return a;
}

// A positional that takes every remaining word.
ArgDef words(std::string id, std::string value_name, std::string help = {}) {
  ArgDef a = positional(std::move(id), std::move(value_name), std::move(help));
  a.multiple = true;
  return a;
}

ArgDef flag(std::string id, std::string long_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.help = std::move(help);
  return a;
}

ArgDef option(std::string id, std::string long_name, std::string value_name, std::string help = {}) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  return a;
}

ArgDef number(ArgDef a, std::string default_value) {
  a.type = ValueType::Number;
  a.default_value = std::move(default_value);
  return a;
}

CommandDef command(std::string name, std::string about, std::vector<ArgDef> args = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandDef hidden(CommandDef c) {
  c.hidden = true;
  return c;
}

const char* const kPersonHelp = "Your name in the team (default: $USER)";
const char* const kProofHelp = "This machine's zephanor sign-in proof: your name is then the one it gives";
const char* const kJsonHelp = "Print the result as JSON";

CommandDef agent_command() {
  CommandDef agent = hidden(command(
      "agent",
      "A dispatched agent on this PC (파견 에이전트): pair it with a central computer, run it, switch it off "
      "here",
      {option("home", "--home", "HOME",
              "The agent's folder (the installed tray and console use the service's: install-agent.ps1 / "
              ".sh pass it)")}));
  agent.args[0].type = ValueType::Path;
  agent.subcommand_required = true;
  agent.subcommands = {
      command("pair", "Pair this PC with a central computer, using the one-time code shown there",
              {required(positional("code", "CODE")),
               option("name", "--name", "NAME", "What the central screen calls this PC")}),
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
  return agent;
}

}  // namespace

CommandDef build_cli(CommandDef top) {
  ArgDef notify = flag("notify", "--notify", "Also pop it up on the person's screen (then `<to>` may be your own name)");
  notify.conflicts_with = {"fyi"};
  ArgDef file = option("files", "--file", "PATH",
                       "A text file to send with it (repeat for more): at most 10, 256 KB each, 512 KB in all");
  file.multiple = true;
  ArgDef state = required(positional("state", "STATE"));
  state.allowed = {"off", "on"};

  top.subcommands = {
      command("who", "Show who is working on what, across the team",
              {positional("filter", "FILTER", "Only sessions matching this text"),
               flag("all", "--all", "Include sessions that went offline in the last day, and offline machines"),
               flag("json", "--json")}),
      command("send",
              "Send a message to an agent session (`person/session`), all of a person's (`person/*`), "
              "`repo:<name>` or `*`. It comes from the agent session whose shell runs it, `--from <session>`, "
              "or from a plain terminal, `<you>/terminal` (read replies with `listen --as terminal`)",
              {required(positional("to", "TO")),
               words("message", "MESSAGE", "The message; read from stdin when omitted or `-`"),
               option("reply_to", "--reply-to", "REPLY_TO"),
               flag("fyi", "--fyi", "Don't wake the recipient; it reads this at its next natural pause"), notify,
               option("from", "--from", "FROM",
                      "Send as this agent session here (e.g. one made with `listen --as <name>`)"),
               file}),
      command("status", "Set what the current agent session is doing (run from inside the agent's shell)",
              {words("doing", "DOING"), option("name", "--name", "NAME")}),
      command("init", "Start a team, with you as its first member",
              {positional("team", "TEAM"), option("person", "--as", "PERSON", kPersonHelp),
               flag("no_setup", "--no-setup", "Don't configure agents or install the background service"),
               option("relay", "--relay", "RELAY",
                      "Your own relay server, used by the team from its start (see `relay`)"),
               option("proof", "--proof", "PROOF", kProofHelp), flag("json", "--json", kJsonHelp)}),
      command("invite", "Show the team link to send friends (or, with --me / --code, a one-time code)",
              {flag("me", "--me", "A one-time code for another machine of yours"),
               flag("code", "--code", "A one-time four-word code instead of the link"),
               number(option("hours", "--hours", "HOURS", "Hours until it expires"), "24")}),
      command("link", "Show the team link (anyone with it can join)",
              {flag("new", "--new", "Replace it: the old link stops working"), flag("json", "--json")}),
      command("join", "Join a team with a team link (or an invite code)",
              {positional("invite", "INVITE"), option("person", "--as", "PERSON", kPersonHelp),
               flag("no_setup", "--no-setup"), option("proof", "--proof", "PROOF", kProofHelp),
               flag("json", "--json", kJsonHelp)}),
      command("team", "Show the team's people and machines, and how each is reached", {flag("json", "--json")}),
      command("proof",
              "Attach or refresh this machine's zephanor sign-in proof, which verifies your name to teammates",
              {required(positional("jws", "JWS"))}),
      command("endpoint", "Print this machine's endpoint id (what a sign-in proof names)"),
      command("remove", "Remove a person (all their machines) or one machine from the team",
              {required(positional("who", "WHO"))}),
      command("leave", "Leave the team on this machine",
              {flag("force", "--force", "Leave even if no teammate is online to hear it")}),
      command("relay",
              "Make the whole team use a relay server of your own, so that its machines never contact the relay "
              "service of the company behind the peer-to-peer networking stack (`default` goes back to this "
              "program's own relays)",
              {required(positional("url", "URL"))}),
      command("folder",
              "Keep the agent sessions in a folder (and the folders in it) off the network, or put them back on",
              {required(positional("path", "PATH")), state}),
      command("held", "List messages waiting for your approval (when `inbound` is `hold`)"),
      command("approve", "Deliver held messages", {words("ids", "IDS"), flag("all", "--all")}),
      command("reject", "Drop held messages", {words("ids", "IDS"), flag("all", "--all")}),
      command("setup", "Wire zephanor-network into the agents on this machine and install the background service",
              {flag("dry_run", "--dry-run", "Show what would change without changing anything"),
               flag("remove", "--remove", "Undo: remove zephanor-network from every agent and remove the service"),
               flag("no_service", "--no-service", "Don't install the background service")}),
      command("doctor", "Check that everything is working"),
      command("upgrade", "Update to the latest release (with the Sorvel CLI, `sorvel update` does it)"),
      hidden(command("hook", "Called by agents' hooks",
                     {required(positional("agent", "AGENT")), required(positional("event", "EVENT")),
                      option("session", "--session", "SESSION"), option("state", "--state", "STATE"),
                      option("doing", "--doing", "DOING")})),
      command("daemon", "Run the daemon in the foreground (normally started on demand or by the service)",
              {flag("service", "--service",
                    "Wait for a running daemon to exit instead of quitting (for service managers, and Windows' "
                    "logon entry)")}),
      command("stop", "Restart the daemon"),
      command("listen",
              "Wait for the next message to a named session, print it, and exit (for agents without "
              "zephanor-network's tools, e.g. cloud agents: run it again after replying)",
              {[] {
                 ArgDef as = option("name", "--as", "NAME", "The session's name; reachable as <you>/<name>");
                 as.default_value = "agent";
                 return as;
               }(),
               number(option("wait", "--wait", "WAIT", "Give up after this many seconds"), "600")}),
      command("mcp", "Run the MCP server on stdio (what agents launch)"),
      hidden(command("tray", "The menu bar icon (macOS; the background service starts it)")),
      agent_command(),
      hidden(command("dispatch-central",
                     "The central side of dispatched agents, spoken to only over its own stdin/stdout (the "
                     "zephanor app runs it)")),
  };
  return top;
}

CommandDef cli_command() {
  CommandDef top;
  top.name = std::string(kProgramName);
  top.about = "zephanor-network: your agents, talking to your teammates' agents";
  top.after_help = "Run it on its own to get set up, then to see who's working on what.";
  top.version = std::string(kProgramVersion);
  return build_cli(std::move(top));
}

}  // namespace zn::main
