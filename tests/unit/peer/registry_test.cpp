// The connection registry: the duplicate rule from both sides, broadcast with the outsider copy,
// snapshots, touching, and removal.
#include "fake_host.hpp"
#include "peer/connection.hpp"
#include "team/merge.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;

TEST_F(PeerNet, DuplicateRuleKeepsTheConnectionTheLowerIdDialedFromBothSides) {
  // Each row: this machine, the peer, who dialed the registered entry and the new one, how long after
  // the first the second registers, whether the old one had already ended; what stays.
  struct Case {
    bool me_low;
    bool old_by_low, new_by_low;
    Clock::duration after;
    bool old_closed;
    bool new_kept;
    std::string old_close, new_close;
  };
  const std::vector<Case> cases = {
      // the lower id's connection is young: the newer one from the higher id gives way
      {true, true, false, 4900ms, false, false, "", "duplicate connection"},
      {false, true, false, 4900ms, false, false, "", "duplicate connection"},
      // at 5 s and after, the newer one replaces it
      {true, true, false, 5s, false, true, "replaced", ""},
      {false, true, false, 5s, false, true, "replaced", ""},
      // the newer one is the lower id's: it replaces whatever is there
      {true, false, true, 1s, false, true, "replaced", ""},
      {false, false, true, 1s, false, true, "replaced", ""},
      // both from the higher id: the newer one replaces
      {true, false, false, 1s, false, true, "replaced", ""},
      // an entry whose connection has ended is replaced whoever dialed
      {true, true, false, 1s, true, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "me_low " << c.me_low << " old_by_low " << c.old_by_low << " new_by_low "
                                    << c.new_by_low << " after " << c.after.count());
    auto me = id_of(a), peer = id_of(b);
    if ((me < peer) != c.me_low) std::swap(me, peer);
    TeamNetwork n;
    n.own_id = me;
    const auto low = std::min(me, peer), high = std::max(me, peer);
    auto old_link = std::make_shared<FakeLink>(), new_link = std::make_shared<FakeLink>();
    if (c.old_closed) old_link->closed_ = true;
    const auto t0 = Clock::now();
    ASSERT_TRUE(register_connection(n, peer, ConnEntry{old_link, {}, t0, 1, c.old_by_low ? low : high}));
    const bool kept = register_connection(n, peer, ConnEntry{new_link, {}, t0 + c.after, 2, c.new_by_low ? low : high});
    EXPECT_EQ(kept, c.new_kept);
    {
      util::MutexLock lock(n.conns_mu);
      EXPECT_EQ(n.conns.at(peer).serial, c.new_kept ? 2u : 1u);
    }
    EXPECT_EQ(old_link->reason_, c.old_close);
    EXPECT_EQ(new_link->reason_, c.new_close);
  }
}

TEST_F(PeerNet, SimultaneousDialsSettleOnTheLowerIdsConnectionOnBothMachines) {
  // A and B dial each other at once; each machine registers the two connections in either order.
  const auto ida = id_of(a), idb = id_of(b);
  const auto low = std::min(ida, idb);
  for (bool low_first : {true, false}) {
    for (auto [me, peer] : {std::pair{ida, idb}, std::pair{idb, ida}}) {
      TeamNetwork n;
      n.own_id = me;
      auto by_low = std::make_shared<FakeLink>(), by_high = std::make_shared<FakeLink>();
      const auto t0 = Clock::now();
      ConnEntry low_entry{by_low, {}, t0, 1, low};
      ConnEntry high_entry{by_high, {}, t0 + 10ms, 2, low == ida ? idb : ida};
      if (low_first) {
        register_connection(n, peer, low_entry);
        register_connection(n, peer, high_entry);
      } else {
        high_entry.since = t0;
        low_entry.since = t0 + 10ms;
        register_connection(n, peer, high_entry);
        register_connection(n, peer, low_entry);
      }
      {
        util::MutexLock lock(n.conns_mu);
        EXPECT_EQ(n.conns.at(peer).connection, by_low);
      }
      EXPECT_FALSE(by_low->closed_);
      EXPECT_EQ(by_high->reason_, low_first ? "duplicate connection" : "replaced");
    }
  }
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
  for (const auto& m : mail_to_open_with(*net, *host, id_of(b), here.get())) opened.push_back(m.id);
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

TEST_F(PeerNet, RemovalClosesThePeersConnectionWith403AfterTwoSeconds) {
  auto [link, rx] = connect(id_of(b));
  run(remove_peer(net, id_of(b)));
  EXPECT_EQ(link->code_, 403u);
  EXPECT_EQ(link->reason_, "removed from the team");
  EXPECT_FALSE(is_connected(*net, id_of(b)));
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
  for (const auto& [member, id, peer] : member_peers(t, peers)) {
    EXPECT_EQ(member->body.endpoint, id->bytes);
    EXPECT_EQ(peer, &peers.at(*id));
    found.push_back(member->body.person);
  }
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"ann", "dave"}));
}

}  // namespace zn::peer::testing
