// `invite --code` on a team with a relay of its own, where the daemon gives the long form in place of
// four words: it says what it is, and gives no advice that only holds for a code.
#include <gtest/gtest.h>

#include "cmd/team.hpp"

namespace zn::cmd {
namespace {

TEST(InviteOnOwnRelay, TheLongFormIsNamedAndNotOfferedAgain) {
  ipc::InviteInfo info;
  info.ticket = "tl1-" + std::string(226, 'x');
  info.code = info.ticket;
  info.hours = 24;
  for (const bool me : {false, true}) {
    SCOPED_TRACE(me);
    const std::string text = invite_text(info, me, "ann");
    const std::string head = std::string("One-time invite for ") + (me ? "another machine of yours" : "a teammate") +
                             " (the long form: a team on its own relay has no four-word codes):\n\n" + info.ticket +
                             "\n\n";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    EXPECT_NE(text.find("\nWith the invite, they run this,"), std::string::npos) << text;
    EXPECT_NE(text.find("(or `zephanor-network join` with it if it's installed). Works once, within 24h, while one "
                        "of the team's machines is online.\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("code", head.size()), std::string::npos) << text;
    EXPECT_EQ(text.find("long form instead"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zn::cmd
