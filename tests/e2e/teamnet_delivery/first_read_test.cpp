// The first reads after a start answer from what is known while a teammate's machine that vanished is
// still being dialled, and say that it is.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "two_machines.hpp"

namespace {

using zn::test::slurp;

class FirstRead : public zn::test::TwoMachines {
 protected:
  // The row of machine `name` in a list of machines of a read's JSON; null when it is not listed.
  static nlohmann::json row(const std::string& text, const char* list, const std::string& name) {
    const auto doc = nlohmann::json::parse(text);
    for (const auto& m : doc[list])
      if (m["machine"] == name) return m;
    return nullptr;
  }
};

// b1 vanishes (its daemon stops answering, as when its network drops): the relay still lists it until
// its link there runs out, so a1's dial to it waits out its whole handshake. a1 starts again; its first
// `who` and `team` answer while that dial is still under way (the round has not given b1 up: no line
// says so yet), showing b1 not online and still being reached.
TEST_F(FirstRead, TheFirstReadsAfterAStartAnswerWhileAVanishedTeammateIsStillBeingReached) {
  both_up();
  const std::string b1 = short_id_of(b);
  ASSERT_EQ(b1.size(), 10u);
  ASSERT_EQ(::kill(b.daemon.pid(), SIGSTOP), 0);
  stop(a);
  // a1 meets the reads' real wait; its dial to b1 stays under way however long the reads take on a
  // starved machine.
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  a.env["ZEPHANOR_NETWORK_TEST_HANDSHAKE"] = "600";
  const std::size_t logged_before = slurp(a.log_path()).size();
  start(a);
  auto who = zn(a, {"who", "--json"});
  auto team = zn(a, {"team", "--json"});
  auto text = zn(a, {"team"});
  const std::string given_up = "first dial round: " + b1 + " counts as offline (";
  const bool dial_ended = slurp(a.log_path()).find(given_up, logged_before) != std::string::npos;
  ASSERT_EQ(who.exit.code, 0) << who.err;
  ASSERT_EQ(team.exit.code, 0) << team.err;
  const auto listed = row(who.out, "machines", "b1");
  const auto member = row(team.out, "members", "b1");
  ASSERT_FALSE(listed.is_null()) << who.out;
  ASSERT_FALSE(member.is_null()) << team.out;
  EXPECT_FALSE(listed["online"].get<bool>()) << who.out;
  EXPECT_FALSE(member["online"].get<bool>()) << team.out;
  EXPECT_EQ(listed.value("reaching", false), true) << who.out << slurp(a.log_path());
  EXPECT_EQ(member.value("reaching", false), true) << team.out << slurp(a.log_path());
  // The case's premise: the relay still lists b1, so its dial waits out its handshake.
  EXPECT_EQ(slurp(a.log_path()).find(given_up + "not on the relay)", logged_before), std::string::npos)
      << "the relay did not list b1: " << slurp(a.log_path());
  EXPECT_FALSE(dial_ended) << slurp(a.log_path());
  EXPECT_NE(text.out.find("still being reached"), std::string::npos) << text.out;
}

}  // namespace
