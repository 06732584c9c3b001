// What `invite --code` and `invite --me` print, and the hours they ask for.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cmd/team.hpp"

namespace zn::cmd {
namespace {

// Code and ticket hold different texts, so a test can tell which of the two ended up at a given
// place in the output.
ipc::InviteInfo sample() {
  ipc::InviteInfo info;
  info.code = "acid-tiger-lake-zone";
  info.ticket = "tl1-AbC_d";
  info.hours = 24;
  return info;
}

TEST(InviteCommand, HoursAreLimitedToOneTo720) {
  // Each pair is the hours asked for and the hours sent on. Values outside the range go to its
  // nearer end: 0 becomes 1 and 721 becomes 720. The largest 64-bit number must also give 720, so
  // a cast to a narrower type before the comparison would show up here.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {24, 24}, {720, 720}, {721, 720}, {std::numeric_limits<std::uint64_t>::max(), 720}};
  for (auto [asked, sent] : cases) EXPECT_EQ(invite_hours(asked), sent) << asked;
}

TEST(InviteCommand, CodeForATeammate) {
  // The whole text is compared, blank lines included. The code stands in the heading, both install
  // commands and the `join` hint, while the ticket is used just once, in the last line for a
  // machine that will be offline.
  EXPECT_EQ(invite_text(sample(), false, ""),
            "One-time code for a teammate: acid-tiger-lake-zone\n\n"
            "To invite people, the invite line is better: `zephanor-network link` gives it (Join the "
            "zephanor-network: <link>).\n\n"
            "With the code, they run this, which installs the zephanor-network engine and joins (their name "
            "unverified):\n\n"
            "  curl -fsSL https://zephanor.net/network/releases/latest/download/install.sh | sh -s -- "
            "acid-tiger-lake-zone\n\n"
            "On Windows, in PowerShell:\n\n"
            "  powershell -c \"& ([scriptblock]::Create((irm "
            "https://zephanor.net/network/releases/latest/download/install.ps1))) acid-tiger-lake-zone\"\n\n"
            "(or `zephanor-network join acid-tiger-lake-zone` if it's installed). Works once, within 24h, while this "
            "machine is online.\n"
            "If this machine will be offline, use the long form instead: zephanor-network join tl1-AbC_d\n");
}

TEST(InviteCommand, CodeForAnotherMachineOfMine) {
  ipc::InviteInfo info = sample();
  // One hour instead of the sample's 24, so "within 1h" below can only come from this field.
  info.hours = 1;
  const std::string text = invite_text(info, true, "ann");
  // rfind with position 0 can match only at the very start, which makes this a "starts with"
  // check. The expected start runs straight from the heading into "With the code,", so nothing may
  // stand between them.
  EXPECT_EQ(text.rfind("One-time code for another machine of yours: acid-tiger-lake-zone\n\nWith the code,", 0), 0u)
      << text;
  EXPECT_EQ(text.find("the invite line is better"), std::string::npos);
  EXPECT_NE(text.find("Works once, within 1h, while"), std::string::npos);
  const std::string agent =
      "\nFor a cloud agent of yours (Grok Bot, Quib, Tavo, …), send it: join my zephanor-network team as ann: "
      "https://zephanor.net/join/#tl1-AbC_d\n";
  // This must stop the test on failure: with a text shorter than `agent` the subtraction below
  // would wrap round and substr would throw.
  ASSERT_GE(text.size(), agent.size());
  EXPECT_EQ(text.substr(text.size() - agent.size()), agent);
}

// With the relay out of reach, what was just given out cannot reach this machine yet: a code cannot be
// found at all, a link (the long form too) reaches the others; nothing while the relay is reached or
// the network does not run.
TEST(InviteCommand, ARelayOutOfReachSaysWhatItMeansForWhatWasGivenOut) {
  // An unset `connected` stands for a network that does not run, an unset `relay` for the default
  // one, and an unset `note` means that nothing is to be said.
  struct Case {
    std::optional<bool> connected;
    std::optional<std::string> relay;
    GivenOut given;
    std::optional<std::string> note;
  };
  const std::string doctor = " (`zephanor-network doctor` checks).";
  const Case cases[] = {
      {true, std::nullopt, GivenOut::code, std::nullopt},
      {std::nullopt, std::nullopt, GivenOut::code, std::nullopt},
      {false, std::nullopt, GivenOut::code,
       "This machine can't reach its relay Sorvel's (the default) right now: the code can't work yet: whoever uses it "
       "finds this machine only once it can" + doctor},
      {false, "http://relay.example:3340", GivenOut::link,
       "This machine can't reach its relay http://relay.example:3340 right now: the link works, but whoever uses it "
       "reaches this machine only once it can" + doctor},
  };
  for (const auto& c : cases) {
    ipc::TeamInfo team;
    team.relay_connected = c.connected;
    team.relay = c.relay;
    EXPECT_EQ(relay_out_of_reach_note(team, c.given), c.note);
  }
}

}  // namespace
}  // namespace zn::cmd
