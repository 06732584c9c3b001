// Two team networks over real QUIC through a loopback relay: both dial at once and keep one
// connection, exchange the opening frames, and carry a message with its ack; a machine that left is
// told the ledger once and turned away.
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "fake_host.hpp"
#include <asio/detached.hpp>

#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "peer/connection.hpp"
#include "peer/loops.hpp"
#include "peer/send.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/notify.hpp"
#include "team/edit.hpp"
#include "team/merge.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;
using zn::test::eventually;

struct Side {
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<TeamNetwork> net;
};

class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime = std::make_unique<rt::Runtime>(2, 2);
    relay = std::make_unique<quic::RelayServer>(runtime->executor(), quic::RelayServerOptions{});
    relay->start();
    url = *quic::RelayUrl::parse("http://127.0.0.1:" + std::to_string(relay->local_endpoint().port()));
    ledger = team::testing::founded(f);
    team::testing::admit(ledger, f, a, "ann", "a1");
    team::testing::admit(ledger, f, b, "bob", "b1");
  }
  void TearDown() override {
    std::vector<std::weak_ptr<TeamNetwork>> networks;
    for (auto& s : sides) {
      run(shutdown_router(*s.net));
      networks.push_back(s.net);
    }
    sides.clear();
    run(relay->stop());
    // the loops and connections hold their network until they have ended
    EXPECT_TRUE(eventually([&] {
      return std::all_of(networks.begin(), networks.end(), [](const auto& n) { return n.expired(); });
    })) << "a loop outlived its network's shutdown";
  }
  // Dials `peer` from `from` as the dial loop would; `dials_ended` counts the dials whose task has ended, which
  // it does with its connection. The tests start no loop, so nothing dials again after that.
  void dial(Side& from, const quic::EndpointId& peer) {
    asio::co_spawn(asio::make_strand(runtime->executor()), dial_peer(from.net, peer),
                   [ended = dials_ended](std::exception_ptr) { ++*ended; });
  }
  // Waits for `pred`, but no longer once `dials` dials have ended: nothing dials again, so what it waits for
  // can no longer come. Meanwhile each network closes the connections whose peer's hello did not come in
  // time, as its dial loop would.
  template <typename Pred>
  bool unless_dials_ended(int dials, Pred pred) {
    return eventually([&] {
      if (pred()) return true;
      for (auto& s : sides) pair_poll(*s.net);
      return *dials_ended >= dials;
    }) && pred();
  }
  std::shared_ptr<std::atomic<int>> dials_ended = std::make_shared<std::atomic<int>>(0);
  template <typename T>
  T run(asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(asio::make_strand(runtime->executor()), std::move(aw), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  }
  Side start(const crypto::SigningKey& key, bool loops = true) {
    Side s;
    s.host = std::make_shared<FakeHost>(key);
    s.host->ledger = ledger;
    s.net = std::make_shared<TeamNetwork>();
    s.net->store = s.host;
    s.net->own_id = id_of(key);
    s.net->executor = runtime->executor();
    s.net->relays = {url};
    s.host->running = s.net;
    // A starved machine answers late: no dial gives up, no packet counts as unanswered and no stop stops
    // waiting for what it queued, meanwhile.
    s.net->connect_limit = zn::test::kHangGuard;
    s.net->silent_limit = zn::test::kHangGuard;
    s.net->drain_limit = zn::test::kHangGuard;
    s.net->former_wait = zn::test::kHangGuard;
    // A hello that does not come within a minute ends its connection (see unless_dials_ended): far more
    // than a starved machine needs, it makes a broken choice of connection fail rather than hang.
    s.net->hello_wait = std::chrono::minutes(1);
    s.net->endpoint = bind(key);
    quic::RouterBuilder builder(s.net->endpoint);
    builder.accept(std::string(kTeamAlpn), std::make_shared<PeerProto>(s.net));
    auto router = builder.spawn(runtime->executor());
    {
      util::MutexLock lock(s.net->router_mu);
      s.net->router = std::move(router);
    }
    for (const auto& id : {id_of(a), id_of(b)})
      if (!(id == id_of(key))) s.host->peers.push_back(id);
    if (loops) asio::co_spawn(asio::make_strand(runtime->executor()), keep_connections(s.net), asio::detached);
    sides.push_back(s);
    return s;
  }
  // An endpoint with `key` on the relay, whose handshakes, quiet connections and relay login wait as long
  // as the test may run: a starved machine fails no dial and ends no connection for want of time.
  quic::Endpoint bind(const crypto::SigningKey& key) {
    const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(zn::test::kHangGuard);
    return run(net::endpoint_builder({url}, true, quic::SecretKey::from_seed(key.seed()), std::nullopt, false)
                   .limits(quic::EndpointLimits{guard, guard, guard, guard})
                   .bind(runtime->executor()));
  }
  crypto::SigningKey f = team::testing::machine_key(1), a = team::testing::machine_key(2),
                     b = team::testing::machine_key(3);
  team::TeamState ledger;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<quic::RelayServer> relay;
  quic::RelayUrl url;
  std::vector<Side> sides;
};

TEST_F(Connect, TwoMachinesKeepOneConnectionAndCarryAMessageWithItsAck) {
  net::Msg queued;
  queued.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  queued.body = "queued while apart";
  Side sa = start(a, false);
  sa.host->outbox[id_of(b)] = {queued};
  sa.host->presence.known = {"terminal"};
  Side sb = start(b, false);
  run(sa.net->endpoint.online());
  run(sb.net->endpoint.online());
  // both dial at the same moment; once both connections have ended, what is waited for never comes
  dial(sa, id_of(b));
  dial(sb, id_of(a));

  // both hear the other's presence, and the queued message arrives and is acked
  ASSERT_TRUE(unless_dials_ended(2, [&] {
    std::lock_guard la(sa.host->mu), lb(sb.host->mu);
    return !sb.host->stored.empty() && !sa.host->stored.empty() && !sb.host->accepted.empty() && !sa.host->acks.empty();
  })) << "both connections ended";
  {
    std::lock_guard lock(sb.host->mu);
    EXPECT_EQ(sb.host->stored[0].presence.known, std::vector<std::string>{"terminal"});
    EXPECT_EQ(sb.host->accepted[0].body, "queued while apart");
  }
  {
    std::lock_guard lock(sa.host->mu);
    EXPECT_EQ(sa.host->acks[0].id, queued.id);
    EXPECT_EQ(sa.host->acks[0].peer, id_of(b));
  }
  // one connection on both sides, the same one, and no other left open
  ASSERT_TRUE(unless_dials_ended(2, [&] {
    util::MutexLock la(sa.net->conns_mu);
    util::MutexLock lb(sb.net->conns_mu);
    return sa.net->conns.size() == 1 && sb.net->conns.size() == 1 &&
           sa.net->conns.begin()->second.dialer == sb.net->conns.begin()->second.dialer &&
           sa.net->pairs.begin()->second.open.size() == 1 && sb.net->pairs.begin()->second.open.size() == 1;
  })) << "both connections ended";

  net::Msg live;
  live.id = "01ARZ3NDEKTSV4RRFFQ69G5FAW";
  sb.host->answer = Ack::taken("delivered", "the session was waiting for messages");
  auto result = run(send_message_to_peer(live, "bob/night", sa.net, id_of(b), 0));
  ASSERT_TRUE(result.ack);
  EXPECT_EQ(result.ack->state, "delivered");
  EXPECT_EQ(result.ack->note, "the session was waiting for messages");
}

// A connection the lower id replaces closes only once what was under way on it is answered: here the
// lower id's dial lands on both machines while a message sent on the first connection is being taken,
// and its sender still gets the answer of the machine that took it.
TEST_F(Connect, AReplacedConnectionClosesOnceWhatWasUnderWayOnItIsAnswered) {
  Side sa = start(a, false);
  Side sb = start(b, false);
  for (auto* s : {&sa, &sb}) s->net->ack_wait = zn::test::kHangGuard;
  run(sa.net->endpoint.online());
  run(sb.net->endpoint.online());
  const bool a_low = id_of(a) < id_of(b);
  Side& low = a_low ? sa : sb;
  Side& high = a_low ? sb : sa;
  const quic::EndpointId low_id = a_low ? id_of(a) : id_of(b), high_id = a_low ? id_of(b) : id_of(a);
  auto link_of = [](Side& s, const quic::EndpointId& peer) -> std::shared_ptr<PeerLink> {
    util::MutexLock lock(s.net->conns_mu);
    auto it = s.net->conns.find(peer);
    return it == s.net->conns.end() ? nullptr : it->second.connection;
  };
  auto opened = [](Side& s, const quic::EndpointId& peer) {
    util::MutexLock lock(s.net->conns_mu);
    auto it = s.net->conns.find(peer);
    return it != s.net->conns.end() && it->second.outbox_sent;
  };
  // The higher id's dial is first: its connection is the one that goes.
  dial(high, low_id);
  ASSERT_TRUE(unless_dials_ended(1, [&] { return opened(high, low_id) && opened(low, high_id); }))
      << "the connection ended";
  const auto old_on_high = link_of(high, low_id), old_on_low = link_of(low, high_id);

  // The lower id's connection, registered on both machines while the message is being taken.
  auto new_on_low = std::make_shared<FakeLink>(), new_on_high = std::make_shared<FakeLink>();
  auto [tx_low, rx_low] = rt::channel<net::Wire>(runtime->executor());
  auto [tx_high, rx_high] = rt::channel<net::Wire>(runtime->executor());
  std::atomic<int> accepts{0};
  low.host->on_accept = [&] {
    if (accepts++ > 0) return;
    open_and_take(*high.net, low_id, ConnEntry{new_on_high, tx_high, Clock::now(), 100, low_id}, false);
    open_and_take(*low.net, high_id, ConnEntry{new_on_low, tx_low, Clock::now(), 100, low_id}, true);
  };
  net::Msg m;
  m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  m.body = "sent as the other dial arrives";
  const auto result = run(send_message_to_peer(m, "x", high.net, low_id, 0));
  ASSERT_TRUE(result.ack) << "the answer was lost with the connection it was under way on";
  EXPECT_EQ(result.ack->state, "delivered");
  EXPECT_EQ(result.ack->note, "ok");
  EXPECT_TRUE(eventually([&] { return old_on_low->is_closed() && old_on_high->is_closed(); }));
  EXPECT_EQ(link_of(low, high_id), new_on_low);
  EXPECT_EQ(link_of(high, low_id), new_on_high);
  new_on_low->closed_ = new_on_high->closed_ = true;  // stand-ins: a stop waits for nothing on them
}

// A connection of the pair that closes while another stays taken may have carried the last ledger sent
// (an edit's, noted as held by the peer) and the last presence (a session just registered; an unchanged
// one goes again only after a minute): the one still taken carries both again.
TEST_F(Connect, AClosedConnectionsLedgerAndPresenceGoAgainOnTheOneStillTaken) {
  Side sa = start(a, false);
  Side sb = start(b, false);
  run(sa.net->endpoint.online());
  run(sb.net->endpoint.online());
  auto opened = [](Side& s, const quic::EndpointId& peer) {
    util::MutexLock lock(s.net->conns_mu);
    auto it = s.net->conns.find(peer);
    return it != s.net->conns.end() && it->second.outbox_sent;
  };
  dial(sa, id_of(b));
  ASSERT_TRUE(unless_dials_ended(1, [&] { return opened(sa, id_of(b)) && opened(sb, id_of(a)); }))
      << "the connection ended";
  std::shared_ptr<PeerLink> first;
  {
    util::MutexLock lock(sa.net->conns_mu);
    first = sa.net->conns.at(id_of(b)).connection;
  }
  // a1 takes a second connection (a stand-in whose frames the test reads), then the first ends
  auto second = std::make_shared<FakeLink>();
  auto [tx, rx] = rt::channel<net::Wire>(runtime->executor());
  const bool a_low = id_of(a) < id_of(b);
  open_and_take(*sa.net, id_of(b), ConnEntry{second, tx, Clock::now(), 100, a_low ? id_of(a) : id_of(b)}, a_low);
  first->close(0, "gone");
  bool ledger = false, presence = false;
  while (!ledger || !presence) {
    auto frame = run(rx.recv());
    ASSERT_TRUE(frame) << "the second connection ended with " << (ledger ? "no presence" : "no ledger") << " on it";
    ledger = ledger || std::holds_alternative<net::wire::State>(frame->kind);
    presence = presence || std::holds_alternative<net::wire::PresenceFrame>(frame->kind);
  }
  second->closed_ = true;  // a stand-in: a stop waits for nothing on it
}

// The lower id, scripted: it accepts the higher id's dial, reads its hello and ledger, lets the test edit
// the higher id's ledger while that connection is not yet taken there, then says its hello and reads
// what the higher id's opening carries, up to its presence.
class ScriptedLow : public quic::ProtocolHandler {
 public:
  explicit ScriptedLow(std::function<void()> edit) : edit_(std::move(edit)) {}
  asio::awaitable<void> accept(quic::Connection conn) override {
    try {
      auto stream = co_await conn.accept_bi();
      std::vector<net::Wire> before;
      while (before.size() < 2) before.push_back(net::read_wire(co_await net::read_frame_text(stream.recv)));
      if (!std::holds_alternative<net::wire::Hello>(before[0].kind) ||
          !std::holds_alternative<net::wire::State>(before[1].kind))
        throw Error("the dial did not open with a hello and the ledger");
      edit_();
      const auto team = std::get<net::wire::State>(before[1].kind).state.id;
      co_await net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{team, net::kProtocolVersion}}));
      std::vector<std::string> ledgers;
      for (;;) {
        auto frame = net::read_wire(co_await net::read_frame_text(stream.recv));
        if (const auto* state = std::get_if<net::wire::State>(&frame.kind)) ledgers.push_back(state->state.meta.body.name);
        if (std::holds_alternative<net::wire::PresenceFrame>(frame.kind)) break;
      }
      opening.set_value(std::move(ledgers));
    } catch (...) {
      opening.set_exception(std::current_exception());
    }
    co_await conn.closed();
  }
  std::promise<std::vector<std::string>> opening;  // the team names of the ledgers before the presence

 private:
  std::function<void()> edit_;
};

// An edit broadcast while the pair has no connection taken (its dial was still waiting for the lower
// id's hello: a leave just as a dial replaced the connection) reaches the peer on the connection taken
// next, before its presence.
TEST_F(Connect, AnEditMadeWhileNoConnectionIsTakenGoesOutOnTheNextTaken) {
  const bool a_low = id_of(a) < id_of(b);
  const crypto::SigningKey& low = a_low ? a : b;
  Side high = start(a_low ? b : a, false);
  run(high.net->endpoint.online());
  auto script = std::make_shared<ScriptedLow>([&] {
    auto edited = *high.host->ledger;
    edited.meta.body.name = "renamed";
    high.host->ledger = edited;
    {
      util::MutexLock lock(high.net->conns_mu);
      ASSERT_TRUE(high.net->conns.empty()) << "the dial was taken before its peer's hello";
    }
    broadcast(*high.net, net::Wire{net::wire::State{edited}});
  });
  auto ep = bind(low);
  quic::RouterBuilder builder(ep);
  builder.accept(std::string(kTeamAlpn), script);
  auto router = builder.spawn(runtime->executor());
  run(ep.online());
  asio::co_spawn(asio::make_strand(runtime->executor()), dial_peer(high.net, id_of(low)), asio::detached);
  auto opening = script->opening.get_future();
  ASSERT_EQ(opening.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(opening.get(), std::vector<std::string>{"renamed"});
  run(router.shutdown());
}

// A stop right after frames were queued (a leave's ledger, the acks of mail just taken) closes the
// connection only once the peer has them all: a close drops what the peer has not acknowledged.
TEST_F(Connect, AStopFirstDeliversWhatWasQueued) {
  Side sa = start(a, false);
  Side sb = start(b, false);
  run(sa.net->endpoint.online());
  run(sb.net->endpoint.online());
  dial(sa, id_of(b));
  rt::Sender<net::Wire> tx;
  ASSERT_TRUE(unless_dials_ended(1, [&] {
    util::MutexLock lock(sa.net->conns_mu);
    if (sa.net->conns.empty()) return false;
    tx = sa.net->conns.begin()->second.tx;
    return true;
  }))
      << "the connection ended";
  constexpr int kFrames = 40;
  for (int i = 0; i < kFrames; ++i) {
    net::Msg m;
    m.id = fmt::format("01ARZ3NDEKTSV4RRFFQ69G{:04}", i);
    m.body = std::string(32 * 1024, 'x');
    tx.send(net::Wire{net::wire::MsgFrame{std::move(m)}});
  }
  run(shutdown_router(*sa.net));
  // The peer reads the connection to its end before it forgets it.
  ASSERT_TRUE(eventually([&] {
    util::MutexLock lock(sb.net->conns_mu);
    return sb.net->conns.empty();
  }));
  std::lock_guard lock(sb.host->mu);
  EXPECT_EQ(sb.host->accepted.size(), static_cast<std::size_t>(kFrames));
}

TEST_F(Connect, AMachineThatLeftHearsTheLedgerOnceAndIsTurnedAway) {
  Side sa = start(a, false);
  auto left = ledger;
  left.members[team::key_hex(b.public_key())].body.active = false;
  left.link = team::Signed<team::Link>{team::Link{"secret", 1}, f.public_key(), "00"};
  sa.host->ledger = left;
  auto ep = bind(b);
  auto conn = run(ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
  auto stream = run(conn.open_bi());
  run(net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{ledger.id, 1}})));
  // It sends no ledger: the end of its stream ends the wait for one.
  run(stream.send.finish());
  auto text = run(net::read_frame_text(stream.recv));
  auto frame = net::read_wire(text);
  ASSERT_TRUE(std::holds_alternative<net::wire::State>(frame.kind));
  EXPECT_FALSE(std::get<net::wire::State>(frame.kind).state.link.has_value());
  auto closed = run(conn.closed());
  EXPECT_EQ(closed.code, 403u);
  EXPECT_EQ(closed.reason, "not a member of this team");
  run(ep.close());
}

// bob left and ann took it: the next frame he sends on a member's connection ends it with 403, which
// tells him, leaving, that she took it (a "bye" would say nothing of why).
TEST_F(Connect, AFrameFromAMachineTheLedgerNoLongerCountsInClosesItsConnectionWith403) {
  Side sa = start(a, false);
  auto ep = bind(b);
  auto conn = run(ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
  auto stream = run(conn.open_bi());
  const auto hello = net::serialize_wire(net::Wire{net::wire::Hello{ledger.id, 1}});
  run(net::write_frame(stream.send, hello));
  // ann's hello: she holds the connection as a member's.
  while (!std::holds_alternative<net::wire::Hello>(net::read_wire(run(net::read_frame_text(stream.recv))).kind)) {
  }
  sa.host->all_out = true;
  run(net::write_frame(stream.send, hello));
  auto closed = run(conn.closed());
  EXPECT_EQ(closed.code, 403u);
  EXPECT_EQ(closed.reason, "not a member of this team");
  run(ep.close());
}

// ann removed bob. bob's key dials her with a ledger that also holds a machine of his own and a new team
// name, both dated before his removal, and his removal of ann: only that removal (which the senior rule
// then weighs) goes to the merge. He hears ann's ledger and is turned away; his next connection within
// the window is closed at once, unread and untold, and the next window brings one exchange again.
TEST_F(Connect, AFormerMemberHasOneExchangePerWindowBringingOnlyItsRemovalOfItsRemover) {
  const team::Context at{[] { return std::int64_t{1'800'000'000'000}; }};
  auto removed = ledger;
  team::remove_member(removed, a, b.public_key(), "bob", "b1", at);
  const std::int64_t when = removed.members.at(team::key_hex(b.public_key())).body.ts;
  // Since then ann let a machine in and renamed the team: bob is told neither.
  const auto newcomer = team::testing::machine_key(31);
  team::testing::admit(removed, a, newcomer, "nan", "n1", when + 5);
  removed.meta = team::sign_meta(team::Meta{"renamed", std::nullopt, when + 5}, a, removed.id);
  auto bobs = ledger;
  const auto honest = ledger;  // bob's copy before he was told
  const auto puppet = team::testing::machine_key(30);
  team::testing::admit(bobs, b, puppet, "bob", "b2", when - 1);
  bobs.meta = team::sign_meta(team::Meta{"taken", std::nullopt, when - 1}, b, bobs.id);
  bobs.members[team::key_hex(a.public_key())] = team::testing::member_record(b, a, "ann", "a1", false, when - 1);
  ledger = removed;
  Side sa = start(a, false);
  Clock::time_point now = Clock::now();
  sa.net->clock = [&now] { return now; };
  auto ep = bind(b);
  // One connection of bob's: what he hears before the close (a ledger or nothing), and how it closed.
  auto connect_once = [&]() -> std::optional<team::TeamState> {
    std::optional<quic::Connection> dialled;
    try {
      dialled = run(ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
    } catch (const Error& e) {
      // A connection closed unread can be closed before the dial has seen its handshake end: the
      // dial then fails with that close.
      EXPECT_NE(std::string(e.what()).find("closed by peer: 403 "), std::string::npos) << e.what();
      return std::nullopt;
    }
    quic::Connection& conn = *dialled;
    std::optional<team::TeamState> heard;
    try {
      auto stream = run(conn.open_bi());
      run(net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{ledger.id, 1}})));
      run(net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::State{bobs}})));
      auto frame = net::read_wire(run(net::read_frame_text(stream.recv)));
      if (auto* st = std::get_if<net::wire::State>(&frame.kind)) heard = st->state;
    } catch (const Error&) {
      // Closed before a frame came.
    }
    auto closed = run(conn.closed());
    EXPECT_EQ(closed.code, 403u);
    return heard;
  };
  auto heard = connect_once();
  ASSERT_TRUE(heard.has_value());
  EXPECT_FALSE(team::is_active_member(*heard, b.public_key()));
  EXPECT_FALSE(heard->admissions.contains(team::key_hex(newcomer.public_key())));
  EXPECT_FALSE(heard->members.contains(team::key_hex(newcomer.public_key())));
  EXPECT_NE(heard->meta.body.name, "renamed");
  EXPECT_TRUE(heard->invites.empty());
  EXPECT_EQ(heard->seals.size(), 1u);
  {
    // What he heard tells him he is out.
    auto his = honest;
    team::merge_state(his, *heard, at);
    EXPECT_FALSE(team::is_active_member(his, b.public_key()));
    EXPECT_EQ(his.meta, honest.meta);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(sa.host->mu);
    return sa.host->merged.size() == 1;
  }));
  {
    std::lock_guard lock(sa.host->mu);
    const auto& taken = sa.host->merged[0];
    EXPECT_EQ(taken.members.at(team::key_hex(a.public_key())), bobs.members.at(team::key_hex(a.public_key())));
    EXPECT_FALSE(taken.admissions.contains(team::key_hex(puppet.public_key())));
    EXPECT_FALSE(taken.members.contains(team::key_hex(puppet.public_key())));
    EXPECT_EQ(taken.meta, removed.meta);
  }
  const auto exchanges = sa.net->former_exchanges.load();
  EXPECT_FALSE(connect_once().has_value());
  EXPECT_EQ(sa.net->former_exchanges.load(), exchanges);
  now += kFormerWindow;
  EXPECT_TRUE(connect_once().has_value());
  run(ep.close());
}

// ann removed bob and bob removed ann while apart, with nobody between them: neither counts the other
// in, yet each keeps reaching the machine it removed, so each hears the other's removal of it.
TEST_F(Connect, TwoMachinesThatRemovedEachOtherMeet) {
  const team::Context at{[] { return std::int64_t{1'800'000'000'000}; }};
  auto anns = ledger, bobs = ledger;
  team::remove_member(anns, a, b.public_key(), "bob", "b1", at);
  team::remove_member(bobs, b, a.public_key(), "ann", "a1", at);
  ledger = anns;
  Side sa = start(a, false);
  ledger = bobs;
  Side sb = start(b, false);
  // Each dials only whom its ledger says: no member, and the machine it removed.
  for (Side* side : {&sa, &sb}) {
    side->host->peers.clear();
    asio::co_spawn(asio::make_strand(runtime->executor()), keep_connections(side->net), asio::detached);
  }
  auto heard_removal_of = [&](Side& side, const crypto::SigningKey& by, const crypto::SigningKey& of) {
    return eventually([&] {
      std::lock_guard lock(side.host->mu);
      for (const auto& t : side.host->merged)
        if (const auto* rec = team::find_member(t, of.public_key()); rec && !rec->body.active && rec->by == by.public_key())
          return true;
      return false;
    });
  };
  EXPECT_TRUE(heard_removal_of(sa, b, a));
  EXPECT_TRUE(heard_removal_of(sb, a, b));
}

TEST_F(Connect, AFrameOverTheLimitEndsTheConnectionWithoutReadingIt) {
  Side sa = start(a, false);
  auto ep = bind(b);
  ::testing::internal::CaptureStderr();
  auto conn = run(ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
  auto stream = run(conn.open_bi());
  auto head = net::encode_frame_length(4'194'305);
  run(stream.send.write_all(std::span<const std::uint8_t>(head)));
  auto closed = run(conn.closed());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed.reason, "bye");
  EXPECT_NE(log.find(short_id(id_of(b)) + " disconnected: frame of 4194305 bytes is too large"), std::string::npos)
      << log;
  EXPECT_FALSE(is_connected(*sa.net, id_of(b)));
  run(ep.close());
}

TEST_F(Connect, AConnectionWhoseOpeningFailsIsForgottenAndClosed) {
  Side sa = start(a, false);
  sa.host->presence_error = "presence unavailable";
  auto ep = bind(b);
  ::testing::internal::CaptureStderr();
  auto conn = run(ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
  auto stream = run(conn.open_bi());
  try {
    run(net::write_frame(stream.send, net::serialize_wire(net::Wire{net::wire::Hello{ledger.id, 1}})));
  } catch (const Error&) {
    // the other side may close before this write is done
  }
  auto closed = run(conn.closed());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed.reason, "bye");
  EXPECT_NE(log.find("presence unavailable"), std::string::npos) << log;
  EXPECT_FALSE(is_connected(*sa.net, id_of(b)));
  {
    util::MutexLock lock(sa.net->conns_mu);
    EXPECT_TRUE(sa.net->conns.empty());
  }
  run(ep.close());
}

// The relay's return wakes the dial loop and ends the dial begun without it; the wake may come first,
// while that dial still holds the peer, so the loop passes the peer by. Once the dial has ended, the
// loop dials again at once: here its unwoken look is a day away, and b comes up only after the dial
// ended, so nothing else can bring the two together.
TEST_F(Connect, ADialEndedByTheRelaysReturnIsMadeAgainAtOnceThoughTheWakeCameFirst) {
  Side sa = start(a, false);
  sa.net->dial_tick = 24h;
  run(sa.net->endpoint.online());
  asio::co_spawn(asio::make_strand(runtime->executor()), keep_connections(sa.net), asio::detached);
  auto dialing_b = [&] {
    util::MutexLock lock(sa.net->dialing_mu);
    return sa.net->dialing.count(id_of(b)) > 0;
  };
  // b is on no relay yet: the first pass's dial waits for a handshake that cannot come.
  ASSERT_TRUE(eventually([&] { return sa.net->dial_cycles >= 1 && dialing_b(); }));
  // The relay's return as its watcher tells it, the wake first.
  const std::uint64_t seen = sa.net->dial_cycles;
  sa.net->paths_returned = true;
  sa.net->dial_wake.ring();
  ASSERT_TRUE(eventually([&] { return sa.net->dial_cycles > seen && !sa.net->paths_returned; }));
  ASSERT_TRUE(dialing_b()) << "the dial ended before the loop's pass";
  sa.net->paths_back.notify_all();
  Side sb = start(b, false);
  run(sb.net->endpoint.online());
  EXPECT_TRUE(eventually([&] { return is_connected(*sa.net, id_of(b)); })) << "a1 never dialled b1 again";
}

// b1 is on the relay but serves another protocol, so a1's dial is refused in its handshake: the dial
// ends there and says why, rather than at its limit (here far off).
TEST_F(Connect, ADialThePeerRefusesEndsAtTheRefusalNotAtItsLimit) {
  Side sa = start(a, false);
  sa.net->connect_limit = 24h;
  auto ep = bind(b);
  ep.serve_alpns({std::string(kJoinAlpn)});
  run(ep.online());
  ::testing::internal::CaptureStderr();
  run(dial_peer(sa.net, id_of(b)));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("net: dialing " + short_id(id_of(b)) + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("does not serve this protocol"), std::string::npos) << log;
  EXPECT_FALSE(is_connected(*sa.net, id_of(b)));
  run(ep.close());
}

// A peer built on the QUIC layer with b's key: it opens the team stream, says hello and then reads
// nothing of what a1 writes to it.
struct DeafPeer {
  quic::Endpoint ep;
  quic::Connection conn;
  quic::BiStream stream;
};

class Deaf : public Connect {
 protected:
  DeafPeer deaf_peer(Side& sa) {
    DeafPeer p;
    p.ep = bind(b);
    p.conn = run(p.ep.connect(quic::EndpointAddr{id_of(a), {url}, {}}, std::string(kTeamAlpn)));
    p.stream = run(p.conn.open_bi());
    run(net::write_frame(p.stream.send, net::serialize_wire(net::Wire{net::wire::Hello{ledger.id, 1}})));
    EXPECT_TRUE(eventually([&] { return is_connected(*sa.net, id_of(b)); }));
    return p;
  }
  static net::Wire big_presence() {
    net::Presence p;
    p.known = {std::string(400'000, 'k')};
    return net::Wire{net::wire::PresenceFrame{p}};
  }
};

TEST_F(Deaf, APeerThatReadsNothingIsDroppedOnceItHasTakenNothingForTheStallLimit) {
  Side sa = start(a, false);
  sa.net->read_stall = 2s;
  // The stall is measured on the network's clock, which only this test moves: a tenth of a second each
  // time it looks, so the transport's taking nothing, not a slow machine, is what ends the connection.
  auto fake = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  sa.net->clock = [fake] { return Clock::time_point(Clock::duration(fake->load())); };
  DeafPeer p = deaf_peer(sa);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 8; ++i) broadcast(*sa.net, big_presence());  // more than the stream's window
  Clock::duration moved{};
  ASSERT_TRUE(eventually([&] {
    if (p.conn.is_closed()) return true;
    *fake += Clock::duration(100ms).count();
    moved += 100ms;
    return false;
  }));
  auto closed = run(p.conn.closed());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(closed.reason, "bye");
  EXPECT_GE(moved, 2s);
  EXPECT_NE(log.find("net: " + short_id(id_of(b)) + " read nothing for 2 s; dropping the connection"),
            std::string::npos)
      << log;
  EXPECT_TRUE(eventually([&] { return !is_connected(*sa.net, id_of(b)); }));
  run(p.ep.close());
}

// What waits for a peer is bounded: past it, whatever frame would be left out ends the connection. A
// message left to the outbox was overtaken by the next one sent on the same connection; the next
// connection sends the pair's mail from its head, in order.
TEST_F(Deaf, WhatWaitsForAPeerIsBoundedAndAnyFramePastTheBoundEndsTheConnection) {
  for (bool messages : {true, false}) {
    SCOPED_TRACE(messages ? "messages" : "presence");
    Side sa = start(a, false);
    sa.net->unsent_limit = 2 << 20;
    // The network's clock stands still: however long a starved machine takes, the peer's taking nothing
    // never lasts the stall limit, and only the bound ends the connection.
    const Clock::time_point now = Clock::now();
    sa.net->clock = [now] { return now; };
    DeafPeer p = deaf_peer(sa);
    ::testing::internal::CaptureStderr();
    rt::Sender<net::Wire> tx;
    {
      util::MutexLock lock(sa.net->conns_mu);
      tx = sa.net->conns.at(id_of(b)).tx;
    }
    // 6 MiB of messages, or more than the stream's window of presence frames: the transport may have
    // taken some of what waited meanwhile, and the bound must be passed whatever it took.
    if (messages) {
      for (int i = 0; i < 100; ++i) {
        net::Msg m;
        m.id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
        m.body = std::string(64 * 1024, 'm');
        tx.send(net::Wire{net::wire::MsgFrame{m}});
      }
    } else {
      for (int i = 0; i < 8; ++i) broadcast(*sa.net, big_presence());
    }
    auto closed = run(p.conn.closed());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(closed.reason, "bye");
    const std::string who = "net: " + short_id(id_of(b));
    EXPECT_NE(log.find(who + " reads too slowly: over 2 MiB wait to be sent to it; dropping the connection" +
                       (messages ? " (its mail goes again on the next, in order)" : "")),
              std::string::npos)
        << log;
    EXPECT_TRUE(eventually([&] { return !is_connected(*sa.net, id_of(b)); }));
    run(p.ep.close());
    // The next pass binds a's key again, and the relay hands a datagram to every link of an id: this
    // pass's network, left bound, could answer the next deaf peer's dial first and take it.
    run(shutdown_router(*sa.net));
  }
}

}  // namespace zn::peer::testing
