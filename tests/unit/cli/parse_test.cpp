// Command lines that parse into a record, and command lines that are refused.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace zn::cli {
namespace {

using C = CliCommand;
using A = AgentCommand;
using Words = std::vector<std::string>;

// Wraps one command's fields in the full record, so that a row of the table names only the command
// and its values.
Cli cli(C::Variant v) { return Cli{CliCommand{std::move(v)}}; }

// Brackets keep word borders visible in failure output: {"send", ""} shows as [send][], where
// joining with spaces would hide the empty word.
std::string joined(const Words& words) {
  std::string out;
  for (const auto& w : words) out += "[" + w + "]";
  return out;
}

// Sets the recipient and message and leaves the other fields at their defaults; tests then change
// the ones their line gives.
C::Send send(std::string to, Words message = {}) {
  C::Send s;
  s.to = std::move(to);
  s.message = std::move(message);
  return s;
}

// A command line and the complete record it must produce.
struct Accepted {
  Words args;
  Cli want;
};

TEST(CliParse, AcceptedLinesGiveTheirRecords) {
  C::Send notify = send("bob", {"hi"});
  notify.notify = true;
  C::Send fyi = send("bob", {"hi"});
  fyi.fyi = true;
  C::Send files = send("bob", {"hi"});
  files.files = {"a.txt", "b.txt"};
  // An option between two message words does not end the message: both words are collected and the
  // flag is set.
  C::Send interleaved = send("bob", {"hi", "there"});
  interleaved.fyi = true;
  // After `--`, words that begin with a hyphen are plain message words, so --fyi lands in the text
  // and the fyi flag stays off.
  C::Send after_dashes = send("bob", {"hi", "-x", "--fyi"});
  // A value that begins with a hyphen has to be attached with `=`, as in --reply-to=-x. A lone `-`
  // is the exception and is accepted as a separate word.
  C::Send hyphen_value = send("bob");
  hyphen_value.reply_to = "-x";
  hyphen_value.from = "-";
  C::Send everything = send("ann/main", {"héllo", "파견"});
  everything.reply_to = "01J";
  everything.from = "me/x";
  everything.files = {"only.txt"};

  // An empty line is accepted and gives a record with no command. Numbers are read as decimal:
  // "+7" is 7 and "007" is also 7, not octal, and the largest value accepted is
  // 18446744073709551615, the top of an unsigned 64-bit integer. Options left out must come back
  // with their defaults, such as 24 hours for `invite`.
  const std::vector<Accepted> cases = {
      {{}, Cli{}},
      {{"send", "bob"}, cli(send("bob"))},
      {{"send", "bob", "hello", "world"}, cli(send("bob", {"hello", "world"}))},
      {{"send", "bob", "-"}, cli(send("bob", {"-"}))},
      {{"send", ""}, cli(send(""))},
      {{"send", "--notify", "bob", "hi"}, cli(notify)},
      {{"send", "--fyi", "bob", "hi"}, cli(fyi)},
      {{"send", "bob", "hi", "--file", "a.txt", "--file", "b.txt"}, cli(files)},
      {{"send", "bob", "hi", "--file=a.txt", "--file", "b.txt"}, cli(files)},
      {{"send", "bob", "hi", "--fyi", "there"}, cli(interleaved)},
      {{"send", "bob", "hi", "--", "-x", "--fyi"}, cli(after_dashes)},
      {{"send", "--reply-to=-x", "bob", "--from", "-"}, cli(hyphen_value)},
      {{"send", "--reply-to", "01J", "--from", "me/x", "--file", "only.txt", "ann/main", "héllo", "파견"},
       cli(everything)},
      {{"who"}, cli(C::Who{})},
      {{"who", "alice", "--all", "--json"}, cli(C::Who{"alice", true, true})},
      {{"status", "fixing", "the", "build", "--name", "n1"}, cli(C::Status{{"fixing", "the", "build"}, "n1"})},
      {{"init", "acme", "--as", "ann", "--no-setup", "--relay", "https://r.example", "--proof", "j.w.s", "--json"},
       cli(C::Init{"acme", "ann", true, "https://r.example", "j.w.s", true})},
      {{"init"}, cli(C::Init{})},
      {{"invite"}, cli(C::Invite{false, false, 24})},
      {{"invite", "--hours", "0"}, cli(C::Invite{false, false, 0})},
      {{"invite", "--hours", "+7", "--me", "--code"}, cli(C::Invite{true, true, 7})},
      {{"invite", "--hours", "007"}, cli(C::Invite{false, false, 7})},
      {{"invite", "--hours=18446744073709551615"}, cli(C::Invite{false, false, 18446744073709551615ULL})},
      {{"link", "--new", "--json"}, cli(C::Link{true, true})},
      {{"join", "tl1-abc", "--as", "bob", "--proof", "p", "--json", "--no-setup"},
       cli(C::Join{"tl1-abc", "bob", true, "p", true})},
      {{"team", "--json"}, cli(C::Team{true})},
      {{"proof", "a.b.c"}, cli(C::Proof{"a.b.c"})},
      {{"endpoint"}, cli(C::Endpoint{})},
      {{"remove", "bob@laptop"}, cli(C::Remove{"bob@laptop"})},
      {{"leave", "--force"}, cli(C::Leave{true})},
      {{"relay", "default"}, cli(C::Relay{"default"})},
      {{"folder", "~/work", "off"}, cli(C::Folder{"~/work", "off"})},
      {{"folder", "~/work", "on"}, cli(C::Folder{"~/work", "on"})},
      {{"held"}, cli(C::Held{})},
      {{"approve"}, cli(C::Approve{})},
      {{"approve", "a", "b", "--all"}, cli(C::Approve{{"a", "b"}, true})},
      {{"reject", "--all"}, cli(C::Reject{{}, true})},
      {{"setup", "--dry-run", "--remove", "--no-service"}, cli(C::Setup{true, true, true})},
      {{"doctor"}, cli(C::Doctor{})},
      {{"upgrade"}, cli(C::Upgrade{})},
      {{"hook", "claude-code", "stop", "--session", "abc"}, cli(C::Hook{"claude-code", "stop", "abc", {}, {}})},
      {{"hook", "codex", "prompt", "--state", "busy", "--doing", "tests"},
       cli(C::Hook{"codex", "prompt", {}, "busy", "tests"})},
      {{"daemon", "--service"}, cli(C::Daemon{true})},
      {{"stop"}, cli(C::Stop{})},
      {{"listen"}, cli(C::Listen{"agent", 600})},
      {{"listen", "--as", "terminal", "--wait", "30"}, cli(C::Listen{"terminal", 30})},
      {{"mcp"}, cli(C::Mcp{})},
      {{"tray"}, cli(C::Tray{})},
      {{"dispatch-central"}, cli(C::DispatchCentral{})},
      {{"agent", "--home", "/tmp/a", "status"}, cli(C::Agent{"/tmp/a", {A::Status{}}})},
      {{"agent", "--home=/tmp/b", "pair", "WXYZ", "--name", "front desk"},
       cli(C::Agent{"/tmp/b", {A::Pair{"WXYZ", "front desk"}}})},
      {{"agent", "run"}, cli(C::Agent{{}, {A::Run{}}})},
      {{"agent", "init-allow"}, cli(C::Agent{{}, {A::InitAllow{}}})},
      // The folder is the one value that need not be UTF-8.
      {{"agent", "--home", "/tmp/\xff\xfe", "on"}, cli(C::Agent{"/tmp/\xff\xfe", {A::On{}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome got = parse_command_line(c.args);
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "");
    // Stops here when there is no record, because the next line reads it.
    ASSERT_TRUE(got.cli.has_value());
    // Compares whole records, so a field that was set without being asked for fails as well as one
    // that was missed.
    EXPECT_TRUE(*got.cli == c.want);
  }
}

// Each command of the definition lands in the variant of the same position, so the mode switch
// never runs one command for another.
TEST(CliParse, EveryCommandSelectsItsOwnVariant) {
  const CommandDef top = cli_command();
  // Equal sizes are needed first: the loop uses one index for both the definition and the variant,
  // so adding a command means adding to both at the same position.
  ASSERT_EQ(top.subcommands.size(), std::variant_size_v<C::Variant>);
  for (std::size_t i = 0; i < top.subcommands.size(); ++i) {
    const CommandDef& sub = top.subcommands[i];
    Words args = {std::string(sub.name)};
    for (const auto& a : sub.args) {
      // Fills in each required argument so that the line parses: "x" where any text will do,
      // otherwise the first allowed value. For `folder` this gives [folder][x][off].
      if (a.required) args.emplace_back(a.allowed.empty() ? "x" : a.allowed.front());
    }
    // `agent` alone ends in its help page without a record, so it needs a subcommand to get
    // through.
    if (sub.name == "agent") args.push_back("run");
    SCOPED_TRACE(joined(args));
    ParseOutcome got = parse_command_line(args);
    // The parser's error text is added to the failure, which shows at once when a newly required
    // argument was not filled in.
    ASSERT_TRUE(got.cli && got.cli->command) << got.err;
    // index() is the position of the alternative held, so swapping two entries in either list
    // fails here even when both commands have the same fields.
    EXPECT_EQ(got.cli->command->value.index(), i);
  }

  const CommandDef* agent = top.find_subcommand("agent");
  ASSERT_NE(agent, nullptr);
  // The same rule of matching positions holds one level down, for the commands of `agent`.
  ASSERT_EQ(agent->subcommands.size(), std::variant_size_v<A::Variant>);
  for (std::size_t i = 0; i < agent->subcommands.size(); ++i) {
    Words args = {"agent", std::string(agent->subcommands[i].name)};
    // `pair` requires a code; the other commands parse with no arguments.
    if (args[1] == "pair") args.push_back("CODE");
    SCOPED_TRACE(joined(args));
    ParseOutcome got = parse_command_line(args);
    ASSERT_TRUE(got.cli && got.cli->command) << got.err;
    // Gives null when another alternative is held, which the next check reports instead of an
    // exception from std::get.
    const auto* a = std::get_if<C::Agent>(&got.cli->command->value);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->command.value.index(), i);
  }
}

// The parts of a refusal that differ from case to case; the test puts the fixed text around them.
struct Refused {
  Words args;
  std::string message;
  std::string usage;  // of the command concerned
  std::string words;  // that command's words, for the --help hint
};

TEST(CliParse, RefusedLinesEndWithStatusTwoAndSayWhy) {
  const std::string kTop = "zephanor-network [OPTIONS] [COMMAND]";
  const std::string kSend = "zephanor-network send [OPTIONS] TO [MESSAGE]...";
  const std::string kInvite = "zephanor-network invite [OPTIONS]";
  const std::string kFolder = "zephanor-network folder [OPTIONS] PATH STATE";
  // Shared by all the bad numbers, whether the value has a wrong form, such as 1.5 or 0x10, or is
  // one past the maximum, such as 18446744073709551616.
  const std::string kNumber = "expected a whole number from 0 to 18446744073709551615";
  // The usage is that of the command where parsing stopped: `agent status --home` is refused by
  // `status`, and `help nope` by `help`. Of two options that exclude each other, the later one is
  // named first. The hint about `--` comes for single-hyphen words where the command takes
  // arguments, so `send -V` has it and a top-level `-x` does not. Among the bad bytes, \xc3 is a
  // lead byte with nothing after it, and \xed\xa0\x80 encodes a surrogate, which UTF-8 forbids.
  const std::vector<Refused> cases = {
      {{"foo"}, "unrecognized subcommand 'foo'", kTop, "zephanor-network"},
      {{"Who"}, "unrecognized subcommand 'Who'", kTop, "zephanor-network"},
      {{"-x"}, "unexpected argument '-x' found", kTop, "zephanor-network"},
      {{"--", "who"}, "unexpected argument 'who' found", kTop, "zephanor-network"},
      {{"send"}, "the following required argument was not provided: TO", kSend, "zephanor-network send"},
      {{"send", "bob", "--bogus"}, "unexpected argument '--bogus' found", kSend, "zephanor-network send"},
      {{"send", "bob", "hi", "-5"},
       "unexpected argument '-5' found; to use it as a value, put '--' before it",
       kSend,
       "zephanor-network send"},
      {{"send", "--fyi", "--notify", "bob", "hi"},
       "the argument '--notify' cannot be used with '--fyi'",
       kSend,
       "zephanor-network send"},
      {{"send", "--notify", "bob", "--fyi", "hi"},
       "the argument '--fyi' cannot be used with '--notify'",
       kSend,
       "zephanor-network send"},
      {{"send", "bob", "hi", "--from", "x", "--from", "y"},
       "the argument '--from FROM' cannot be used more than once",
       kSend,
       "zephanor-network send"},
      {{"send", "bob", "--fyi", "--fyi"}, "the argument '--fyi' cannot be used more than once", kSend,
       "zephanor-network send"},
      {{"send", "bob", "--fyi=yes"}, "unexpected value 'yes' for '--fyi' found; it takes no value", kSend,
       "zephanor-network send"},
      {{"send", "bob", "--from"}, "a value is required for '--from FROM' but none was supplied", kSend,
       "zephanor-network send"},
      {{"send", "bob", "--from", "--fyi"},
       "a value is required for '--from FROM' but none was supplied; to give '--fyi' as its value, write "
       "'--from=--fyi'",
       kSend,
       "zephanor-network send"},
      {{"send", "-V"}, "unexpected argument '-V' found; to use it as a value, put '--' before it", kSend,
       "zephanor-network send"},
      {{"send", "--version"}, "unexpected argument '--version' found", kSend, "zephanor-network send"},
      {{"send", "bob", "--help=x"}, "unexpected value 'x' for '--help' found; it takes no value", kSend,
       "zephanor-network send"},
      {{"send", "b\xff"}, "invalid value for 'TO': it is not valid UTF-8", kSend, "zephanor-network send"},
      {{"send", "bob", "--from", "\xc3"}, "invalid value for '--from FROM': it is not valid UTF-8", kSend,
       "zephanor-network send"},
      {{"send", "bob", "ok", "\xed\xa0\x80"}, "invalid value for 'MESSAGE...': it is not valid UTF-8", kSend,
       "zephanor-network send"},
      {{"invite", "--hours", "-1"},
       "a value is required for '--hours HOURS' but none was supplied; to give '-1' as its value, write "
       "'--hours=-1'",
       kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours=-1"}, "invalid value '-1' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", "1.5"}, "invalid value '1.5' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", "0x10"}, "invalid value '0x10' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", ""}, "invalid value '' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", "+"}, "invalid value '+' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", " 5"}, "invalid value ' 5' for '--hours HOURS': " + kNumber, kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--hours HOURS': " + kNumber,
       kInvite,
       "zephanor-network invite"},
      {{"invite", "--hours", "1", "--hours", "2"}, "the argument '--hours HOURS' cannot be used more than once",
       kInvite, "zephanor-network invite"},
      {{"listen", "--as", "a", "--as", "b"}, "the argument '--as NAME' cannot be used more than once",
       "zephanor-network listen [OPTIONS]", "zephanor-network listen"},
      {{"folder", "~/work", "OFF"}, "invalid value 'OFF' for 'STATE': possible values are off, on", kFolder,
       "zephanor-network folder"},
      {{"folder", "~/work"}, "the following required argument was not provided: STATE", kFolder,
       "zephanor-network folder"},
      {{"folder"}, "the following required arguments were not provided: PATH, STATE", kFolder,
       "zephanor-network folder"},
      {{"proof", "a", "b"}, "unexpected argument 'b' found", "zephanor-network proof [OPTIONS] JWS",
       "zephanor-network proof"},
      {{"endpoint", "now"}, "unexpected argument 'now' found", "zephanor-network endpoint [OPTIONS]",
       "zephanor-network endpoint"},
      {{"agent", "--home", "/tmp/a"}, "a subcommand is required but one was not provided",
       "zephanor-network agent [OPTIONS] COMMAND", "zephanor-network agent"},
      {{"agent", "status", "--home", "/tmp/a"}, "unexpected argument '--home' found",
       "zephanor-network agent status [OPTIONS]", "zephanor-network agent status"},
      {{"agent", "pair"}, "the following required argument was not provided: CODE",
       "zephanor-network agent pair [OPTIONS] CODE", "zephanor-network agent pair"},
      {{"agent", "nope"}, "unrecognized subcommand 'nope'", "zephanor-network agent [OPTIONS] COMMAND",
       "zephanor-network agent"},
      {{"help", "nope"}, "unrecognized subcommand 'nope'", "zephanor-network help [OPTIONS] [COMMAND]...",
       "zephanor-network help"},
      {{"help", "send", "more"}, "unrecognized subcommand 'more'", "zephanor-network help [OPTIONS] [COMMAND]...",
       "zephanor-network help"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ParseOutcome got = parse_command_line(c.args);
    EXPECT_FALSE(got.cli.has_value());
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.out, "");
    // For `foo` this builds "error: unrecognized subcommand 'foo'", an empty line, the usage,
    // another empty line and the hint to run 'zephanor-network --help'. Comparing all of it also
    // rules out extra lines.
    EXPECT_EQ(got.err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, run '" +
                           c.words + " --help'.\n");
  }
}

TEST(CliParse, RefusalTextInFull) {
  ParseOutcome got = parse_command_line({"send", "--fyi", "--notify", "bob", "hi"});
  // Written out as one literal, so the fixed layout is checked without the assembly that the table
  // test does.
  EXPECT_EQ(got.err,
            "error: the argument '--notify' cannot be used with '--fyi'\n"
            "\n"
            "Usage: zephanor-network send [OPTIONS] TO [MESSAGE]...\n"
            "\n"
            "For more information, run 'zephanor-network send --help'.\n");
}

TEST(CliParse, BadBytesAreShownRepairedInMessages) {
  ParseOutcome got = parse_command_line({"sen\xff"});
  EXPECT_EQ(got.status, 2);
  // The byte \xff cannot occur in UTF-8 and is shown as \xef\xbf\xbd, the encoding of the
  // replacement character U+FFFD, which keeps the message itself valid text. A bad command name is
  // reported as unrecognized, not as invalid UTF-8.
  EXPECT_NE(got.err.find("unrecognized subcommand 'sen\xef\xbf\xbd'"), std::string::npos) << got.err;
}

TEST(CliParse, FirstOfHelpAndErrorWins) {
  // Words are handled from left to right and the first one that ends the parse decides: here -h is
  // met before --bogus, so the unknown option is not reported.
  ParseOutcome help = parse_command_line({"send", "-h", "--bogus"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: zephanor-network send"), std::string::npos);
  ParseOutcome refused = parse_command_line({"send", "--bogus", "-h"});
  EXPECT_EQ(refused.status, 2);
  // With the order turned round the error comes first, and the later -h must not add a help page
  // to stdout.
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace zn::cli
