// A `listen --as` session once its listen has ended: idle in the who-list, never left "busy" with
// nothing running; still there to be written to and to reply from.

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "left_running.hpp"
#include "run_program.hpp"

namespace {

class ListenE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env = zn::testing::test_env(tmp.path());
    env["USER"] = "ann";
  }
  void TearDown() override {
    run({"stop"});
    EXPECT_TRUE(zn::test::end_daemon_of(env["ZEPHANOR_NETWORK_HOME"]));
    zn::test::expect_none_left_running(tmp.path());
  }
  zn::testing::Outcome run(std::vector<std::string> args) { return zn::testing::run_program({std::move(args), env}); }
  // The session `name` of `who --json`.
  nlohmann::json listed(const std::string& name) {
    const auto who = run({"who", "--json"});
    EXPECT_EQ(who.status, 0) << who.err;
    const auto doc = nlohmann::json::parse(who.out);
    for (const auto& s : doc["sessions"])
      if (s["name"] == name) return s;
    ADD_FAILURE() << name << " not listed: " << who.out;
    return nullptr;
  }

  zn::testing::TempDir tmp;
  std::map<std::string, std::string> env;
};

TEST_F(ListenE2e, ASessionWhoseListenEndedShowsIdle) {
  ASSERT_EQ(run({"listen", "--as", "night", "--wait", "0"}).status, 0);
  EXPECT_EQ(listed("night")["status"], "idle");
  ASSERT_EQ(run({"send", "night", "hello"}).status, 0);
  const auto heard = run({"listen", "--as", "night", "--wait", "0"});
  ASSERT_EQ(heard.status, 0) << heard.err;
  ASSERT_NE(heard.out.find("hello"), std::string::npos) << heard.out;
  // Its listen has ended: nothing of the session runs.
  EXPECT_EQ(listed("night")["status"], "idle");
  // It is still the session the envelope says to reply from.
  const auto reply = run({"send", "--from", "ann/night", "ann/terminal", "thanks"});
  EXPECT_EQ(reply.status, 0) << reply.out << reply.err;
}

}  // namespace
