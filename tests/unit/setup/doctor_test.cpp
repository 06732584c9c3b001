// doctor's lines about the team and about the [folders] table.

#include <gtest/gtest.h>

#include "cmd/doctor.hpp"
#include "fixture.hpp"

namespace zn::cmd {
namespace {

// Machines are named m0, m1 and so on by position. Relay and UDP fields keep their defaults, so a
// test sets them itself when they matter.
ipc::TeamInfo team_of(std::vector<std::pair<bool, bool>> machines) {  // (is_me, online)
  ipc::TeamInfo t;
  t.name = "crew";
  t.person = "ann";
  t.machine = "laptop";
  for (std::size_t i = 0; i < machines.size(); ++i) {
    ipc::MachineInfo m;
    m.person = "ann";
    m.machine = "m" + std::to_string(i);
    m.is_me = machines[i].first;
    m.online = machines[i].second;
    t.machines.push_back(m);
  }
  return t;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DoctorTeam, CountsAndHints) {
  setup_test::Home h;
  // The code "no_team" turns this error into a hint under a running daemon, and its details aren't
  // printed. The error below has no such code: it counts as a daemon failure and shows its
  // details.
  Error not_in_team("not in a team; run init", std::vector<std::string>{"details"}, "no_team");
  EXPECT_EQ(doctor_team_lines(nullptr, &not_in_team), "✓ daemon running\n- not in a team yet: run `zephanor-network`\n");
  Error down("the network daemon isn't running", std::vector<std::string>{"connection refused"});
  EXPECT_EQ(doctor_team_lines(nullptr, &down), "✗ daemon: the network daemon isn't running: connection refused\n");

  auto alone = team_of({{true, true}});
  std::string text = doctor_team_lines(&alone, nullptr);
  // rfind at position 0 tests for a prefix. The person's own machine is counted neither as other
  // nor as connected.
  EXPECT_EQ(text.rfind("✓ daemon running; team crew with 0 other machine(s), 0 connected\n", 0), 0u) << text;
  EXPECT_FALSE(has(text, "! no teammate"));
  EXPECT_FALSE(has(text, "UDP port"));

  auto offline = team_of({{true, true}, {false, false}, {false, false}});
  offline.relay_connected = false;
  // Port in use, port wanted, and the flag for a random one, as the UDP line below prints them.
  offline.udp = ipc::UdpPort{4000, 5000, true};
  text = doctor_team_lines(&offline, nullptr);
  EXPECT_TRUE(has(text, "with 2 other machine(s), 0 connected\n"));
  EXPECT_TRUE(has(text, "  UDP port 4000 (random; fixed 5000 couldn't be bound)\n"));
  EXPECT_TRUE(has(text, "  ! can't reach the team's relay Sorvel's (the default): until it's up"));
  EXPECT_TRUE(has(text, "  ! no teammate connected: check your internet, or that their machines are on "
                        "(`zephanor-network doctor` there)\n  ! if the team changed relays"));
  EXPECT_TRUE(has(text, "    (or `default` for Sorvel's); `zephanor-network team` on a teammate's machine shows which\n"));

  // One of two teammates online is enough to silence the warnings.
  auto one_up = team_of({{true, true}, {false, true}, {false, false}});
  text = doctor_team_lines(&one_up, nullptr);
  EXPECT_TRUE(has(text, ", 1 connected\n"));
  EXPECT_FALSE(has(text, "!"));
}

TEST(DoctorFolders, OffListAndIgnoredEntries) {
  setup_test::Home h;
  // The map sorts its keys by bytes, which fixes the order of the output: space, slash, capitals,
  // small letters, tilde. " /t " is accepted and printed with its spaces.
  std::map<std::string, std::string> folders = {{"~/work", "off"},    {"work", "off"},     {"/x", "on"},
                                                {"C:\\code", "off"}, {" /t ", "off"},     {"~", "off"},
                                                {"~x/y", "off"}};
  EXPECT_EQ(doctor_folder_lines(folders),
            "- zephanor-network is off in  /t , C:\\code, ~, ~/work\n"
            "  ! folders: \"/x\" = \"on\" is ignored: \"off\" is the only setting so far\n"
            "  ! folders: \"work\" = \"off\" is ignored: not a full path\n"
            "  ! folders: \"~x/y\" = \"off\" is ignored: not a full path\n");
  // An empty table prints nothing, not even a heading.
  EXPECT_EQ(doctor_folder_lines({}), "");
}

}  // namespace
}  // namespace zn::cmd
