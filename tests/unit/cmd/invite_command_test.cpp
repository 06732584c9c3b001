// What `invite --code` and `invite --me` print, and the hours they ask for.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cmd/team.hpp"

namespace zn::cmd {
namespace {

ipc::InviteInfo sample() {
  ipc::InviteInfo info;
  info.code = "acid-tiger-lake-zone";
  info.ticket = "tl1-AbC_d";
  info.hours = 24;
  return info;
}

TEST(InviteCommand, HoursAreLimitedToOneTo720) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 1}, {24, 24}, {720, 720}, {721, 720}, {std::numeric_limits<std::uint64_t>::max(), 720}};
  for (auto [asked, sent] : cases) EXPECT_EQ(invite_hours(asked), sent) << asked;
}

TEST(InviteCommand, CodeForATeammate) {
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
  info.hours = 1;
  const std::string text = invite_text(info, true, "ann");
  EXPECT_EQ(text.rfind("One-time code for another machine of yours: acid-tiger-lake-zone\n\nWith the code,", 0), 0u)
      << text;
  EXPECT_EQ(text.find("the invite line is better"), std::string::npos);
  EXPECT_NE(text.find("Works once, within 1h, while"), std::string::npos);
  const std::string agent =
      "\nFor a cloud agent of yours (Grok Bot, Quib, Tavo, …), send it: join my zephanor-network team as ann: "
      "https://zephanor.net/join/#tl1-AbC_d\n";
  ASSERT_GE(text.size(), agent.size());
  EXPECT_EQ(text.substr(text.size() - agent.size()), agent);
}

}  // namespace
}  // namespace zn::cmd
