// The connection registry: the pair's choice carried on both ends, broadcast with the outsider copy,
// snapshots, touching, and removal.
#include "fake_host.hpp"
#include "peer/connection.hpp"
#include "team/edit.hpp"
#include "team/merge.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;

// The registry carries the pair's choice: the connection taken is the one sends use, the lower end
// closes what it took before, the higher end closes nothing and falls back on the one the lower end
// took before when its own closes; once none is left the peer has no entry.
TEST_F(PeerNet, TheRegistryTakesWhatThePairChoosesAndClosesOnlyWhatTheLowerEndGaveUp) {
  for (bool me_low : {true, false}) {
    SCOPED_TRACE(me_low ? "this machine has the lower id" : "this machine has the higher id");
    auto me = id_of(a), peer = id_of(b);
    if ((me < peer) != me_low) std::swap(me, peer);
    TeamNetwork n;
    n.own_id = me;
    auto first = std::make_shared<FakeLink>(), second = std::make_shared<FakeLink>();
    auto taken = [&]() -> std::shared_ptr<PeerLink> {
      util::MutexLock lock(n.conns_mu);
      auto it = n.conns.find(peer);
      return it == n.conns.end() ? nullptr : it->second.connection;
    };
    const auto hello_at_open = pair_opened(n, peer, ConnEntry{first, {}, Clock::now(), 1, peer}, false);
    EXPECT_EQ(hello_at_open.size(), me_low ? 0u : 1u);
    EXPECT_EQ(taken(), nullptr) << "nothing is taken before the peer's hello";
    pair_opened(n, peer, ConnEntry{second, {}, Clock::now(), 2, me}, true);
    pair_hello(n, peer, 1);
    EXPECT_EQ(taken(), first);
    pair_hello(n, peer, 2);
    EXPECT_EQ(taken(), second);
    EXPECT_EQ(first->reason_, me_low ? "replaced" : "");
    EXPECT_FALSE(second->is_closed());
    second->closed_ = true;
    pair_closed(n, peer, 2);
    EXPECT_EQ(taken(), me_low ? nullptr : first);
    first->closed_ = true;
    pair_closed(n, peer, 1);
    EXPECT_EQ(taken(), nullptr);
    util::MutexLock lock(n.conns_mu);
    EXPECT_TRUE(n.pairs.empty());
  }
}

// The higher end's connection closes before the lower end's hello on the one replacing it has come:
// the teammate reads online all along, by the one that replaces it.
TEST_F(PeerNet, ATeammateReachedByTheConnectionReplacingTheTakenOneReadsOnline) {
  quic::EndpointId highest;
  highest.bytes.fill(0xff);
  net->own_id = highest;
  touch_peer_entry(*net, id_of(b), "night");
  auto [taken, rx] = connect(id_of(b));
  auto replacing = std::make_shared<FakeLink>();
  pair_opened(*net, id_of(b), ConnEntry{replacing, {}, now, 99, id_of(b)}, false);
  taken->closed_ = true;
  pair_closed(*net, id_of(b), 0);
  EXPECT_FALSE(is_connected(*net, id_of(b))) << "nothing is taken: sends queue";
  EXPECT_EQ(reaching_link(*net, id_of(b)), replacing);
  EXPECT_TRUE(snapshot_peers(*net).at(id_of(b)).online);
  replacing->unanswered = net->silent_limit;
  EXPECT_FALSE(snapshot_peers(*net).at(id_of(b)).online) << "a connection that does not answer reaches nobody";
}

// A dial whose peer says no hello in time is closed, and no other dial crosses it meanwhile.
TEST_F(PeerNet, ADialWithoutItsPeersHelloIsClosedAndHoldsOtherDialsBackUntilThen) {
  auto link = std::make_shared<FakeLink>();
  pair_opened(*net, id_of(b), ConnEntry{link, {}, now, 1, id_of(a)}, true);
  EXPECT_TRUE(pair_waiting(*net, id_of(b)));
  now += net->hello_wait - 1ms;
  pair_poll(*net);
  EXPECT_FALSE(link->is_closed());
  now += 1ms;
  EXPECT_FALSE(pair_waiting(*net, id_of(b)));
  pair_poll(*net);
  EXPECT_EQ(link->reason_, "no hello");
}

// A replaced connection that still carries something (an ack for a message just taken, a message
// awaiting its ack) closes once that is over; one with nothing under way, or whose peer no longer
// answers, closes at once.
TEST_F(PeerNet, AReplacedConnectionClosesOnceNothingIsUnderWayOnIt) {
  struct Case {
    bool busy, silent;
    bool closed_at_once;
  };
  for (const auto& c : {Case{false, false, true}, Case{true, true, true}, Case{true, false, false}}) {
    SCOPED_TRACE(::testing::Message() << "busy " << c.busy << " silent " << c.silent);
    net->own_id = quic::EndpointId{};  // the lower end, which closes what it replaced
    auto [old_link, rx] = connect(id_of(b));
    old_link->busy = c.busy;
    if (c.silent) old_link->unanswered = net->silent_limit;
    auto [new_link, rx2] = connect(id_of(b));
    EXPECT_EQ(old_link->is_closed(), c.closed_at_once);
    old_link->busy = false;
    ASSERT_TRUE(zn::test::eventually([&] { return old_link->is_closed(); }));
    EXPECT_EQ(old_link->reason_, "replaced");
    EXPECT_FALSE(new_link->is_closed());
  }
}

// A new connection opens with the queued mail, but for the messages whose sends wait for their answer
// on another connection that still answers: sent again, they would be answered "already delivered".
TEST_F(PeerNet, ANewConnectionDoesNotResendWhatWaitsForItsAnswerOnAnotherThatStillAnswers) {
  auto here = std::make_shared<FakeLink>(), answering = std::make_shared<FakeLink>(),
       closed = std::make_shared<FakeLink>(), silent = std::make_shared<FakeLink>();
  closed->closed_ = true;
  silent->unanswered = net->silent_limit;
  std::vector<std::pair<std::string, std::shared_ptr<PeerLink>>> sent_on = {
      {"on-this-one", here}, {"on-an-answering-one", answering}, {"on-a-closed-one", closed},
      {"on-a-silent-one", silent}, {"on-one-gone", std::make_shared<FakeLink>()}, {"awaited-by-c", answering}};
  for (const auto& [id, link] : sent_on) {
    net::Msg m;
    m.id = id;
    host->outbox[id_of(b)].push_back(m);
    auto slot = std::make_shared<AckSlot>();
    slot->via = link;
    util::MutexLock lock(net->pending_mu);
    net->pending[{id == "awaited-by-c" ? id_of(c) : id_of(b), id}] = slot;
  }
  net::Msg waiting_for_nobody;
  waiting_for_nobody.id = "no-send-waits";
  host->outbox[id_of(b)].push_back(waiting_for_nobody);
  sent_on[4].second.reset();  // that connection is gone
  std::vector<std::string> opened;
  for (const auto& m : mail_to_open_with(*net, *host, id_of(b), here.get())) opened.push_back(m.key.id);
  EXPECT_EQ(opened, (std::vector<std::string>{"on-this-one", "on-a-closed-one", "on-a-silent-one", "on-one-gone",
                                              "awaited-by-c", "no-send-waits"}));
}

TEST_F(PeerNet, BroadcastSendsAnOutsiderTheLedgerWithoutLinkInvitesOrProofs) {
  auto ledger = *host->ledger;
  ledger.link = team::Signed<team::Link>{team::Link{"secret", 1}, f.public_key(), "00"};
  ledger.invites["h"] = team::Signed<team::Invite>{};
  ledger.attestations[team::key_hex(f.public_key())] = "proof-of-ann";
  ledger.members[team::key_hex(c.public_key())].body.active = false;
  auto [lb, rb] = connect(id_of(b));
  auto [lc, rc] = connect(id_of(c));
  broadcast(*net, net::Wire{net::wire::State{ledger}});
  auto to_b = rb.try_recv(), to_c = rc.try_recv();
  ASSERT_TRUE(to_b && to_c);
  const auto& full = std::get<net::wire::State>(to_b->kind).state;
  const auto& outsider = std::get<net::wire::State>(to_c->kind).state;
  EXPECT_TRUE(full.link.has_value());
  EXPECT_EQ(full.invites.size(), 1u);
  EXPECT_FALSE(outsider.link.has_value());
  EXPECT_TRUE(outsider.invites.empty());
  EXPECT_TRUE(outsider.attestations.empty());
  EXPECT_EQ(full.attestations, ledger.attestations);
  // Its own removal and what checks it, nothing more (team::for_former_member).
  EXPECT_EQ(outsider.members.at(team::key_hex(c.public_key())), ledger.members.at(team::key_hex(c.public_key())));
  EXPECT_EQ(outsider, team::for_former_member(ledger, c.public_key()));
  // a writer that has ended drops its copy; the others still get theirs
  rb.close();
  broadcast(*net, net::Wire{net::wire::PresenceFrame{}});
  EXPECT_TRUE(rc.try_recv().has_value());
}

TEST_F(PeerNet, SnapshotMarksOnlyConnectedPeersOnlineAndTouchAddsAKnownNameOnce) {
  {
    util::MutexLock lock(net->peers_mu);
    net->peers[id_of(b)] = PeerEntry{{}, 5, true};
    net->peers[id_of(c)] = PeerEntry{{}, 6, true};
  }
  auto conn = connect(id_of(b));
  auto snap = snapshot_peers(*net);
  EXPECT_TRUE(snap.at(id_of(b)).online);
  EXPECT_FALSE(snap.at(id_of(c)).online);

  touch_peer_entry(*net, id_of(c), "night");
  touch_peer_entry(*net, id_of(c), "night");
  touch_peer_entry(*net, id_of(f), "day");
  util::MutexLock lock(net->peers_mu);
  EXPECT_EQ(net->peers.at(id_of(c)).presence.known, std::vector<std::string>{"night"});
  EXPECT_EQ(net->peers.at(id_of(c)).last_seen, 6);
  EXPECT_EQ(net->peers.at(id_of(f)).presence.known, std::vector<std::string>{"day"});
  EXPECT_EQ(net->peers.at(id_of(f)).last_seen, wall);
}

// The removed machine's connections close 2 s after its removal, unless by then it is a member again
// (invited back at once): the connection it came back on stays.
TEST_F(PeerNet, RemovalClosesThePeersConnectionWith403AfterTwoSeconds) {
  for (const bool back : {false, true}) {
    SCOPED_TRACE(back ? "invited back meanwhile" : "still out");
    team::TeamState ledger = *host->ledger;
    team::remove_member(ledger, f, b.public_key(), "bob", "b1");
    if (back) team::put_member(ledger, f, b.public_key(), "bob", "b1", true);
    host->ledger = ledger;
    ASSERT_EQ(host->is_member(id_of(b)), back);
    auto [link, rx] = connect(id_of(b));
    run(remove_peer(net, id_of(b)));
    EXPECT_EQ(link->code_, back ? 0u : 403u);
    EXPECT_EQ(link->reason_, back ? "" : "removed from the team");
    EXPECT_EQ(is_connected(*net, id_of(b)), back);
  }
}

// A connection whose peer has left a keep-alive or a message unanswered for 5 s (a cut path, a stopped
// process) counts as offline wherever presence is read, with the time it was last heard, and as
// online again as soon as the peer answers.
TEST_F(PeerNet, AConnectionWhosePeerStoppedAnsweringCountsAsOfflineUntilItAnswersAgain) {
  auto [link, rx] = connect(id_of(b));
  wall -= 600'000;
  touch_peer_entry(*net, id_of(b), "night");
  wall += 600'000;
  struct Step {
    std::chrono::milliseconds unanswered;
    bool online;
  };
  for (const auto& step : {Step{0ms, true}, Step{4999ms, true}, Step{5000ms, false}, Step{90'000ms, false},
                           Step{0ms, true}}) {
    SCOPED_TRACE(step.unanswered.count());
    link->unanswered = step.unanswered;
    EXPECT_EQ(is_connected(*net, id_of(b)), step.online);
    EXPECT_EQ(answering_peers(*net).count(id_of(b)), step.online ? 1u : 0u);
    const auto peers = snapshot_peers(*net);
    EXPECT_EQ(peers.at(id_of(b)).online, step.online);
    EXPECT_EQ(peers.at(id_of(b)).last_seen, step.online ? wall - 600'000 : wall - step.unanswered.count());
  }
}


// Who counts as a teammate among the peers: the ledger's replay, not a record's own flag. carol let
// dave in, then ann removed carol; carol's later admission of eve is flagged active but came from a
// machine already out, so eve is no member. dave, let in before, stays.
TEST(MemberPeers, ARecordFlaggedActiveWhoseSignerWasRemovedMakesNoMember) {
  using namespace team::testing;
  const auto ann = machine_key(1), carol = machine_key(3), dave = machine_key(4), eve = machine_key(5),
             stranger = machine_key(6);
  team::TeamState t = founded(ann, "ann");
  admit(t, ann, carol, "carol", "c1", 1100);
  admit(t, carol, dave, "dave", "d1", 1200);
  t.members[team::key_hex(carol.public_key())] = member_record(ann, carol, "carol", "c1", false, 2000);
  admit(t, carol, eve, "eve", "e1", 3000);
  ASSERT_TRUE(t.members.at(team::key_hex(eve.public_key())).body.active);

  std::map<quic::EndpointId, PeerEntry> peers;
  for (const auto* k : {&ann, &carol, &dave, &eve, &stranger}) peers[quic::EndpointId{k->public_key()}].online = true;
  std::vector<std::string> found;
  const team::HeldLedger held(t);
  for (const auto& [member, id, peer] : member_peers(held, peers)) {
    EXPECT_EQ(member->body.endpoint, id->bytes);
    EXPECT_EQ(peer, &peers.at(*id));
    found.push_back(member->body.person);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ann", "dave"}));
}

}  // namespace zn::peer::testing
