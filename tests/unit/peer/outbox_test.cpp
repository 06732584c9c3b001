// The drain of a peer's mail when the peer keeps turning its oldest message away.
#include "fake_host.hpp"
#include "peer/handle.hpp"
#include "peer/loops.hpp"
#include "peer/outbox.hpp"
#include "peer/send.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;

// The order holds while the peer turns the oldest message away for less than the step-aside time,
// counted from the first answer that turned it away (the receiver's count began earlier); then that message steps aside (said
// once in the log), the mail after it goes on at once, mail queued meanwhile too, and the message is
// offered again at the longest pause, never more often, until it is taken and the drain ends.
TEST_F(PeerNet, AMessageAPeerTurnsAwayForMinutesStepsAsideAndTheMailAfterItGoesOn) {
  net->step_aside = 60s;
  auto msg = [&](int i) {
    net::Msg m;
    m.id = "m" + std::to_string(i);
    m.sent_at = wall - 60'000;
    return m;
  };
  for (int i = 1; i <= 3; ++i) host->outbox[id_of(b)].push_back(msg(i));
  auto [link, rx] = connect(id_of(b));
  auto sent = [&] {
    std::vector<std::string> ids;
    while (auto w = rx.try_recv()) ids.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
    return ids;
  };
  auto offered = [&] {
    tick_mail(*net);
    return sent();
  };
  auto answer = [&](const std::string& id, bool taken) {
    if (taken) std::erase_if(host->outbox[id_of(b)], [&](const net::Msg& m) { return m.id == id; });
    run(handle_wire(net::Wire{net::wire::Ack{id, taken ? "delivered" : "retry", taken ? "" : "queued: b1 can't"}},
                    net, {}, id_of(b)));
  };
  EXPECT_EQ(sent().size(), 3u) << "the opening";
  for (const char* id : {"m1", "m2", "m3"}) answer(id, false);

  // Turned away at each offer: 1 s after the first answer, then after pauses of 2, 4, 8, 16 and 16 s,
  // 46 s in all since the first of these offers was turned away.
  for (auto pause : {1s, 2s, 4s, 8s, 16s, 16s}) {
    now += pause;
    ASSERT_EQ(offered(), std::vector<std::string>{"m1"});
    answer("m1", false);
  }
  EXPECT_TRUE(offered().empty());
  now += 16s;
  ASSERT_EQ(offered(), std::vector<std::string>{"m1"});
  ::testing::internal::CaptureStderr();
  answer("m1", false);  // 63 s since the first answer that turned it away
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("message m1 for " + short_id(id_of(b)) + " steps aside: it was turned away again and again for 63 s"),
            std::string::npos)
      << log;
  ASSERT_EQ(sent(), std::vector<std::string>{"m2"});
  answer("m2", true);
  ASSERT_EQ(sent(), std::vector<std::string>{"m3"});
  // A send meanwhile goes behind m3, within what the drain has under way.
  host->outbox[id_of(b)].push_back(msg(4));
  EXPECT_TRUE(outbox_draining(*net, id_of(b)));
  EXPECT_TRUE(queue_message_to_peer(msg(4), *net, id_of(b)).slot);
  ASSERT_EQ(sent(), std::vector<std::string>{"m4"});
  answer("m3", true);
  answer("m4", true);
  EXPECT_TRUE(sent().empty());

  // m1's turns: 16 s after each answer that turned it away.
  now += 16s - 1ms;
  EXPECT_TRUE(offered().empty());
  now += 1ms;
  ASSERT_EQ(offered(), std::vector<std::string>{"m1"});
  ::testing::internal::CaptureStderr();
  answer("m1", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("steps aside"), std::string::npos) << "said once";
  EXPECT_TRUE(offered().empty());
  now += 16s;
  ASSERT_EQ(offered(), std::vector<std::string>{"m1"});
  answer("m1", true);
  EXPECT_FALSE(outbox_draining(*net, id_of(b)));
}

}  // namespace zn::peer::testing
