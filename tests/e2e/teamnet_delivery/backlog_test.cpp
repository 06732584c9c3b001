// A backlog far past what one connection lets wait, queued for a machine that was stopped: once it
// starts, the backlog drains at its pace over connections its sender never drops.

#include <gtest/gtest.h>

#include "two_machines.hpp"

namespace {

using zn::test::slurp;

class Backlog : public zn::test::TwoMachines {};

// 200 messages of 60,000 characters (12 MB) for b1 while its daemon is stopped. When all went at once
// on the next connection, a1 dropped it ("reads too slowly"), and the next one the same way: a few
// were stored in minutes. Now b1 stores all of them, once each, in the order they were sent, and a1
// never drops a connection for what it queued.
TEST_F(Backlog, ABacklogForAStoppedMachineIsStoredOnceInSendOrder) {
  both_up();
  receiver = session(b, "night", "bob/night");
  ASSERT_TRUE(knows(a, "bob/night"));
  stop_away(b, receiver, a);
  std::vector<std::string> sent;
  const std::string filler(59'980, '.');
  for (int i = 0; i < 200; ++i) {
    sent.push_back("backlog " + std::to_string(1000 + i) + " " + filler);
    auto r = zn(a, {"send", "bob/night", sent.back()});
    ASSERT_EQ(r.exit.code, 0) << r.err;
  }
  start(b);
  std::vector<std::string> bodies;
  ASSERT_TRUE(zn::test::eventually([&] { return (bodies = stored(b, "backlog")).size() >= sent.size(); }))
      << bodies.size() << " stored\n" << slurp(a.log_path());
  EXPECT_TRUE(bodies == sent) << bodies.size() << " stored, not in the order sent";
  EXPECT_TRUE(zn::test::eventually([&] { return outbox(a) == 0; }));
  EXPECT_EQ(stored(b, "backlog").size(), sent.size()) << "stored once each";
  EXPECT_EQ(slurp(a.log_path()).find("reads too slowly"), std::string::npos) << slurp(a.log_path());
}

}  // namespace
