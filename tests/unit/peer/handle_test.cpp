// Received frames: membership before anything, the hello, presence bounds, messages answered with an
// ack, and acks that answer only the waiter of the peer the message went to.
#include "crypto/encoding.hpp"
#include "fake_host.hpp"
#include "peer/outbox.hpp"
#include "peer/handle.hpp"
#include "peer/send.hpp"
#include "wait.hpp"

#include <atomic>
#include <future>
#include <thread>

namespace zn::peer::testing {

using namespace std::chrono_literals;

class Handle : public PeerNet {
 protected:
  // The error text of handling `frame` from `peer`, or "" when it went through. The error is read on the
  // runtime's thread that raised it: rethrown here through the future, its last release there was ordered
  // only by libstdc++'s uninstrumented count, which ThreadSanitizer reported as a race.
  std::string handle(net::Wire frame, const quic::EndpointId& peer, rt::Sender<net::Wire> writer = {}) {
    return run(error_text_of(handle_wire(std::move(frame), net, std::move(writer), peer)));
  }
  static asio::awaitable<std::string> error_text_of(asio::awaitable<void> step) {
    try {
      co_await std::move(step);
    } catch (const Error& e) {
      co_return e.short_form();
    }
    co_return "";
  }
  std::string team() { return host->ledger->id; }
  // Every merge from now on turns the held ledger into a copy of it named `name`, which is returned.
  team::TeamState merges_into(const char* name) {
    team::TeamState t = *host->ledger;
    t.meta.body.name = name;
    host->merge.kind = MergeOutcome::Kind::changed;
    host->merge.merged = t;
    host->merge.still_in = true;
    host->merge.relay_changed = false;
    return t;
  }
  // The first merge from now on waits, once it has begun, until release_first_merge().
  void hold_first_merge() {
    std::shared_future<void> released = release_.get_future().share();
    host->on_merge = [this, released] {
      if (merges_started_++ == 0) released.wait();
    };
  }
  // Waits until `n` merges have begun.
  void wait_merges_started(int n) {
    zn::test::eventually([&] { return merges_started_ >= n; });
  }
  void release_first_merge() { release_.set_value(); }
  // Waits until every merged ledger's delayed forward has run: all it was going to send has been sent.
  void wait_forwards() {
    EXPECT_TRUE(zn::test::eventually([&] { return net->forwards_waiting == 0; })) << "forwards still waiting";
  }
  // Waits until no merge of a received ledger runs or waits.
  void settle() {
    EXPECT_TRUE(zn::test::eventually([&] {
      util::MutexLock lock(net->merges_mu);
      return net->merges.empty();
    })) << "merges still running";
  }

 private:
  std::promise<void> release_;
  std::atomic<int> merges_started_{0};
};

TEST_F(Handle, EveryKindFromAMachineThatIsNoLongerActiveIsRefusedBeforeItIsRead) {
  host->ledger->members[team::key_hex(c.public_key())].body.active = false;
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  const std::vector<net::Wire> frames = {net::Wire{net::wire::Hello{team(), 1}}, net::Wire{net::wire::State{*host->ledger}}, net::Wire{net::wire::PresenceFrame{}}, net::Wire{net::wire::MsgFrame{m}},
                                    net::Wire{net::wire::Ack{"x", "delivered", ""}}};
  for (const auto& frame : frames) {
    EXPECT_EQ(handle(frame, id_of(c)), short_id(id_of(c)) + " is no longer a member");
    // a machine that never was a member
    EXPECT_EQ(handle(frame, quic::EndpointId{team::testing::machine_key(9).public_key()}),
              short_id(quic::EndpointId{team::testing::machine_key(9).public_key()}) + " is no longer a member");
  }
  EXPECT_TRUE(host->stored.empty());
  EXPECT_TRUE(host->acks.empty());
  EXPECT_TRUE(host->accepted.empty());
}

TEST_F(Handle, HelloOfAnotherTeamEndsTheConnectionAnotherProtocolOnlyLogs) {
  std::string upper = team();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(handle(net::Wire{net::wire::Hello{upper, 1}}, id_of(b)), "peer is in a different team");
  EXPECT_EQ(handle(net::Wire{net::wire::Hello{team(), 2}}, id_of(b)), "");
  const std::string id = team();
  host->ledger.reset();
  EXPECT_EQ(handle(net::Wire{net::wire::Hello{id, 1}}, id_of(b)), short_id(id_of(b)) + " is no longer a member");
}

TEST_F(Handle, PresenceIsBoundedStoredWithTheArrivalTimeAndReplacesTheEntry) {
  net::Presence p;
  for (int i = 0; i < 250; ++i) {
    net::PeerSession s;
    s.name = i == 0 ? "!!!" : "s" + std::to_string(i);
    s.status = "a\tb   c";
    s.doing = " \x01 ";
    p.sessions.push_back(s);
  }
  p.features.assign(25, "Files");
  touch_peer_entry(*net, id_of(b), "old");
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(b)), "");
  ASSERT_EQ(host->stored.size(), 1u);
  const net::Presence& kept = host->stored[0].presence;
  EXPECT_EQ(kept.sessions.size(), 199u);
  EXPECT_EQ(kept.sessions[0].name, "s1");
  EXPECT_EQ(kept.sessions[0].status, "a b c");
  EXPECT_FALSE(kept.sessions[0].doing.has_value());
  EXPECT_EQ(kept.features.size(), 20u);
  EXPECT_EQ(kept.features[0], "files");
  EXPECT_EQ(host->stored[0].at, wall);
  util::MutexLock lock(net->peers_mu);
  EXPECT_EQ(net->peers.at(id_of(b)).presence, kept);
  EXPECT_TRUE(net->peers.at(id_of(b)).online);
}

TEST_F(Handle, AMessageIsAnsweredWithTheMailSidesOutcomeOrRefusedWithItsError) {
  auto [tx, rx] = rt::channel<net::Wire>(runtime->executor());
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  EXPECT_EQ(handle(net::Wire{net::wire::MsgFrame{m}}, id_of(b), tx), "");
  host->refuse = "no session called ann/x on a1";
  EXPECT_EQ(handle(net::Wire{net::wire::MsgFrame{m}}, id_of(b), tx), "");
  auto first = std::get<net::wire::Ack>(rx.try_recv()->kind), second = std::get<net::wire::Ack>(rx.try_recv()->kind);
  EXPECT_EQ(first.state, "delivered");
  EXPECT_EQ(first.id, m.id);
  EXPECT_EQ(second.state, "refused");
  EXPECT_EQ(second.note, "no session called ann/x on a1");
}

// Only a refusal of the message itself is final; a failure to store it here (a full disk, a locked
// store) asks the sender to keep it and send it again. Both are logged.
TEST_F(Handle, AMessageThatCannotBeStoredIsAskedForAgainOnlyARefusalIsFinal) {
  auto [tx, rx] = rt::channel<net::Wire>(runtime->executor());
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  struct Case {
    std::optional<std::string> refuse, fail;
    std::string state, note_start, logged;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "database or disk is full", "retry", "queued: not taken yet (database or disk is full)",
       "message " + m.id + " from " + short_id(id_of(b)) + " not taken now, asked for again: database or disk is full"},
      {std::nullopt, "database is locked", "retry", "queued: not taken yet (database is locked)", "asked for again"},
      {"no session called ann/x on a1", std::nullopt, "refused", "no session called ann/x on a1",
       "refused message " + m.id + " from " + short_id(id_of(b)) + ": no session called ann/x on a1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " " + c.note_start);
    host->refuse = c.refuse;
    host->fail = c.fail;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(net::Wire{net::wire::MsgFrame{m}}, id_of(b), tx), "") << "the connection stays";
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto answer = rx.try_recv();
    ASSERT_TRUE(answer);
    const auto& ack = std::get<net::wire::Ack>(answer->kind);
    EXPECT_EQ(ack.id, m.id);
    EXPECT_EQ(ack.state, c.state);
    EXPECT_TRUE(ack.note.starts_with(c.note_start)) << ack.note;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
}

// The sender reads an ack's state word once: "retry" keeps the outbox row, "refused" deletes it
// uncounted and is logged, any other word is a message taken and counted.
TEST_F(Handle, AnAcksStateWordDecidesTheOutboxRowAndARefusalIsLogged) {
  struct Case {
    std::string state;
    bool row_deleted, counted, logged;
  };
  const std::vector<Case> cases = {
      {"retry", false, false, false},   {"refused", true, false, true},   {"delivered", true, true, false},
      {"held", true, true, false},      {"queued", true, true, false},    {"Refused", true, true, false},
      {"some newer word", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    host->acks.clear();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle(net::Wire{net::wire::Ack{"01ARZ3NDEKTSV4RRFFQ69G5FAV", c.state, "why"}}, id_of(b)), "");
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(host->acks.size(), c.row_deleted ? 1u : 0u);
    if (c.row_deleted) EXPECT_EQ(host->acks[0].count, c.counted);
    EXPECT_EQ(log.find(short_id(id_of(b)) + " refused message 01ARZ3NDEKTSV4RRFFQ69G5FAV: why") != std::string::npos,
              c.logged)
        << log;
  }
}

TEST_F(Handle, AMessageWhoseIdIsNotAUlidIsRefusedWithoutEchoingIt) {
  auto [tx, rx] = rt::channel<net::Wire>(runtime->executor());
  const std::vector<std::string> ids = {"", "x", "01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FA",
                                        "01ARZ3NDEKTSV4RRFFQ69G5FAV ", "81ARZ3NDEKTSV4RRFFQ69G5FAV",
                                        "01ARZ3NDEKTSV4RRFFQ69G5FAL", std::string(1 << 20, '0')};
  for (const auto& id : ids) {
    SCOPED_TRACE(id.substr(0, 40));
    net::Msg m;
    m.id = id;
    EXPECT_EQ(handle(net::Wire{net::wire::MsgFrame{m}}, id_of(b), tx), "") << "the connection stays";
    auto answer = rx.try_recv();
    ASSERT_TRUE(answer);
    const auto& ack = std::get<net::wire::Ack>(answer->kind);
    EXPECT_EQ(ack.id, "");
    EXPECT_EQ(ack.state, "refused");
    EXPECT_EQ(ack.note, "malformed message");
  }
  EXPECT_TRUE(host->accepted.empty()) << "never handed to the mail side";
}

TEST_F(Handle, AThirdMembersAckLeavesTheWaiterAndTheRowOfTheMachineTheMessageWentTo) {
  auto [link, rx] = connect(id_of(b));
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  auto waiting = asio::co_spawn(asio::make_strand(runtime->executor()), send_message_to_peer(m, "bob/night", net, id_of(b), 0),
                                asio::use_future);
  // wait until the frame is queued (the waiter is registered before)
  zn::test::eventually([&] { return rx.try_recv().has_value(); });
  EXPECT_EQ(handle(net::Wire{net::wire::Ack{m.id, "delivered", "from c"}}, id_of(c)), "");
  {
    util::MutexLock lock(net->pending_mu);
    EXPECT_EQ(net->pending.count({id_of(b), m.id}), 1u);
  }
  ASSERT_EQ(host->acks.size(), 1u);
  EXPECT_EQ(host->acks[0].peer, id_of(c));  // the host deletes only c's row of that id
  EXPECT_EQ(handle(net::Wire{net::wire::Ack{m.id, "retry", "busy"}}, id_of(b)), "");
  EXPECT_EQ(host->acks.size(), 1u);  // a retry keeps the row
  auto result = waiting.get();
  ASSERT_TRUE(result.ack);
  EXPECT_EQ(result.ack, Ack::retry("busy"));
  util::MutexLock lock(net->pending_mu);
  EXPECT_TRUE(net->pending.empty());
}

// Until a new connection's opening has sent the pair's mail, a send goes on the connection the mail
// went on before, behind what was queued before it; the opening then sends the queue from its head, in
// order, and the send's answer reaches it whichever copy is answered. A notice, outside the pair's
// order, goes at once on the connection taken.
TEST_F(Handle, MailSentBeforeAConnectionsOpeningGoesInOrderAndTheOpeningSendsTheQueueFromItsHead) {
  net::Msg older, mail, notice;
  older.id = "01ARZ3NDEKTSV4RRFFQ69G5FAT";
  older.sent_at = 1;
  mail.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  mail.sent_at = 2;
  notice.id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  host->outbox[id_of(b)] = {older};
  auto [link, rx] = connect(id_of(b));
  auto ids = [](rt::Receiver<net::Wire>& r) {
    std::vector<std::string> out;
    while (auto w = r.try_recv()) out.push_back(std::get<net::wire::MsgFrame>(w->kind).msg.id);
    return out;
  };
  EXPECT_EQ(ids(rx), std::vector<std::string>{older.id}) << "the first opening";
  auto next = std::make_shared<FakeLink>();
  auto [tx2, rx2] = rt::channel<net::Wire>(runtime->executor());
  const std::uint64_t serial = net->next_serial++;
  open_and_take(*net, id_of(b), ConnEntry{next, tx2, now, serial, id_of(b)});
  host->outbox[id_of(b)].push_back(mail);
  QueuedMessage queued = queue_message_to_peer(mail, *net, id_of(b));
  ASSERT_TRUE(queued.slot) << "its answer is awaited";
  EXPECT_EQ(ids(rx), std::vector<std::string>{mail.id}) << "behind what went before it";
  ASSERT_TRUE(queue_message_to_peer(notice, *net, id_of(b), false).slot);
  EXPECT_EQ(ids(rx2), std::vector<std::string>{notice.id});
  mail_taken(*net, id_of(b), serial, host->outbox_items(id_of(b)));
  EXPECT_EQ(ids(rx2), (std::vector<std::string>{older.id, mail.id})) << "the opening, from the head";
  EXPECT_EQ(handle(net::Wire{net::wire::Ack{mail.id, "queued", "taken"}}, id_of(b)), "");
  auto answer = asio::co_spawn(asio::make_strand(runtime->executor()),
                               await_answer(net, std::move(queued), Clock::now() + zn::test::kHangGuard),
                               asio::use_future);
  EXPECT_EQ(answer.get(), Ack::from_wire("queued", "taken"));
}

TEST_F(Handle, ARefusedAckDeletesTheRowWithoutCountingASentMessage) {
  EXPECT_EQ(handle(net::Wire{net::wire::Ack{"id1", "refused", "no"}}, id_of(b)), "");
  EXPECT_EQ(handle(net::Wire{net::wire::Ack{"id2", "delivered", ""}}, id_of(b)), "");
  ASSERT_EQ(host->acks.size(), 2u);
  EXPECT_FALSE(host->acks[0].count);
  EXPECT_TRUE(host->acks[1].count);
}

TEST_F(Handle, AChangedLedgerGoesToEveryConnectedPeerAndRemovalRestarts) {
  auto [lb, rb] = connect(id_of(b));
  host->merge.kind = MergeOutcome::Kind::changed;
  // the merge added to what b sent, so b lacks the result and gets it too
  host->merge.merged = *host->ledger;
  host->merge.merged->meta.body.name = "merged";
  host->merge.still_in = false;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  EXPECT_TRUE(std::holds_alternative<net::wire::State>(rb.try_recv()->kind));
  EXPECT_EQ(host->forgot, 1);
  EXPECT_EQ(host->exits, 1);

  host->merge.still_in = true;
  host->merge.relay_changed = false;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  EXPECT_EQ(host->exits, 1);
  host->merge.relay_changed = true;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  EXPECT_EQ(host->exits, 2);
  // a merge that did nothing, or failed, sends nothing
  while (rb.try_recv()) {
  }
  host->merge.kind = MergeOutcome::Kind::failed;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  EXPECT_FALSE(rb.try_recv().has_value());
}

TEST_F(Handle, ARemovalTheHostHasNotSavedDoesNotRestart) {
  // A restart would reload the saved ledger: the host restarts once its save lands.
  host->merge.kind = MergeOutcome::Kind::changed;
  host->merge.merged = *host->ledger;
  host->merge.still_in = false;
  host->removal_saved = false;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  EXPECT_EQ(host->forgot, 1);
  EXPECT_EQ(host->exits, 0);
}

// A teammate's ledger that arrives while this machine leaves: it still goes on to the peers, but the
// leave, which sends the leaving record, forgets the team and restarts; the merge does neither.
TEST_F(Handle, AMergeThatFindsThisMachineLeavingLeavesTheRestToTheLeave) {
  auto [lb, rb] = connect(id_of(b));
  host->merge.kind = MergeOutcome::Kind::changed;
  host->merge.merged = *host->ledger;
  host->merge.merged->meta.body.name = "merged";
  host->merge.still_in = false;
  host->merge.leaving = true;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  auto sent = rb.try_recv();
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(std::holds_alternative<net::wire::State>(sent->kind));
  EXPECT_EQ(std::get<net::wire::State>(sent->kind).state.meta.body.name, "merged");
  EXPECT_EQ(host->forgot, 0);
  EXPECT_EQ(host->exits, 0);
}

// A join makes every member pass the new ledger on: each copy a member already holds, or merges right
// now, costs it no merge, and no member sends it to a peer that has shown it holds it.
TEST_F(Handle, ALedgerHeldOrBeingMergedIsNotMergedAgainNorSentToAPeerHoldingIt) {
  net->forward_delay = 50ms;
  auto [lb, rb] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  const team::TeamState joined = merges_into("joined");

  hold_first_merge();
  EXPECT_EQ(handle(net::Wire{net::wire::State{joined}}, id_of(b)), "");
  wait_merges_started(1);
  // the same ledger from c while b's copy is merged
  EXPECT_EQ(handle(net::Wire{net::wire::State{joined}}, id_of(c)), "");
  release_first_merge();
  settle();
  {
    std::lock_guard lock(host->mu);
    EXPECT_EQ(host->merged_names, std::vector<std::string>{"joined"});
  }
  // b and c both sent it: neither gets it back, not even after the delay
  wait_forwards();
  EXPECT_FALSE(rb.try_recv().has_value());
  EXPECT_FALSE(rc.try_recv().has_value());
  // held now, it is recognised from its bytes alone
  EXPECT_TRUE(peer_holds_ledger(*net, id_of(b), ledger_digest(joined)));
  EXPECT_EQ(handle(net::Wire{net::wire::State{joined}}, id_of(b)), "");
  settle();
  {
    std::lock_guard lock(host->mu);
    EXPECT_EQ(host->merged_names.size(), 1u);
  }
  // a later change made here goes to both at once, and once
  team::TeamState edited = joined;
  edited.meta.body.name = "edited";
  broadcast(*net, net::Wire{net::wire::State{edited}});
  EXPECT_TRUE(rb.try_recv().has_value());
  EXPECT_TRUE(rc.try_recv().has_value());
  broadcast(*net, net::Wire{net::wire::State{edited}});
  EXPECT_FALSE(rb.try_recv().has_value());
  EXPECT_FALSE(rc.try_recv().has_value());
}

// The next frame `rx` receives (none only past the hang guard).
std::optional<net::Wire> next_frame(rt::Receiver<net::Wire>& rx) {
  std::optional<net::Wire> frame;
  zn::test::eventually([&] { return (frame = rx.try_recv()).has_value(); });
  return frame;
}

// A merged change goes on as a hello naming the ledger held now; the ledger itself follows only to a
// member that has not said, by then, that it holds it. So members that all hear the change's author
// exchange hellos, while a member only this machine reaches still gets the ledger.
TEST_F(Handle, AMergedChangeIsAnnouncedAndTheLedgerFollowsOnlyToMembersThatDidNotSayTheyHoldIt) {
  net->forward_delay = 1s;
  auto [lb, rb] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  auto [lf, rf] = connect(id_of(f));
  const team::TeamState next = merges_into("next");
  const std::string held = crypto::hex(ledger_digest(next));

  // b sent exactly the merged ledger: it gets nothing; c and f hear which ledger is held here
  EXPECT_EQ(handle(net::Wire{net::wire::State{next}}, id_of(b)), "");
  settle();
  EXPECT_FALSE(rb.try_recv().has_value());
  for (auto* rx : {&rc, &rf}) {
    auto notice = rx->try_recv();
    ASSERT_TRUE(notice.has_value());
    ASSERT_TRUE(std::holds_alternative<net::wire::Hello>(notice->kind));
    EXPECT_EQ(std::get<net::wire::Hello>(notice->kind), (net::wire::Hello{team(), net::kProtocolVersion, held}));
  }
  // f says it holds it too; c says nothing
  EXPECT_EQ(handle(net::Wire{net::wire::Hello{team(), net::kProtocolVersion, held}}, id_of(f)), "");
  auto to_c = next_frame(rc);
  ASSERT_TRUE(to_c.has_value());
  ASSERT_TRUE(std::holds_alternative<net::wire::State>(to_c->kind));
  EXPECT_EQ(std::get<net::wire::State>(to_c->kind).state.meta.body.name, "next");
  wait_forwards();
  EXPECT_FALSE(rf.try_recv().has_value());
  EXPECT_FALSE(rb.try_recv().has_value());
  EXPECT_FALSE(rc.try_recv().has_value());

  // A merge that adds to what its sender had: the sender lacks the result and gets it at once.
  team::TeamState more = next;
  more.meta.body.name = "more";
  host->merge.merged = more;
  team::TeamState from_b = next;
  from_b.meta.body.name = "from b";
  EXPECT_EQ(handle(net::Wire{net::wire::State{from_b}}, id_of(b)), "");
  settle();
  auto to_b = rb.try_recv();
  ASSERT_TRUE(to_b.has_value());
  ASSERT_TRUE(std::holds_alternative<net::wire::State>(to_b->kind));
  EXPECT_EQ(std::get<net::wire::State>(to_b->kind).state.meta.body.name, "more");

  // A ledger replaced by a newer one before the delay ends is not sent: the newer one follows instead.
  team::TeamState newest = more;
  newest.meta.body.name = "newest";
  host->merge.merged = newest;
  from_b.meta.body.name = "from b again";
  EXPECT_EQ(handle(net::Wire{net::wire::State{from_b}}, id_of(b)), "");
  settle();
  // The first ledger f is sent, after the delay, is the newest.
  std::vector<std::string> to_f;
  auto take = [&] {
    while (auto frame = rf.try_recv())
      if (auto* st = std::get_if<net::wire::State>(&frame->kind)) to_f.push_back(st->state.meta.body.name);
    return !to_f.empty();
  };
  ASSERT_TRUE(zn::test::eventually(take));
  take();
  EXPECT_EQ(to_f, std::vector<std::string>{"newest"});
}

// In a join the members' announcements cross: most reach a member before its own merge of the ledger
// they name. That member still announces it to them once its merge lands, or each of them would send it
// the whole ledger when its delay ends. A member that sent the ledger itself is owed nothing.
TEST_F(Handle, AMemberThatAnnouncedTheLedgerBeforeItWasMergedHereIsToldItIsHeldHere) {
  net->forward_delay = 50ms;
  auto [lb, rb] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  auto [lf, rf] = connect(id_of(f));
  const team::TeamState next = merges_into("next");
  const std::string held = crypto::hex(ledger_digest(next));

  // c and f announce it before it arrives here; c then also sends it, while b's copy is merged
  for (const auto& peer : {id_of(c), id_of(f)})
    EXPECT_EQ(handle(net::Wire{net::wire::Hello{team(), net::kProtocolVersion, held}}, peer), "");
  hold_first_merge();
  EXPECT_EQ(handle(net::Wire{net::wire::State{next}}, id_of(b)), "");
  wait_merges_started(1);
  EXPECT_EQ(handle(net::Wire{net::wire::State{next}}, id_of(c)), "");
  release_first_merge();
  settle();
  wait_forwards();

  std::vector<net::Wire> to_f;
  while (auto frame = rf.try_recv()) to_f.push_back(std::move(*frame));
  const std::vector<net::Wire> one_notice{net::Wire{net::wire::Hello{team(), net::kProtocolVersion, held}}};
  EXPECT_EQ(to_f, one_notice);
  EXPECT_FALSE(rb.try_recv().has_value());
  EXPECT_FALSE(rc.try_recv().has_value());
  // told once: the next change goes on as usual
  team::TeamState later = next;
  later.meta.body.name = "later";
  host->merge.merged = later;
  EXPECT_EQ(handle(net::Wire{net::wire::State{later}}, id_of(b)), "");
  settle();
  const std::string later_held = crypto::hex(ledger_digest(later));
  for (auto* rx : {&rc, &rf}) {
    auto notice = rx->try_recv();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(*notice, (net::Wire{net::wire::Hello{team(), net::kProtocolVersion, later_held}}));
  }
}

// A machine that is no longer an active member gets the reduced ledger at once, never a hello: that is
// how a removed machine learns it was removed before its connection is closed.
TEST_F(Handle, AMachineOutsideTheTeamGetsTheReducedLedgerAtOnce) {
  net->forward_delay = 50ms;
  auto [lc, rc] = connect(id_of(c));
  team::TeamState without_c = *host->ledger;
  without_c.members[team::key_hex(c.public_key())].body.active = false;
  host->merge.kind = MergeOutcome::Kind::changed;
  host->merge.merged = without_c;
  host->merge.still_in = true;
  host->merge.relay_changed = false;
  EXPECT_EQ(handle(net::Wire{net::wire::State{*host->ledger}}, id_of(b)), "");
  settle();
  auto to_c = rc.try_recv();
  ASSERT_TRUE(to_c.has_value());
  ASSERT_TRUE(std::holds_alternative<net::wire::State>(to_c->kind));
  EXPECT_EQ(std::get<net::wire::State>(to_c->kind).state, team_state_for_outsider(without_c, id_of(c)));
  wait_forwards();
  EXPECT_FALSE(rc.try_recv().has_value());
}

TEST(LedgerDigest, OnlyAStateFramesTextHasOneAndItIsTheLedgersOwn) {
  team::TeamState t = team::testing::founded(team::testing::machine_key(1));
  const std::string text = net::serialize_wire(net::Wire{net::wire::State{t}});
  ASSERT_TRUE(ledger_digest(text).has_value());
  EXPECT_EQ(*ledger_digest(text), ledger_digest(t));
  EXPECT_FALSE(ledger_digest(net::serialize_wire(net::Wire{net::wire::PresenceFrame{}})).has_value());
  EXPECT_FALSE(ledger_digest(net::serialize_wire(net::Wire{net::wire::Hello{t.id, net::kProtocolVersion}})).has_value());
  // one byte apart is another ledger
  t.meta.body.name += "x";
  EXPECT_NE(*ledger_digest(text), ledger_digest(t));
}

// While a peer's ledger is merged, the frames it sends next are read on; of the ledgers that arrive
// meanwhile only the newest is merged after it. Another peer's ledger is not held up.
TEST_F(Handle, OneMergePerPeerAndTheNewestWaitingLedgerReplacesTheOthers) {
  hold_first_merge();
  auto named = [&](const char* name) {
    team::TeamState t = *host->ledger;
    t.meta.body.name = name;
    return net::Wire{net::wire::State{t}};
  };
  EXPECT_EQ(handle(named("first"), id_of(b)), "");
  wait_merges_started(1);
  EXPECT_EQ(handle(named("second"), id_of(b)), "");
  EXPECT_EQ(handle(named("third"), id_of(b)), "");
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{}}, id_of(b)), "");  // read while the merge runs
  EXPECT_EQ(handle(named("from-c"), id_of(c)), "");
  wait_merges_started(2);
  {
    std::lock_guard lock(host->mu);
    EXPECT_EQ(host->merged_names, std::vector<std::string>{"from-c"});
  }
  release_first_merge();
  settle();
  std::lock_guard lock(host->mu);
  EXPECT_EQ(host->merged_names, (std::vector<std::string>{"from-c", "first", "third"}));
}

TEST_F(Handle, APeersPresenceIsStoredAtMostOnceASecondAndTheRegistryKeepsTheNewest) {
  net::Presence p;
  p.known = {"one"};
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(b)), "");
  p.known = {"two"};
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(b)), "");
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(c)), "");  // another peer has its own second
  ASSERT_EQ(host->stored.size(), 2u);
  {
    util::MutexLock lock(net->peers_mu);
    EXPECT_EQ(net->peers.at(id_of(b)).presence.known, std::vector<std::string>{"two"});
  }
  now += 999ms;
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(b)), "");
  EXPECT_EQ(host->stored.size(), 2u);
  now += 1ms;
  EXPECT_EQ(handle(net::Wire{net::wire::PresenceFrame{p}}, id_of(b)), "");
  ASSERT_EQ(host->stored.size(), 3u);
  EXPECT_EQ(host->stored[2].presence.known, std::vector<std::string>{"two"});
}

TEST(CleanPresence, NamesAndListsAreBounded) {
  net::Presence p;
  for (int i = 0; i < 120; ++i) p.known.push_back(i == 3 ? "%%" : "Name " + std::to_string(i));
  p.kept = {"Ünïcode Name", ""};
  p.features = {"", "terminals"};
  net::PeerSession s;
  s.name = std::string(100, 'x');
  s.agent = std::string(50, 'y');
  s.cwd = std::string(300, 'c');
  s.repo = std::string(150, 'r');
  s.branch = "main";
  p.sessions.push_back(s);
  net::Presence out = clean_presence(p);
  EXPECT_EQ(out.known.size(), 99u);  // the first 100, one of which slugs to nothing
  EXPECT_EQ(out.known[0], "name-0");
  EXPECT_EQ(out.kept, std::vector<std::string>{"unicode-name"});
  EXPECT_EQ(out.features, (std::vector<std::string>{"", "terminals"}));
  ASSERT_EQ(out.sessions.size(), 1u);
  EXPECT_LE(out.sessions[0].name.size(), 64u);
  EXPECT_LE(out.sessions[0].agent.size(), 32u);
  EXPECT_EQ(out.sessions[0].cwd.size(), 200u);
  EXPECT_EQ(out.sessions[0].repo->size(), 100u);
}

}  // namespace zn::peer::testing
