// The upkeep loops' rules: the retry schedule, mail with files turned away, and a send's wait for its ack.
#include "fake_host.hpp"
#include "peer/handle.hpp"
#include "peer/loops.hpp"
#include "peer/outbox.hpp"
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

// Mail with files goes after the queue, within the same budget. Turned away (a quota until its person
// reads some), it is offered again after a pass, one message at a time until one is taken: what the
// peer turns away takes little of its pace, and the rest goes once it has room.
TEST_F(PeerNet, MailWithFilesTurnedAwayIsOfferedAgainAfterAPassOneAtATimeUntilOneIsTaken) {
  auto make = [](std::string id, std::int64_t sent_at, bool files = true) {
    net::Msg m;
    m.id = std::move(id);
    m.sent_at = sent_at;
    if (files) m.files.push_back(files::Attachment{});
    return m;
  };
  host->outbox[id_of(b)] = {make("f1", wall - 60'000), make("f2", wall - 59'000), make("plain", wall - 58'000, false)};
  auto [link, rx] = connect(id_of(b));
  auto sent = [&rx] {
    std::vector<std::string> ids;
    while (auto w = rx.try_recv()) ids.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
    return ids;
  };
  auto answer = [&](const std::string& id, bool taken) {
    if (taken) std::erase_if(host->outbox[id_of(b)], [&](const net::Msg& m) { return m.id == id; });
    run(handle_wire(net::Wire{net::wire::Ack{id, taken ? "delivered" : "retry", taken ? "" : "queued: over quota"}}, net,
                    {}, id_of(b)));
  };
  EXPECT_EQ(sent(), (std::vector<std::string>{"plain", "f1", "f2"})) << "the opening: the queue first";
  answer("plain", true);
  answer("f1", false);
  answer("f2", false);
  EXPECT_FALSE(outbox_draining(*net, id_of(b))) << "files hold the queue back in nothing";
  now += kOutboxPass - 1ms;
  tick_mail(*net);
  EXPECT_TRUE(sent().empty());
  now += 1ms;
  tick_mail(*net);
  EXPECT_EQ(sent(), std::vector<std::string>{"f1"}) << "one at a time";
  now += kOutboxPass;
  tick_mail(*net);
  EXPECT_TRUE(sent().empty()) << "f1 is under way";
  answer("f1", true);
  EXPECT_EQ(sent(), std::vector<std::string>{"f2"}) << "taken: the rest goes";
}

// A peer that turns mail away as "retry" (its rate window or its disk is full) gets what it has not
// taken from the oldest, one message at first: the one turned away again after a pause that doubles
// while it is turned away, and once it is taken twice as many at a time as each one before is taken.
// A send meanwhile waits behind it and says so; mail with files and other peers are not held back.
TEST_F(PeerNet, APeerThatAnswersRetryGetsItsMailInOrderFromOneAtATimeAsItTakesIt) {
  auto msg = [&](int i) {
    net::Msg m;
    m.id = "m" + std::to_string(i);
    m.sent_at = wall - 60'000 + i;
    return m;
  };
  for (int i = 0; i < 6; ++i) host->outbox[id_of(b)].push_back(msg(i));
  host->outbox[id_of(c)] = host->outbox[id_of(b)];
  net::Msg with_files = msg(100);
  with_files.files.push_back(files::Attachment{});
  host->outbox[id_of(b)].insert(host->outbox[id_of(b)].begin() + 2, with_files);
  auto [link, rx] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  auto sent = [](rt::Receiver<net::Wire>& r) {
    std::vector<std::string> ids;
    while (auto w = r.try_recv()) ids.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
    return ids;
  };
  auto answer = [&](const std::string& id, bool taken) {
    if (taken) std::erase_if(host->outbox[id_of(b)], [&](const net::Msg& m) { return m.id == id; });
    run(handle_wire(net::Wire{net::wire::Ack{id, taken ? "delivered" : "retry", taken ? "" : "queued: b1 is full"}}, net,
                    {}, id_of(b)));
  };
  // The openings sent each queue from its head, and the mail with files after it; b takes m0 and turns
  // the rest away.
  EXPECT_EQ(sent(rx), (std::vector<std::string>{"m0", "m1", "m2", "m3", "m4", "m5", "m100"}));
  EXPECT_EQ(sent(rc).size(), 6u);
  answer("m0", true);
  for (int i = 1; i < 6; ++i) answer("m" + std::to_string(i), false);
  answer("m100", true);
  EXPECT_TRUE(outbox_draining(*net, id_of(b)));
  EXPECT_FALSE(outbox_draining(*net, id_of(c)));
  net::Msg more_files = msg(101);
  more_files.files.push_back(files::Attachment{});
  host->outbox[id_of(b)].push_back(more_files);
  EXPECT_TRUE(queue_message_to_peer(more_files, *net, id_of(b)).slot);
  EXPECT_EQ(sent(rx), std::vector<std::string>{"m101"}) << "files are not held back";
  answer("m101", true);
  EXPECT_TRUE(sent(rc).empty());

  // m1 is offered alone once each pause is over: 1, 2, 4, 8, 16 and 16 s while b turns it away.
  const std::vector<Clock::duration> pauses = {1s, 2s, 4s, 8s, 16s, 16s};
  for (auto pause : pauses) {
    SCOPED_TRACE(pause.count());
    now += pause - 1ms;
    tick_mail(*net);
    EXPECT_TRUE(sent(rx).empty());
    now += 1ms;
    tick_mail(*net);
    tick_mail(*net);
    EXPECT_EQ(sent(rx), std::vector<std::string>{"m1"});
    answer("m1", false);
  }
  // A send meanwhile waits behind it, and says so.
  host->outbox[id_of(b)].push_back(msg(6));
  QueuedMessage six = queue_message_to_peer(msg(6), *net, id_of(b));
  EXPECT_TRUE(six.behind);
  EXPECT_FALSE(six.slot);
  EXPECT_TRUE(sent(rx).empty());
  // Taken at last: the rest follow in order, twice as many at a time as each before is taken.
  now += 16s;
  tick_mail(*net);
  EXPECT_EQ(sent(rx), std::vector<std::string>{"m1"});
  answer("m1", true);
  EXPECT_EQ(sent(rx), (std::vector<std::string>{"m2", "m3"}));
  answer("m2", true);
  EXPECT_EQ(sent(rx), (std::vector<std::string>{"m4", "m5", "m6"}));
  for (const char* id : {"m3", "m4", "m5", "m6"}) answer(id, true);
  EXPECT_TRUE(sent(rx).empty());
  EXPECT_FALSE(outbox_draining(*net, id_of(b)));
  host->outbox[id_of(b)].push_back(msg(7));
  QueuedMessage seven = queue_message_to_peer(msg(7), *net, id_of(b));
  EXPECT_TRUE(seven.slot);
  EXPECT_EQ(sent(rx), std::vector<std::string>{"m7"}) << "the drain has ended";
}

TEST_F(PeerNet, ASendToAMachineThatIsNotConnectedOrDoesNotAnswerGivesNoAck) {
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  // Stored first, as a send does: it goes from the outbox.
  host->outbox[id_of(b)].push_back(m);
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
  EXPECT_EQ(first_round_waiting(*net), std::set<quic::EndpointId>{id_of(c)});
  first_round_done_with(*net, id_of(c));  // its dial found no way to it
  first.get();
  second.get();
  EXPECT_TRUE(first_round_waiting(*net).empty());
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
