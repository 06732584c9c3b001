// Help pages, the help subcommand, `agent` alone and the version line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace zn::cli {
namespace {

using Words = std::vector<std::string>;

// Parses a line that must end in help (status 0, nothing for stderr, no record) and returns the
// page meant for stdout. The checks are EXPECT because an ASSERT cannot be used in a function that
// returns a value; after a failed check the text still goes back, so the caller's comparison is
// reported too.
std::string help_of(const Words& args) {
  ParseOutcome got = parse_command_line(args);
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.err, "");
  EXPECT_FALSE(got.cli.has_value());
  return got.out;
}

// Wrapping turns some spaces of a description into a line end and an indent; undo that.
std::string unwrapped(const std::string& text) {
  // A run of blanks is only remembered here and written as one space when the next other character
  // arrives. So "  who       Show" becomes "who Show", and blanks at the end vanish because
  // nothing follows them.
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\n') {
      space = true;
      continue;
    }
    // The check for an empty result drops blanks at the start of the text.
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Compared character by character, so line breaks and columns count as well as words. Descriptions
// start at column 12: two spaces, the longest name `endpoint` with 8 letters, and two more spaces;
// wrapped lines are indented to the same column. A longer command name would shift the whole list.
const char* const kTopHelp = R"(zephanor-network: your agents, talking to your teammates' agents

Usage: zephanor-network [OPTIONS] [COMMAND]

Commands:
  who       Show who is working on what, across the team
  send      Send a message to an agent session (`person/session`), all of a
            person's (`person/*`), `repo:<name>` or `*`. It comes from the agent
            session whose shell runs it, `--from <session>`, or from a plain
            terminal, `<you>/terminal` (read replies with `listen --as
            terminal`)
  status    Set what the current agent session is doing (run from inside the
            agent's shell)
  init      Start a team, with you as its first member
  invite    Show the team link to send friends (or, with --me / --code, a
            one-time code)
  link      Show the team link (anyone with it can join)
  join      Join a team with a team link (or an invite code)
  team      Show the team's people and machines, and how each is reached
  proof     Attach or refresh this machine's zephanor sign-in proof, which
            verifies your name to teammates
  endpoint  Print this machine's endpoint id (what a sign-in proof names)
  remove    Remove a person (all their machines) or one machine from the team
  leave     Leave the team on this machine
  relay     Make the whole team use a relay server of your own, so that its
            machines never contact the relay service of the company behind the
            peer-to-peer networking stack (`default` goes back to this program's
            own relays)
  folder    Keep the agent sessions in a folder (and the folders in it) off the
            network, or put them back on
  held      List messages waiting for your approval (when `inbound` is `hold`)
  approve   Deliver held messages
  reject    Drop held messages
  setup     Wire zephanor-network into the agents on this machine and install
            the background service
  doctor    Check that everything is working
  upgrade   Update to the latest release (with the Sorvel CLI, `sorvel update`
            does it)
  daemon    Run the daemon in the foreground (normally started on demand or by
            the service)
  stop      Restart the daemon
  listen    Wait for the next message to a named session, print it, and exit
            (for agents without zephanor-network's tools, e.g. cloud agents: run
            it again after replying)
  mcp       Run the MCP server on stdio (what agents launch)
  help      Print this message or the help of the given subcommand(s)

Options:
  -h, --help     Print help
  -V, --version  Print version

Run it on its own to get set up, then to see who's working on what.
)";

// Here the longest names have 6 letters, so descriptions start at column 10. The row of `on` is
// its name alone, as it has no description. The first line has 73 characters but fills 79 columns,
// because the six Hangul syllables take two each; that is why `run,` moves to the next line,
// although by characters it would have ended at 78.
const char* const kAgentHelp =
    R"(A dispatched agent on this PC (파견 에이전트): pair it with a central computer,
run it, switch it off here

Usage: zephanor-network agent [OPTIONS] COMMAND

Commands:
  pair    Pair this PC with a central computer, using the one-time code shown
          there
  run     Stay connected and do what central orders (within this build's
          allowlist)
  status  Show the pairing and whether orders are switched off here
  off     Refuse every order here until `agent on`
  on
  forget  Forget the pairing and the key
  tray    The notification-area / menu-bar icon for the person at this PC: grey
          when idle, "원격 점검 중" while an order runs, and a menu item that
          switches orders off and on (the same as `agent off` / `agent on`)
  help    Print this message or the help of the given subcommand(s)

Options:
      --home HOME  The agent's folder (the installed tray and console use the
                   service's: install-agent.ps1 / .sh pass it)
  -h, --help       Print help
)";

// The option column is set by `--reply-to REPLY_TO`, though that row has no description: 6 spaces
// of indent, 17 for the flag with a space, 8 for the value name and 2 of gap put the texts at
// column 27. Adding a longer option moves every description in the list.
const char* const kSendHelp = R"(Send a message to an agent session (`person/session`), all of a person's
(`person/*`), `repo:<name>` or `*`. It comes from the agent session whose shell
runs it, `--from <session>`, or from a plain terminal, `<you>/terminal` (read
replies with `listen --as terminal`)

Usage: zephanor-network send [OPTIONS] TO [MESSAGE]...

Arguments:
  TO
  [MESSAGE]...  The message; read from stdin when omitted or `-`

Options:
      --reply-to REPLY_TO
      --fyi                Don't wake the recipient; it reads this at its next
                           natural pause
      --notify             Also pop it up on the person's screen (then `<to>`
                           may be your own name)
      --from FROM          Send as this agent session here (e.g. one made with
                           `listen --as <name>`)
      --file PATH          A text file to send with it (repeat for more): at
                           most 10, 256 KB each, 512 KB in all
  -h, --help               Print help
)";

// The possible values are printed in the order off, on, the same order the refusal of a wrong
// STATE uses.
const char* const kFolderHelp = R"(Keep the agent sessions in a folder (and the folders in it) off the network, or
put them back on

Usage: zephanor-network folder [OPTIONS] PATH STATE

Arguments:
  PATH
  STATE  [possible values: off, on]

Options:
  -h, --help  Print help
)";

// The default is wrapped as ordinary words of the description, so a line may break inside its
// brackets, as it does before `agent]`. The two defaults shown are the ones the parser fills in
// for a bare `listen`: agent and 600.
const char* const kListenHelp = R"(Wait for the next message to a named session, print it, and exit (for agents
without zephanor-network's tools, e.g. cloud agents: run it again after
replying)

Usage: zephanor-network listen [OPTIONS]

Options:
      --as NAME    The session's name; reachable as <you>/<name> [default:
                   agent]
      --wait WAIT  Give up after this many seconds [default: 600]
  -h, --help       Print help
)";

// The default of 24 shown here is also what a bare `invite` parses to, so a change to it touches
// both this page and the parse tests.
const char* const kInviteHelp = R"(Show the team link to send friends (or, with --me / --code, a one-time code)

Usage: zephanor-network invite [OPTIONS]

Options:
      --me           A one-time code for another machine of yours
      --code         A one-time four-word code instead of the link
      --hours HOURS  Hours until it expires [default: 24]
  -h, --help         Print help
)";

// With no description the page starts straight at the usage line, without an empty line before it.
const char* const kAgentOnHelp = R"(Usage: zephanor-network agent on [OPTIONS]

Options:
  -h, --help  Print help
)";

// One command line and the full page it must print; several lines may share a page.
struct Page {
  Words args;
  const char* text;
};

TEST(CliHelp, PagesInFull) {
  // The same page is reached by -h, --help and `help`, also below `agent`. In `send bob hi -h` the
  // flag still gives help after arguments that were already accepted.
  const std::vector<Page> pages = {
      {{"--help"}, kTopHelp},          {{"-h"}, kTopHelp},
      {{"help"}, kTopHelp},            {{"send", "--help"}, kSendHelp},
      {{"help", "send"}, kSendHelp},   {{"send", "bob", "hi", "-h"}, kSendHelp},
      {{"agent", "-h"}, kAgentHelp},   {{"help", "agent"}, kAgentHelp},
      {{"agent", "help"}, kAgentHelp}, {{"folder", "--help"}, kFolderHelp},
      {{"listen", "-h"}, kListenHelp}, {{"invite", "--help"}, kInviteHelp},
      {{"agent", "on", "-h"}, kAgentOnHelp}, {{"agent", "help", "on"}, kAgentOnHelp},
      {{"help", "agent", "on"}, kAgentOnHelp},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(testing::PrintToString(p.args));
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(help_of(p.args), p.text);
  }
}

TEST(CliHelp, HelpSubcommandShowsTheSamePageAsTheFlag) {
  // Compares two ways of asking with each other, which covers pages not written out above, among
  // them those of hidden commands such as `hook`. The row with `--home /x` shows that an option
  // given to the parent leaves the page of `pair` unchanged.
  const std::vector<std::pair<Words, Words>> same = {
      {{"help", "hook"}, {"hook", "--help"}},
      {{"help", "dispatch-central"}, {"dispatch-central", "-h"}},
      {{"help", "agent", "pair"}, {"agent", "pair", "--help"}},
      {{"agent", "help", "pair"}, {"agent", "--home", "/x", "pair", "-h"}},
      {{"help", "agent", "service"}, {"agent", "service", "-h"}},
      {{"help", "help"}, {"help", "-h"}},
  };
  for (const auto& [a, b] : same) {
    SCOPED_TRACE(testing::PrintToString(a));
    EXPECT_EQ(help_of(a), help_of(b));
  }
}

// Hidden commands stay out of their parent's list but answer for themselves; every listed
// description is printed word for word.
TEST(CliHelp, ListsVisibleCommandsWithTheirDescriptions) {
  const CommandDef top = cli_command();
  const std::string top_help = unwrapped(help_of({"--help"}));
  std::size_t listed = 0;
  for (const auto& sub : top.subcommands) {
    SCOPED_TRACE(sub.name);
    // The page pads names to a column and wraps descriptions, so both sides go through
    // unwrapped(): the two spaces here and the padding there both shrink to one, giving "who Show
    // who is working on what, across the team".
    const std::string row = unwrapped(std::string(sub.name) + "  " + std::string(sub.about));
    // Checks both directions at once: a visible command must be in the list and a hidden one must
    // not be.
    EXPECT_EQ(top_help.find(row) != std::string::npos, !sub.hidden);
    listed += sub.hidden ? 0 : 1;
    // Asked for by name, a hidden command must print its description too, so this check does not
    // look at the hidden flag.
    EXPECT_NE(unwrapped(help_of({std::string(sub.name), "--help"})).find(unwrapped(std::string(sub.about))),
              std::string::npos);
  }
  // The page has 25 rows but the count is 24, because the `help` row is not an entry of
  // top.subcommands. Adding or hiding a command means changing this number along with kTopHelp.
  EXPECT_EQ(listed, 24u);

  const CommandDef* agent = top.find_subcommand("agent");
  // Stops the test here, since the pointer is followed below.
  ASSERT_NE(agent, nullptr);
  const std::string agent_help = unwrapped(help_of({"agent", "--help"}));
  std::size_t agent_listed = 0;
  for (const auto& sub : agent->subcommands) {
    SCOPED_TRACE(sub.name);
    // A command without a description, such as `on`, gives a row of just its name, because
    // unwrapped() drops the blanks at the end.
    EXPECT_EQ(agent_help.find(unwrapped(std::string(sub.name) + "  " + std::string(sub.about))) != std::string::npos,
              !sub.hidden);
    agent_listed += sub.hidden ? 0 : 1;
  }
  // The seven are pair, run, status, off, on, forget and tray; `service` and `init-allow` parse
  // but are not listed.
  EXPECT_EQ(agent_listed, 7u);
}

TEST(CliHelp, AgentAloneShowsItsHelpAsAnError) {
  // The page is the one `agent --help` prints, but it goes to stderr with status 2, since no
  // command was chosen. With `--home` given and still no subcommand, the parser answers with a
  // short error instead.
  ParseOutcome got = parse_command_line({"agent"});
  EXPECT_FALSE(got.cli.has_value());
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, kAgentHelp);
}

TEST(CliHelp, VersionOnlyOnTheTopLevel) {
  // In the last line the version flag ends the parse before `who` is reached, so no record comes
  // out.
  for (const Words& args : {Words{"-V"}, Words{"--version"}, Words{"--version", "who"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ParseOutcome got = parse_command_line(args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "zephanor-network 0.12.11\n");
    EXPECT_EQ(got.err, "");
  }
  // Subcommands do not inherit the flag; there it is an unexpected argument like any other.
  for (const Words& args : {Words{"who", "-V"}, Words{"agent", "--version"}, Words{"agent", "run", "-V"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(parse_command_line(args).status, 2);
  }
}

}  // namespace
}  // namespace zn::cli
