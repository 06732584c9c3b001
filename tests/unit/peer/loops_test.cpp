// The upkeep loops' rules: the retry schedule, the outbox pass, and a send's wait for its ack.
#include "fake_host.hpp"
#include "peer/handle.hpp"
#include "peer/loops.hpp"
#include "peer/send.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;

TEST(RetryTable, AnUnreachableMachineIsDialedAt0_2_6_14_30_62_122_182Seconds) {
  RetryTable t;
  const quic::EndpointId peer{team::testing::machine_key(3).public_key()};
  const auto t0 = Clock::now();
  std::vector<long> attempts;
  // one cycle every 2 s, as the loop ticks
  for (long s = 0; s <= 190; s += 2)
    if (t.take_attempt(peer, t0 + std::chrono::seconds(s))) attempts.push_back(s);
  EXPECT_EQ(attempts, (std::vector<long>{0, 2, 6, 14, 30, 62, 122, 182}));
  // seen connected: starts over with the first delay
  t.forget({peer});
  EXPECT_TRUE(t.take_attempt(peer, t0 + 191s));
  EXPECT_FALSE(t.take_attempt(peer, t0 + 192s));
  EXPECT_TRUE(t.take_attempt(peer, t0 + 193s));
}

TEST_F(PeerNet, AnOutboxPassResendsOnlyMessagesOlderThan20SecondsToConnectedPeers) {
  auto make = [](std::string id, std::int64_t sent_at) {
    net::Msg m;
    m.id = std::move(id);
    m.sent_at = sent_at;
    return m;
  };
  host->outbox[id_of(b)] = {make("old", wall - 21'000), make("fresh", wall - 19'000),
                            make("min", INT64_MIN), make("max", INT64_MAX)};
  host->outbox[id_of(c)] = {make("c-old", wall - 60'000)};  // c is not connected
  auto [link, rx] = connect(id_of(b));
  resend_outbox(*net, *host);
  std::vector<std::string> sent;
  while (auto w = rx.try_recv()) sent.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
  EXPECT_EQ(sent, (std::vector<std::string>{"old", "min"}));
  // a clock before the epoch counts as 0: the cutoff is -20 s
  wall = -5;
  resend_outbox(*net, *host);
  sent.clear();
  while (auto w = rx.try_recv()) sent.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
  EXPECT_EQ(sent, std::vector<std::string>{"min"});
}

// A peer that turns mail away as "retry" (its rate window is full) gets per pass, oldest first, only
// as many as it showed it takes; a pass it took whole at that limit doubles it.
TEST_F(PeerNet, AnOutboxPassSendsAPeerThatAnswersRetryOnlyWhatItTakes) {
  std::vector<net::Msg> queued(300);
  for (size_t i = 0; i < queued.size(); ++i) {
    queued[i].id = "m" + std::to_string(1000 + i);
    queued[i].sent_at = wall - 60'000;
  }
  host->outbox[id_of(b)] = queued;
  auto [link, rx] = connect(id_of(b));
  // b answers the first `take` messages of each pass and turns the rest away.
  auto pass = [&](size_t take) {
    std::vector<std::string> oldest;
    for (const auto& m : host->outbox[id_of(b)]) oldest.push_back(m.id);
    resend_outbox(*net, *host);
    std::vector<std::string> sent;
    while (auto w = rx.try_recv()) sent.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
    for (size_t i = 0; i < sent.size(); ++i) {
      const bool retry = i >= take;
      run(handle_wire(net::Wire{net::wire::Ack{sent[i], retry ? "retry" : "delivered", ""}}, net, {}, id_of(b)));
      if (!retry) std::erase_if(host->outbox[id_of(b)], [&](const net::Msg& m) { return m.id == sent[i]; });
    }
    oldest.resize(sent.size());
    EXPECT_EQ(sent, oldest) << "the oldest still queued, in their order";
    return sent;
  };
  struct Step {
    size_t take;       // what b accepts of this pass
    size_t expected;   // what the pass sends
  };
  const Step steps[] = {
      {60, 300},  // nothing known yet: everything goes, b takes 60
      {0, 60},    // limited to what b took in one pass; its window is still full
      {60, 60},   // taken whole at the limit
      {0, 120},   // so the next pass may send twice as many
      {60, 120},  // b takes what its window allows, the limit holds
      {0, 120},
  };
  size_t left = 300;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    const auto sent = pass(steps[i].take);
    ASSERT_EQ(sent.size(), std::min(steps[i].expected, left));
    left -= std::min(steps[i].take, sent.size());
  }
  EXPECT_EQ(host->outbox[id_of(b)].size(), left);
  EXPECT_EQ(host->outbox[id_of(b)].front().id, "m1180");
  // Another peer's answers do not pace b, and a peer that never answered "retry" gets everything.
  host->outbox[id_of(c)] = queued;
  auto [lc, rc] = connect(id_of(c));
  resend_outbox(*net, *host);
  size_t to_c = 0;
  while (rc.try_recv()) ++to_c;
  EXPECT_EQ(to_c, 300u);
  while (rx.try_recv()) {
  }
}

TEST_F(PeerNet, ASendToAMachineThatIsNotConnectedOrDoesNotAnswerGivesNoAck) {
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto none = run(send_message_to_peer(m, "bob/x", net, id_of(b), 3));
  EXPECT_FALSE(none.ack);
  EXPECT_EQ(none.position, 3u);
  auto [link, rx] = connect(id_of(b));
  net->ack_wait = 300ms;
  const auto start = Clock::now();
  auto silent = run(send_message_to_peer(m, "bob/x", net, id_of(b), 0));
  EXPECT_FALSE(silent.ack);
  EXPECT_GE(Clock::now() - start, net->ack_wait);
  EXPECT_TRUE(std::holds_alternative<net::wire::MsgFrame>(rx.try_recv()->kind));
  util::MutexLock lock(net->pending_mu);
  EXPECT_TRUE(net->pending.empty());
}

TEST_F(PeerNet, OneMessageToTwoMachinesKeepsAWaiterForEach) {
  auto [lb, rb] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto to_b = asio::co_spawn(asio::make_strand(runtime->executor()), send_message_to_peer(m, "b1", net, id_of(b), 0), asio::use_future);
  auto to_c = asio::co_spawn(asio::make_strand(runtime->executor()), send_message_to_peer(m, "c1", net, id_of(c), 1), asio::use_future);
  ASSERT_TRUE(zn::test::eventually([&] {
    util::MutexLock lock(net->pending_mu);
    return net->pending.size() == 2;
  }));
  std::shared_ptr<AckSlot> slot_b, slot_c;
  {
    util::MutexLock lock(net->pending_mu);
    slot_b = net->pending.at({id_of(b), m.id});
    slot_c = net->pending.at({id_of(c), m.id});
  }
  slot_c->fill(Ack::taken("notified", "c"));
  slot_b->fill(Ack::taken("not notified", "b"));
  EXPECT_EQ(to_b.get().ack->note, "b");
  EXPECT_EQ(to_c.get().ack->note, "c");
}

// In a network's first seconds, who reads the teammates' presence waits until the first dial round has
// heard from each teammate (its presence) or found it unreachable; past that round, or past its first
// seconds, nobody waits.
TEST_F(PeerNet, WhatReadsPresenceWaitsForTheFirstDialRoundInTheNetworksFirstSeconds) {
  net->started = Clock::now() + std::chrono::hours(1);  // its first seconds last as long as the test
  auto waiter = [&] { return asio::co_spawn(asio::make_strand(runtime->executor()), wait_settled(*net), asio::use_future); };
  auto first = waiter();
  begin_first_round(*net, {id_of(b), id_of(c)});
  auto second = waiter();
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
  auto [link, rx] = connect(id_of(b));
  run(handle_wire(net::Wire{net::wire::PresenceFrame{}}, net, {}, id_of(b)));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "c is still to be reached";
  first_round_done_with(*net, id_of(c));  // its dial found no way to it
  first.get();
  second.get();
  run(wait_settled(*net));  // later ones return at once

  // A round that never ends holds nobody past the network's first seconds.
  auto late = std::make_shared<TeamNetwork>();
  late->started = Clock::now() - kSettleLimit;
  begin_first_round(*late, {id_of(b)});
  run(wait_settled(*late));
}

// A teammate removed while the first round waits for it (its connection ended before its presence, and
// it is dialled no more) ends its part of the round; those still teammates keep theirs.
TEST_F(PeerNet, TheFirstDialRoundWaitsNoLongerForAMachineRemovedMeanwhile) {
  net->started = Clock::now() + std::chrono::hours(1);
  begin_first_round(*net, {id_of(b), id_of(c)});
  auto waiting = asio::co_spawn(asio::make_strand(runtime->executor()), wait_settled(*net), asio::use_future);
  first_round_keep_only(*net, {id_of(b), id_of(c)});
  first_round_done_with(*net, id_of(b));
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "c is still a teammate to reach";
  first_round_keep_only(*net, {id_of(b)});
  waiting.get();
}

}  // namespace zn::peer::testing
