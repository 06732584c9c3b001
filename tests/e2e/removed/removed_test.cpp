// A machine removed from its team, as a person and an agent meet it: `doctor`, the bare program (from a
// script and at a terminal) and the MCP tools each say what `who` says (which team, by whom, and the
// way back), once, and nothing of "not in a team yet".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp_process.hpp"
#include "pty_session.hpp"
#include "left_running.hpp"
#include "run_program.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace {

using zn::testing::is_error;
using zn::testing::text_of;
using zn::testing::tool_call;

// The sentence the daemon keeps for this removal, with the commands as the test's PATH finds them.
const std::string kRemoval =
    "this machine (b1) was removed from the team 'crew' by ann on a1; to come back, ask a teammate for a new "
    "invite and run `zephanor-network join <invite>`, or start a team of your own with `zephanor-network init "
    "<team>`";
const std::string kRemovalSentence = "T" + kRemoval.substr(1) + ".";

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class RemovedMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    env = zn::testing::test_env(tmp.path());
    env["USER"] = "bob";
    state = env["ZEPHANOR_NETWORK_HOME"];
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(state / "config.toml") << "person = \"bob\"\n";
    // What a removal leaves behind once the daemon has forgotten the team (its own tests make it).
    auto db = zn::store::open_database(state / fmt::format("{}.db", zn::util::db_base_name(state)), state / "inbox");
    zn::store::kv_put(db, "auto_join_off", "removed");
    zn::store::kv_put(db, "removed_from", R"({"team":"crew","machine":"b1","by_person":"ann","by_machine":"a1"})");
  }
  void TearDown() override {
    run({"stop"});
    EXPECT_TRUE(zn::test::end_daemon_of(env["ZEPHANOR_NETWORK_HOME"]));
    zn::test::expect_none_left_running(tmp.path());
  }
  zn::testing::Outcome run(std::vector<std::string> args) { return zn::testing::run_program({std::move(args), env}); }

  zn::testing::TempDir tmp;
  std::map<std::string, std::string> env;
  fs::path state;
};

TEST_F(RemovedMachine, DoctorSaysWhichTeamAndByWhom) {
  const auto out = run({"doctor"});
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("\n✓ daemon running\n- " + kRemoval + "\n"), std::string::npos) << out.out;
  EXPECT_EQ(out.out.find("not in a team yet"), std::string::npos) << out.out;
}

TEST_F(RemovedMachine, TheBareProgramShowsWhoFromAScriptAndAtATerminal) {
  const auto who = run({"who"});
  ASSERT_EQ(who.status, 0) << who.err;
  EXPECT_EQ(count(who.out, kRemovalSentence), 1u) << who.out;

  const auto bare = run({});
  EXPECT_EQ(bare.status, 0) << bare.err;
  EXPECT_EQ(bare.out, who.out);

  auto at_terminal = env;
  at_terminal.erase("ZEPHANOR_NETWORK_NO_PROMPT");
  at_terminal["TERM"] = "xterm";
  zn::testing::PtySession s({}, at_terminal);
  EXPECT_EQ(s.finish(), 0) << s.screen();
  // The terminal's lines end in "\r\n"; the sentence wraps nowhere, as `who` does not wrap.
  EXPECT_EQ(count(s.screen(), kRemovalSentence), 1u) << s.screen();
  EXPECT_EQ(s.screen().find("What should teammates call you?"), std::string::npos) << s.screen();
}

// Every command that needs a team, whatever its own words without one, says the removal, --json too, and
// changes nothing: the machine stays out of any team.
TEST_F(RemovedMachine, EveryCommandThatNeedsATeamSaysTheRemoval) {
  const std::vector<std::vector<std::string>> commands = {
      {"invite"},  // from a script: what `link` does
      {"link"},          {"link", "--new"},   {"invite", "--code"}, {"invite", "--me"},
      {"leave"},         {"leave", "--force"}, {"remove", "ann"},   {"relay", "default"},
      {"relay", "http://127.0.0.1:9"},  // said before any check of that relay
      {"team"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const auto out = run(args);
    EXPECT_EQ(out.status, 1) << out.out << out.err;
    EXPECT_EQ(out.err, "Error: " + kRemoval + "\n") << out.out;
  }
  for (const auto& args : {std::vector<std::string>{"link", "--json"}, {"team", "--json"}}) {
    SCOPED_TRACE(args[0]);
    const auto out = run(args);
    EXPECT_EQ(out.status, 1) << out.err;
    EXPECT_EQ(out.out, "{\"error\":\"" + kRemoval + "\"}\n") << out.err;
  }
  EXPECT_EQ(count(run({"who"}).out, kRemovalSentence), 1u);
}

TEST_F(RemovedMachine, EachToolSaysTheRemovalOnce) {
  const fs::path project = tmp.path() + std::string("/home/alpha");
  fs::create_directories(project);
  auto session = env;
  session["ZEPHANOR_NETWORK_SESSION"] = "s1";
  zn::testing::McpProcess agent(session, project);
  agent.initialize("2025-06-18", "claude-code");

  const auto team = agent.call(tool_call(1, "list_team"));
  ASSERT_FALSE(is_error(team)) << team.dump();
  const auto sent = agent.call(tool_call(2, "send_message", {{"to", "ann/web"}, {"message", "hi"}}));
  EXPECT_TRUE(is_error(sent)) << sent.dump();
  const auto inbox = agent.call(tool_call(3, "check_inbox"));
  ASSERT_FALSE(is_error(inbox)) << inbox.dump();
  EXPECT_EQ(text_of(inbox), "No messages.\n\n" + kRemovalSentence);
  for (const auto* answer : {&team, &sent, &inbox}) {
    const std::string text = text_of(*answer);
    EXPECT_EQ(count(text, "removed from the team 'crew' by ann on a1"), 1u) << text;
    EXPECT_EQ(text.find("isn't in a team yet"), std::string::npos) << text;
  }
}

}  // namespace
