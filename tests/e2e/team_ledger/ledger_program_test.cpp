// The test-only program that puts several state folders into one team.
#include <gtest/gtest.h>

#include <filesystem>

#include "left_running.hpp"
#include "run_program.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "team/members.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;

team::TeamState ledger_of(const fs::path& dir) {
  auto db = store::open_database(dir / "network.db", dir / "inbox");
  auto text = store::kv_get(db, "team");
  EXPECT_TRUE(text);
  return team::team_state_from_json(text.value_or(""));
}

// The program with its home and state folder in the test's folder `root`.
testing::Outcome write_ledger(const std::string& root, const std::vector<std::string>& args) {
  testing::RunOptions o;
  o.program = ZN_TEST_LEDGER;
  o.args = args;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", root + "/home"}, {"ZEPHANOR_NETWORK_HOME", root + "/state"}};
  return run_program(o);
}

TEST(LedgerProgram, OneSignedTeamInEveryFolder) {
  testing::TempDir tmp;
  test::AllEndedAtExit ended{tmp.path(), tmp.path() + "/state"};
  const std::string a = tmp.path() + "/a", b = tmp.path() + "/b", c = tmp.path() + "/c";
  auto out = write_ledger(tmp.path(), {"--id", "00112233445566778899aabbccddeeff", "--name", "crew \"x\"", "--relay",
                           "https://relay.example.com/", "--inactive", "2", "--omit", "1:member:2", a + "=ann/desk",
                           b + "=bob/laptop", c + "=cat/box"});
  ASSERT_EQ(out.status, 0) << out.err;
  EXPECT_NE(out.out.find(R"("id":"00112233445566778899aabbccddeeff")"), std::string::npos);
  auto la = ledger_of(a), lb = ledger_of(b), lc = ledger_of(c);
  EXPECT_EQ(team::team_state_json(la), team::team_state_json(lc));
  EXPECT_EQ(la.meta.body.name, "crew \"x\"");
  EXPECT_EQ(la.meta.body.relay, "https://relay.example.com/");
  ASSERT_TRUE(la.link);
  EXPECT_EQ(la.invites.size(), 1u);
  EXPECT_EQ(team::list_people(la), (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(team::admitted_endpoints(la).size(), 3u);
  // Every record verifies under the team id; the founder is the first folder's key.
  EXPECT_TRUE(team::verify_meta(la.meta, la.id));
  for (const auto& [k, r] : la.members) EXPECT_TRUE(team::verify_member(r, la.id)) << k;
  EXPECT_TRUE(team::verify_link(*la.link, la.id));
  // b's copy lacks cat's record and takes it back from a's.
  EXPECT_EQ(lb.members.size(), 2u);
  EXPECT_TRUE(team::merge_state(lb, la));
  EXPECT_EQ(team::team_state_json(lb), team::team_state_json(la));
  // Running it again keeps each folder's key.
  auto again = write_ledger(tmp.path(), {"--no-link", a + "=ann/desk", b + "=bob/laptop"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(ledger_of(a).founder, la.founder);
  EXPECT_FALSE(ledger_of(a).link);
}

TEST(LedgerProgram, RefusesWhatItCannotWrite) {
  testing::TempDir tmp;
  test::AllEndedAtExit ended{tmp.path(), tmp.path() + "/state"};
  EXPECT_EQ(write_ledger(tmp.path(), {}).status, 2);
  EXPECT_EQ(write_ledger(tmp.path(), {tmp.path() + "/a"}).status, 2);
  EXPECT_EQ(write_ledger(tmp.path(), {"--inactive", "0", tmp.path() + "/a=ann/desk"}).status, 2);
  EXPECT_EQ(write_ledger(tmp.path(), {"--omit", "0:whatever", tmp.path() + "/a=ann/desk"}).status, 2);
}

}  // namespace
}  // namespace zn
