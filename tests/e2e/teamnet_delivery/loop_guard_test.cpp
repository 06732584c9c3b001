// The loop guard between two agent sessions on two machines is met at the sender.

#include <gtest/gtest.h>

#include "two_machines.hpp"

namespace {

using zn::test::slurp;

constexpr const char* kLoopText =
    "refused: these two agents have exchanged a lot of messages in the last few minutes, which looks like a loop. "
    "Check with your user before continuing.";

class LoopGuard : public zn::test::TwoMachines {};

// ann's agent session on a1 sends 20 messages to bob's on b1 while b1 is off: the first 12 are queued,
// and the rest are refused at once, with the words of the guard b1 would meet them with. Once b1 is
// back the 12 arrive, every one; b1 refuses none of them.
TEST_F(LoopGuard, SendsTheReceiversGuardWouldRefuseAreRefusedAtOnceAndNothingQueuedIsDropped) {
  both_up();
  receiver = session(b, "night", "bob/night");
  ASSERT_TRUE(knows(a, "bob/night"));
  sender = session(a, "chat", "ann/chat");
  receiver.kill(SIGKILL);
  receiver.wait();
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  ASSERT_TRUE(zn::test::eventually([&] {
    return zn::test::listed_online(zn(a, {"who", "--json"}).out, "b1") == std::optional<bool>(false);
  }));

  int queued = 0, refused = 0;
  for (int i = 0; i < 20; ++i) {
    auto sent = zn(a, {"send", "bob/night", "loop " + std::to_string(i), "--from", "ann/chat"});
    ASSERT_EQ(sent.exit.code, 0) << sent.err;
    if (sent.out.find(": queued: not connected to bob/night") != std::string::npos) ++queued;
    if (sent.out.find(kLoopText) != std::string::npos) {
      ++refused;
      EXPECT_GE(i, 12) << sent.out;
    }
  }
  EXPECT_EQ(queued, 12);
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(outbox(a), 12u);

  start(b);
  std::vector<std::string> bodies;
  ASSERT_TRUE(zn::test::eventually([&] { return outbox(a) == 0; })) << slurp(a.log_path());
  bodies = stored(b, "loop");
  EXPECT_EQ(bodies.size(), 12u);
  for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(bodies[i], "loop " + std::to_string(i));
  EXPECT_EQ(slurp(a.log_path()).find(" refused message "), std::string::npos) << slurp(a.log_path());
}

}  // namespace
