/*
 * Pins the text shown for machines, sessions and teams, from small pieces (paint, link_text,
 * status_row) up to whole pages (print_status, print_team). The builders machine() and session()
 * fill in plain defaults, and each test sets only the fields its case is about. Pages are compared
 * as complete strings, so spacing, column widths and blank lines count as much as the words. Time
 * is passed in as kNow, which keeps ages such as "3h" stable.
 */
#include "render/terminal.hpp"

#include <gtest/gtest.h>

namespace zn::render {
namespace {

// In milliseconds, like the `since` and `last_seen` values derived from it.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Leaves `link`, `rtt_ms`, `last_seen` and `verified` alone, so a machine from here that is
// offline and not this one reads "not seen yet".
ipc::MachineInfo machine(std::string person, std::string name, bool is_me, bool online) {
  ipc::MachineInfo m;
  m.person = std::move(person);
  m.machine = std::move(name);
  m.endpoint = std::string(64, 'a');
  m.is_me = is_me;
  m.online = online;
  return m;
}

ipc::SessionInfo session(std::string person, std::string mach, std::string name, ipc::DeliveryTier tier) {
  ipc::SessionInfo s;
  s.person = std::move(person);
  s.machine = std::move(mach);
  s.name = std::move(name);
  // Built from the fields of `s`, because the parameters have been moved from by now.
  s.address = s.person + "/" + s.name;
  s.agent = "claude-code";
  s.cwd = "~/work/app";
  s.status = "live";
  s.tier = tier;
  return s;
}

// An empty style still gives an escape pair; what stops the wrapping is blank text or colours
// being off.
TEST(Paint, WrapsOnlyNonBlankTextWhenEnabled) {
  EXPECT_EQ(paint(true, "1", "x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(paint(true, "", "x"), "\x1b[mx\x1b[0m");
  EXPECT_EQ(paint(true, "2", "   "), "   ");
  EXPECT_EQ(paint(false, "1", "x"), "x");
}

TEST(ColorEnabled, NoColorEvenEmptyTurnsColoursOff) {
  ::setenv("NO_COLOR", "", 1);
  EXPECT_FALSE(color_enabled());
  ::unsetenv("NO_COLOR");
}

TEST(LinkText, Table) {
  struct Case {
    ipc::MachineInfo m;
    std::string want;
  };
  auto direct = machine("ann", "mac", false, true);
  direct.link = "direct";
  direct.rtt_ms = 14;
  auto bare = machine("ann", "mac", false, true);
  auto offline = machine("ann", "mac", false, false);
  // 3 * 3600 * 1000 is 10,800,000 ms, shown as "offline 3h".
  offline.last_seen = kNow - 3 * 3600 * 1000;
  // Offline and with a link set, yet the expected text is "this machine": `is_me` wins over both.
  auto me = machine("ann", "mac", true, false);
  me.link = "relay";
  // Copied from `offline` with its `last_seen`, so the row shows that `reaching` takes precedence
  // over the age.
  auto reaching = offline;
  reaching.reaching = true;
  Case cases[] = {{direct, "direct 14ms"},
                  {bare, "connected"},
                  {offline, "offline 3h"},
                  {reaching, "still being reached"},
                  {machine("ann", "mac", false, false), "not seen yet"},
                  {me, "this machine"}};
  for (const auto& c : cases) EXPECT_EQ(link_text(c.m, kNow), c.want);
}

TEST(StatusRow, StatusAndPlace) {
  auto s = session("ann", "mac", "app", ipc::DeliveryTier::Push);
  // 90 seconds are shown as 1m: the age is cut down to whole minutes, not rounded. The status
  // "live" reads "up" next to an age, while "busy" keeps its own word.
  s.since = kNow - 90'000;
  EXPECT_EQ(status_row(s, kNow).status, "up 1m");
  s.status = "busy";
  EXPECT_EQ(status_row(s, kNow).status, "busy 1m");
  // Without a start time the age is left out and the status stands alone.
  s.since.reset();
  EXPECT_EQ(status_row(s, kNow).status, "busy");

  // 32 characters with the slash, which is still shown whole. The next path has 42 and is cut to
  // its last two parts behind an ellipsis.
  s.cwd = std::string("/") + std::string(31, 'a');
  EXPECT_EQ(status_row(s, kNow).place, s.cwd);
  s.cwd = "/Users/ana/projects/client-work/api-server";
  EXPECT_EQ(status_row(s, kNow).place, "…/client-work/api-server");
  // A repository replaces the folder altogether, with the branch added after "@" when there is
  // one.
  s.repo = "api";
  s.branch = "main";
  EXPECT_EQ(status_row(s, kNow).place, "api@main");
  s.branch.reset();
  EXPECT_EQ(status_row(s, kNow).place, "api");
}

// One directory that covers many forms at once: an online machine with three sessions of different
// tiers, and an offline one with no session. The team is left unset, which gives the "no team yet"
// headline. Changing a value here changes the expected pages of several tests.
ipc::Directory sample() {
  ipc::Directory d;
  d.person = "ann";
  d.machine = "mac";
  d.machines = {machine("ann", "mac", true, true), machine("bob", "pc", false, false)};
  auto a = session("ann", "mac", "app", ipc::DeliveryTier::Push);
  a.unread = 2;
  a.is_me = true;
  a.doing = "fixing tests";
  auto b = session("ann", "mac", "api-server", ipc::DeliveryTier::Turn);
  b.agent = "codex";
  b.status = "idle";
  auto c = session("ann", "mac", "claude-4242", ipc::DeliveryTier::None);
  d.sessions = {a, b, c};
  return d;
}

TEST(PrintStatus, TerminalFormWithoutColours) {
  // Columns are as wide as their longest cell plus three spaces: "claude-4242" has 11 characters,
  // so the agent column starts 14 after the name. The "doing" line is indented to that same
  // column.
  const std::string want =
      "no team yet (this machine only) · you are ann on mac\n"
      "\n"
      "● ann · mac · this machine\n"
      "  app           claude-code   live   ~/work/app   push · 2 unread · ← you\n"
      "                ↳ fixing tests\n"
      "  api-server    codex         idle   ~/work/app   turn\n"
      "  claude-4242   claude-code   live   ~/work/app   not on zephanor-network\n"
      "\n"
      "○ bob · pc · not seen yet  no sessions\n"
      "\n"
      "push: sees it right away · turn: at its next step · pull: when it checks\n";
  // The second argument of print_status picks the agent form and the third turns colours on.
  EXPECT_EQ(print_status(sample(), false, false, kNow), want);
}

TEST(PrintStatus, AgentFormCountsSessionsThatCantBeMessaged) {
  auto d = sample();
  d.team = "core";
  d.invite_line = "Join the zephanor-network: x";
  // Here columns are two spaces apart, and the session that can't be messaged is only counted. It
  // doesn't widen the name column either: "api-server" sets it at 10 plus 2.
  const std::string want =
      "team core · you are ann on mac\n"
      "ann · mac · this machine\n"
      "  app         claude-code  live  ~/work/app  push · 2 unread · ← you\n"
      "              doing: fixing tests\n"
      "  api-server  codex        idle  ~/work/app  turn\n"
      "  + 1 session without zephanor-network (can't be messaged)\n"
      "no sessions: bob · pc (not seen yet)\n"
      "Invite people with this line: Join the zephanor-network: x\n"
      "push = sees messages right away, even when idle · turn = at its next step · pull = when it checks\n";
  EXPECT_EQ(print_status(d, true, false, kNow), want);
  // Counts bytes, not characters: each middle dot takes two in UTF-8, so the 98 characters come to
  // 100.
  EXPECT_EQ(std::string_view("push = sees messages right away, even when idle · turn = at its next step · pull = when it checks\n").size(), 100u);
}

TEST(PrintStatus, SessionsOfUnknownMachinesGetTheirOwnHeadings) {
  ipc::Directory d;
  d.person = "ann";
  d.machine = "mac";
  // Neither session's machine is listed in `machines`. Both name the same one, and still each gets
  // a heading of its own, without the online or offline mark.
  d.sessions = {session("cy", "box", "one", ipc::DeliveryTier::Pull), session("cy", "box", "two", ipc::DeliveryTier::Pull)};
  const std::string want =
      "no team yet (this machine only) · you are ann on mac\n"
      "\ncy · box\n"
      "  one   claude-code   live   ~/work/app   pull\n"
      "\ncy · box\n"
      "  two   claude-code   live   ~/work/app   pull\n"
      "\npush: sees it right away · turn: at its next step · pull: when it checks\n";
  EXPECT_EQ(print_status(d, false, false, kNow), want);
}

TEST(PrintStatus, ColoursOnlyWhenAskedAndNeverOnBlankTexts) {
  auto d = sample();
  // An empty agent still gets padded to the column's width, which "claude-code" sets at 11. That
  // leaves a cell of eleven spaces, the very text searched for in the last check.
  d.sessions[1].agent = "";
  const std::string plain = print_status(d, false, false, kNow);
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  const std::string coloured = print_status(d, false, true, kNow);
  EXPECT_NE(coloured.find("\x1b[2mno team yet (this machine only)\x1b[0m"), std::string::npos);
  // Each mark or word is looked up together with its escape codes, so a changed colour fails as
  // well as a missing one.
  EXPECT_NE(coloured.find("\x1b[32m●\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[33m2 unread\x1b[0m"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[36mturn\x1b[0m"), std::string::npos);
  // The blank padded agent column is not wrapped.
  EXPECT_EQ(coloured.find("\x1b[2m           \x1b[0m"), std::string::npos);
}

TEST(PrintStatus, NoLegendWithoutSessions) {
  ipc::Directory d;
  d.person = "ann";
  d.machine = "mac";
  d.machines = {machine("ann", "mac", true, true)};
  // The legend explains the tiers of listed sessions, so with none listed it must be gone, here
  // and in the agent form below.
  EXPECT_EQ(print_status(d, false, false, kNow),
            "no team yet (this machine only) · you are ann on mac\n\n● ann · mac · this machine  no sessions\n");
  d.invite_line = "line";
  EXPECT_EQ(print_status(d, true, false, kNow),
            "no team yet (this machine only) · you are ann on mac\nno sessions: ann · mac (this machine)\n"
            "Invite people with this line: line\n");
}

TEST(PrintStatus, UnderAFilterAMachineWithoutShownSessionsHidNotLacksThem) {
  ipc::Directory d;
  d.team = "core";
  d.person = "ann";
  d.machine = "mac";
  // The filter hides this machine's sessions from the page, so the text may only say that none
  // match; it can't claim there are none. The machine that does have a session shown keeps its
  // usual title.
  d.filter = "bob";
  d.machines = {machine("ann", "mac", true, true), machine("bob", "pc", false, false)};
  d.sessions = {session("bob", "pc", "web", ipc::DeliveryTier::Pull)};
  EXPECT_EQ(print_status(d, false, false, kNow),
            "team core · you are ann on mac\n"
            "\n● ann · mac · this machine  no sessions matching 'bob'\n"
            "\n○ bob · pc · not seen yet\n"
            "  web   claude-code   live   ~/work/app   pull\n"
            "\npush: sees it right away · turn: at its next step · pull: when it checks\n");
  EXPECT_NE(print_status(d, true, false, kNow).find("no sessions matching 'bob': ann · mac (this machine)\n"),
            std::string::npos);
}

TEST(PrintStatus, AMachineRemovedFromItsTeamSaysSoUnderItsTitle) {
  ipc::Directory d;
  d.person = "bob";
  d.machine = "pc";
  // Stored in lower case and without a full stop; the page capitalises it and adds the stop. The
  // headline also changes from "no team yet" to "no team".
  d.removed = "this machine (pc) was removed from the team 'core' by ann on mac; to come back, ask for an invite";
  d.machines = {machine("bob", "pc", true, true)};
  EXPECT_EQ(print_status(d, false, false, kNow),
            "no team (this machine only) · you are bob on pc\n"
            "This machine (pc) was removed from the team 'core' by ann on mac; to come back, ask for an invite.\n"
            "\n● bob · pc · this machine  no sessions\n");
}

TEST(PrintTeam, ColumnsAndDefaultRelay) {
  ipc::TeamInfo t;
  t.name = "core";
  // No relay is set, so the default is named, and without machines the page is the title line
  // alone.
  EXPECT_EQ(print_team(t, kNow), "team core · relay: Sorvel's (the default)\n");
  auto bob = machine("bob", "pc", false, true);
  // The mark is part of the name cell: "bob (verified)" has 14 characters, so the machine column
  // starts 16 after the indent, for the unverified row too.
  bob.verified = true;
  bob.link = "relay";
  t.machines = {machine("ann", "macbook", true, true), bob};
  t.relay = "https://relay.example";
  EXPECT_EQ(print_team(t, kNow),
            "team core · relay: https://relay.example\n"
            "  ann             macbook  this machine\n"
            "  bob (verified)  pc       relay\n");
}

TEST(PrintTeam, ARelayThatTurnsThisMachineAwayHasALineUnderTheFirst) {
  ipc::TeamInfo t;
  t.name = "core";
  // Carries only the refusal and its reason; the sentence about trying again is added by
  // print_team.
  t.relay_refusal = "the relay https://relay.example/ turns this machine away: too many connections";
  t.machines = {machine("ann", "macbook", true, true)};
  EXPECT_EQ(print_team(t, kNow),
            "team core · relay: Sorvel's (the default)\n"
            "  ! the relay https://relay.example/ turns this machine away: too many connections; this machine tries "
            "again, waiting longer each time\n"
            "  ann  macbook  this machine\n");
}

}  // namespace
}  // namespace zn::render
