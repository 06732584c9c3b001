// Two daemon states in one process, each with its own database and team network, meeting through a
// loopback relay: ann's a1 founded the team and admitted bob's b1. The road of a message from a send
// on a1 to a session on b1, while b1 is up, while it is down, and under a hold policy.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "daemons.hpp"
#include "sessions/directory.hpp"
#include "mail/mail.hpp"
#include "daemon/net_host.hpp"
#include "daemon/state/state.hpp"
#include "teamops/network.hpp"
#include "teamops/edit.hpp"
#include "teamops/machines.hpp"
#include "render/program.hpp"
#include "render/terminal.hpp"
#include "teamops/snapshot.hpp"
#include "teamops/state.hpp"
#include "peer/loops.hpp"
#include "peer/network.hpp"
#include "peer/outbox.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/outbox.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "team/sign.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class TwoDaemons : public InProcessDaemons {
 protected:
  void SetUp() override {
    InProcessDaemons::SetUp();
    const std::string id = "00112233445566778899aabbccddeeff";
    ledger.id = id;
    ledger.founder = ka.public_key();
    ledger.meta = team::sign_meta(team::Meta{"crew", relay_url, 1000}, ka, id);
    auto ra = team::sign_member(team::Member{ka.public_key(), "ann", "a1", true, 1000}, ka, id);
    auto rb = team::sign_member(team::Member{kb.public_key(), "bob", "b1", true, 1000}, ka, id);
    ledger.admissions[team::key_hex(ka.public_key())] = ra;
    ledger.members[team::key_hex(ka.public_key())] = ra;
    ledger.admissions[team::key_hex(kb.public_key())] = rb;
    ledger.members[team::key_hex(kb.public_key())] = rb;
    A = make("ann", "a1", ka, config::Config{});
    B = make("bob", "b1", kb, config::Config{});
  }
  daemon::SharedPtr make(const std::string& person, const std::string& machine, const crypto::SigningKey& key,
                         config::Config cfg) {
    auto s = make_state(person, machine, key, std::move(cfg), ledger);
    s->on_exit_soon = [] {};
    // A send waits for its answer however slowly a starved machine brings it.
    s->network_options = [](peer::TeamNetwork& n) { n.ack_wait = zn::test::kHangGuard; };
    return s;
  }
  // A session of `s` waiting in `inbox`.
  void add_session(daemon::Shared& s, const std::string& key, const std::string& name) {
    daemon::LiveSession ls;
    ls.key = key;
    ls.name = name;
    ls.agent = "cli";
    ls.cwd = root.string();
    ls.tier = ipc::DeliveryTier::Pull;
    ls.pid = static_cast<std::uint32_t>(::getpid());
    ls.last_hook = util::now_ms();
    daemon::StateLock lock(s);
    s.live_sessions[key] = ls;
  }
  ipc::SendResult send(const std::string& to, const std::string& body) {
    ipc::req::Send r;
    r.from = "cli:terminal";
    r.to = to;
    r.body = body;
    return run(mail::handle_send(A, r));
  }
  // Waits until a1 and b1 hold a connection to each other and a1 has heard b1's presence during this run,
  // whatever sessions it lists: waiting for a session on b1 instead, a test that added none waited out
  // the hang guard here.
  void connected() {
    ASSERT_TRUE(zn::test::eventually([&] {
      auto na = daemon::read_network(*A), nb = daemon::read_network(*B);
      if (!na || !nb) return false;
      const quic::EndpointId b{kb.public_key()};
      {
        util::MutexLock lock(na->peers_mu);
        auto it = na->peers.find(b);
        if (it == na->peers.end() || !it->second.online) return false;
      }
      return peer::is_connected(*na, b) && one_connection(*na, b, *nb, quic::EndpointId{ka.public_key()});
    })) << "a1 and b1 did not meet";
  }
  // Both machines hold the same one connection, dial no other and hold no other open: when both dial at
  // once, a test sends on the one the pair keeps.
  static bool one_connection(peer::TeamNetwork& na, const quic::EndpointId& b, peer::TeamNetwork& nb,
                             const quic::EndpointId& a) {
    auto held = [](peer::TeamNetwork& n, const quic::EndpointId& other) -> std::optional<quic::EndpointId> {
      {
        util::MutexLock lock(n.dialing_mu);
        if (n.dialing.count(other)) return std::nullopt;
      }
      util::MutexLock lock(n.conns_mu);
      // a replaced connection stays open until what is under way on it settles: not one yet
      if (auto pair = n.pairs.find(other); pair != n.pairs.end() && pair->second.open.size() > 1) return std::nullopt;
      auto it = n.conns.find(other);
      if (it == n.conns.end()) return std::nullopt;
      return it->second.dialer;
    };
    const auto by_a = held(na, b), by_b = held(nb, a);
    return by_a && by_b && *by_a == *by_b;
  }
  // The bodies stored on `s` for `to`, each as often as it is stored.
  std::vector<std::string> bodies(daemon::Shared& s, const std::string& to) {
    daemon::StateLock lock(s);
    auto st = s.store->guarded.db.connection.prepare("SELECT body FROM messages WHERE recipient = ?1 ORDER BY body");
    st.bind(1, to);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  // The bodies stored on `s` for `to`, in the order they were stored.
  std::vector<std::string> bodies_as_stored(daemon::Shared& s, const std::string& to) {
    daemon::StateLock lock(s);
    auto st = s.store->guarded.db.connection.prepare("SELECT body FROM messages WHERE recipient = ?1 ORDER BY rowid");
    st.bind(1, to);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  bool connected_to(daemon::Shared& s, const crypto::SigningKey& other) {
    auto net = daemon::read_network(s);
    return net && peer::is_connected(*net, quic::EndpointId{other.public_key()});
  }
  std::size_t outbox_rows(daemon::Shared& s) {
    daemon::StateLock lock(s);
    auto st = s.store->guarded.db.connection.prepare("SELECT COUNT(*) FROM outbox");
    st.step();
    return static_cast<std::size_t>(st.integer(0));
  }

  crypto::SigningKey ka = crypto::SigningKey::generate(), kb = crypto::SigningKey::generate();
  team::TeamState ledger;
  daemon::SharedPtr A, B;
  // Clocks a test may move by hand: a1's team network's, and b1's mail windows'.
  std::atomic<std::chrono::steady_clock::time_point> a_net_now{std::chrono::steady_clock::now()};
  std::atomic<std::chrono::steady_clock::time_point> b_mail_now{std::chrono::steady_clock::now()};
};

TEST_F(TwoDaemons, AMessageReachesAWaitingSessionOnTheOtherMachine) {
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();

  ipc::req::Inbox in;
  in.key = "cli:night";
  in.wait_secs = 600;  // the longest wait: the session still waits when a starved machine's send arrives
  auto waiting =
      asio::co_spawn(asio::make_strand(runtime->executor()), mail::handle_inbox(B, in), asio::use_future);
  zn::test::eventually([&] {
    daemon::StateLock lock(*B);
    return B->inbox_waiters.count("cli:night") > 0;
  });
  auto result = send("bob/night", "hello from ann");
  ASSERT_EQ(result.recipients.size(), 1u);
  EXPECT_EQ(result.recipients[0].address, "bob/night");
  EXPECT_EQ(result.recipients[0].state, "delivered");
  EXPECT_EQ(result.recipients[0].note, "delivered: the session was waiting for messages");
  auto inbox = waiting.get();
  ASSERT_EQ(inbox.messages.size(), 1u);
  EXPECT_EQ(inbox.messages[0]["from"], "ann/terminal@a1");
  EXPECT_EQ(outbox_rows(*A), 0u);

  ipc::req::Who who;
  who.all = true;
  auto d = run(sessions::who(A, who));
  bool listed = false;
  for (const auto& s : d.sessions) listed = listed || s.address == "bob/night";
  EXPECT_TRUE(listed);
  ASSERT_EQ(d.machines.size(), 2u);
  EXPECT_EQ(d.machines[1].machine, "b1");
  EXPECT_TRUE(d.machines[1].online);
}

TEST_F(TwoDaemons, MailForAMachineThatIsDownWaitsAndGoesOutWhenItComesBack) {
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  run(teamops::stop_team_network(B));
  // a1 notices the drop once the connection ends
  zn::test::eventually([&] { return !peer::is_connected(*daemon::read_network(*A), quic::EndpointId{kb.public_key()}); });
  auto result = send("bob/night", "while you were away");
  ASSERT_EQ(result.recipients.size(), 1u);
  EXPECT_EQ(result.recipients[0].state, "queued");
  EXPECT_EQ(result.recipients[0].note, "queued: not connected to bob/night right now; it goes out as soon as it is");
  EXPECT_EQ(outbox_rows(*A), 1u);

  run(teamops::start_team_network_locked(B));
  zn::test::eventually([&] { return outbox_rows(*A) == 0; });
  EXPECT_EQ(outbox_rows(*A), 0u);
  daemon::StateLock lock(*B);
  auto st = B->store->guarded.db.connection.prepare("SELECT body, sender FROM messages WHERE recipient = 'bob/night'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "while you were away");
  EXPECT_EQ(st.text(1), "ann/terminal@a1");
}

// A forced leave that no teammate hears (the other machine is not running) is lost with this machine's team,
// which it forgets: the answer says so, and how the other machine learns it. The two met first, with no
// session on either, and b1 stopped as soon as they had (its first connection just replaced).
// `relay` naming the team's relay, however typed, says so and changes nothing: no new meta (links
// stay good), no restart.
TEST_F(TwoDaemons, MovingToTheRelayTheTeamHasSaysSoAndChangesNothing) {
  int restarts = 0;
  A->on_exit_soon = [&] { ++restarts; };
  const std::string meta_sig = ledger.meta.sig;
  for (const std::string& typed : {relay_url, relay_url + "/"}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(run(teamops::set_relay(A, typed)), "The team already uses relay " + typed + ": nothing changed.");
    daemon::StateLock lock(*A);
    EXPECT_EQ(A->store->guarded.team->meta.sig, meta_sig);
  }
  EXPECT_EQ(restarts, 0);
}

TEST_F(TwoDaemons, AForcedLeaveNoTeammateHeardSaysSo) {
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  run(teamops::stop_team_network(B));
  const std::string answer = run(teamops::leave(A, true));
  EXPECT_EQ(answer.rfind("Left team ", 0), 0u) << answer;
  EXPECT_NE(answer.find(" bob/b1 did not hear of it and won't: they'll need to `"), std::string::npos) << answer;
  EXPECT_NE(answer.find(" remove ann/a1`."), std::string::npos) << answer;
}

TEST_F(TwoDaemons, AHoldPolicyOnTheOtherMachineHoldsTheMessage) {
  config::Config hold;
  hold.inbound.default_policy = config::InboundPolicy::hold;
  B = make("bob", "b1", kb, hold);
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  auto result = send("bob/night", "may I?");
  ASSERT_EQ(result.recipients.size(), 1u);
  EXPECT_EQ(result.recipients[0].state, "held");
  EXPECT_EQ(result.recipients[0].note, "held until bob approves it");
  EXPECT_EQ(mail::settle_held(B, {}, true), 1u);
}

// b1 cannot store what a1 sends: its disk is full, or another process holds its store locked (past b1's
// wait for the lock). a1 never says a message was delivered, keeps every one, and once the fault is gone
// and the machines meet again each is stored on b1 exactly once.
TEST_F(TwoDaemons, MailThatTheOtherMachineCannotStoreStaysQueuedAndArrivesOnceItCan) {
  struct Fault {
    std::string name;
    std::function<std::function<void()>()> start;  // starts the fault on b1, gives what ends it
  };
  auto on_b = [this](const std::string& sql) {
    daemon::StateLock lock(*B);
    B->store->guarded.db.connection.exec(sql);
  };
  const std::vector<Fault> faults = {
      {"full disk",
       [&] {
         std::int64_t pages = 0;
         {
           daemon::StateLock lock(*B);
           auto st = B->store->guarded.db.connection.prepare("PRAGMA page_count");
           st.step();
           pages = st.integer(0);
         }
         on_b("PRAGMA max_page_count = " + std::to_string(pages));
         return std::function<void()>([&] { on_b("PRAGMA max_page_count = 1073741823"); });
       }},
      {"store locked by another process",
       [&] {
         auto other = std::make_shared<store::Connection>(store::Connection::open((root / "b1" / "network.db").string()));
         other->exec("BEGIN EXCLUSIVE");
         return std::function<void()>([other] { other->exec("COMMIT"); });
       }},
  };
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  std::vector<std::string> sent;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    connected();
    auto end = fault.start();
    for (int i = 0; i < 3; ++i) {
      const std::string body = fault.name + " " + std::to_string(i) + std::string(60'000, '.');
      sent.push_back(body);
      auto result = send("bob/night", body);
      ASSERT_EQ(result.recipients.size(), 1u);
      const auto& r = result.recipients[0];
      EXPECT_TRUE(r.state == "retry" || r.state == "queued") << r.state << ": " << r.note;
      EXPECT_TRUE(r.note.starts_with("queued: ")) << r.note;
    }
    end();
    // They meet again: a1 sends what it keeps for b1 as the connection opens.
    run(teamops::stop_team_network(B));
    run(teamops::start_team_network_locked(B));
    EXPECT_TRUE(zn::test::eventually([&] { return outbox_rows(*A) == 0; })) << outbox_rows(*A) << " still queued";
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(bodies(*B, "bob/night"), sent);
  }
}

// b1's disk is full while a1 sends: each message is turned away. Once b1 can store again, the time of
// one outbox pass brings every one, in the order they were sent: the first goes again after its pause,
// and each next one as soon as b1 took the one before it, not one pass at a time.
TEST_F(TwoDaemons, OnceTheOtherMachineStoresAgainTheMailItTurnedAwayFollowsAtOnceInOrder) {
  A->network_clock = [this] { return a_net_now.load(); };
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  std::int64_t pages = 0;
  {
    daemon::StateLock lock(*B);
    auto st = B->store->guarded.db.connection.prepare("PRAGMA page_count");
    st.step();
    pages = st.integer(0);
    B->store->guarded.db.connection.exec("PRAGMA max_page_count = " + std::to_string(pages));
  }
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(fmt::format("{:02} {}", i, std::string(60'000, '.')));
    auto result = send("bob/night", sent.back());
    ASSERT_EQ(result.recipients.size(), 1u);
    EXPECT_EQ(result.recipients[0].state, "retry") << result.recipients[0].note;
    // the first is turned away, the others wait behind it
    EXPECT_EQ(result.recipients[0].note.starts_with("queued: b1 can't store it right now"), i == 0)
        << result.recipients[0].note;
  }
  EXPECT_TRUE(bodies_as_stored(*B, "bob/night").empty());
  {
    daemon::StateLock lock(*B);
    B->store->guarded.db.connection.exec("PRAGMA max_page_count = 1073741823");
  }
  a_net_now = a_net_now.load() + peer::kOutboxPass + 1s;
  EXPECT_TRUE(zn::test::eventually([&] { return outbox_rows(*A) == 0; })) << outbox_rows(*A) << " still queued";
  EXPECT_EQ(bodies_as_stored(*B, "bob/night"), sent);
}

// b1 takes 60 messages a minute from one machine and turns the rest away. A message a1 sends once b1's
// window has room again goes after those turned away before it, and b1 stores them all in the order they
// were sent.
TEST_F(TwoDaemons, MailTurnedAwayByTheRateLimitKeepsItsPlaceBeforeMailSentLater) {
  A->network_clock = [this] { return a_net_now.load(); };
  B->mail.clock = [this] { return b_mail_now.load(); };
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  std::vector<std::string> sent;
  std::vector<std::string> states;
  for (int i = 0; i < 63; ++i) {
    // b1's window empties before the last one
    if (i == 62) b_mail_now = b_mail_now.load() + 61s;
    sent.push_back(fmt::format("message {:02}", i));
    auto result = send("bob/night", sent.back());
    ASSERT_EQ(result.recipients.size(), 1u);
    states.push_back(result.recipients[0].state);
  }
  EXPECT_EQ(std::count(states.begin(), states.begin() + 60, "queued"), 60) << "taken while the session is not waiting";
  EXPECT_EQ(states[60], "retry");
  EXPECT_EQ(states[61], "retry");
  EXPECT_EQ(states[62], "retry") << "sent after mail that waits, it waits behind it";
  a_net_now = a_net_now.load() + peer::kOutboxPass + 1s;
  EXPECT_TRUE(zn::test::eventually([&] { return outbox_rows(*A) == 0; })) << outbox_rows(*A) << " still queued";
  EXPECT_EQ(bodies_as_stored(*B, "bob/night"), sent);
}

// Sends made at once on a1, far more than b1 takes in a minute: however their commits and frames
// interleave on a1's threads, and whatever b1 turns away, b1 stores them in the order they were sent,
// the order both machines keep (its time, then its id).
TEST_F(TwoDaemons, MailSentAtOnceIsStoredInTheOrderItWasSent) {
  constexpr std::size_t kSends = 200;
  A->network_clock = [this] { return a_net_now.load(); };
  B->mail.clock = [this] { return b_mail_now.load(); };
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  std::vector<std::future<ipc::SendResult>> sends;
  for (std::size_t i = 0; i < kSends; ++i) {
    ipc::req::Send r;
    r.from = "cli:terminal";
    r.to = "bob/night";
    r.body = fmt::format("at once {:04}", i);
    sends.push_back(asio::co_spawn(asio::make_strand(runtime->executor()), mail::handle_send(A, r), asio::use_future));
  }
  for (auto& f : sends) {
    ASSERT_EQ(f.wait_for(zn::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(f.get().recipients.size(), 1u);
  }
  // b1's window empties a minute at a time until a1 keeps nothing for it; each minute b1 takes 60, while
  // a1's clock moves on past the pauses of its drain.
  for (std::size_t left = outbox_rows(*A); left > 0; left = outbox_rows(*A)) {
    b_mail_now = b_mail_now.load() + 61s;
    ASSERT_TRUE(zn::test::eventually([&] {
      a_net_now = a_net_now.load() + peer::MailOut::kFirstPause;
      return outbox_rows(*A) + std::min<std::size_t>(left, 60) <= left;
    })) << outbox_rows(*A) << " of " << left << " still queued";
  }
  std::vector<std::pair<std::int64_t, std::string>> stored;  // (sent_at, id), as b1 stored them
  {
    daemon::StateLock lock(*B);
    auto st = B->store->guarded.db.connection.prepare(
        "SELECT sent_at, id FROM messages WHERE recipient = 'bob/night' ORDER BY rowid");
    while (st.step()) stored.emplace_back(st.integer(0), st.text(1));
  }
  ASSERT_EQ(stored.size(), kSends);
  std::size_t behind = 0;
  std::pair<std::int64_t, std::string> latest;
  for (const auto& m : stored) {
    if (m < latest) ++behind;
    else latest = m;
  }
  std::printf("%zu sent at once: %zu stored after one sent later\n", kSends, behind);
  EXPECT_EQ(behind, 0u);
}

// A relay outage on a relay-only way between the two, longer than any retry delay: the machines' clock
// stands still, so no delay ever runs out, and only the relay's return makes them dial each other. What
// a1 queued meanwhile then reaches b1.
TEST_F(TwoDaemons, WhenTheRelayComesBackQueuedMailGoesOutWithoutWaitingForARetryDelay) {
  const auto frozen = std::chrono::steady_clock::now();
  A->network_clock = B->network_clock = [frozen] { return frozen; };
  add_session(*A, "cli:terminal", "terminal");
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  const auto port = relay->local_endpoint().port();
  run(relay->stop());
  // b1 starts again while the relay is down: neither machine can find the other now.
  run(teamops::stop_team_network(B));
  ASSERT_TRUE(zn::test::eventually([&] { return !connected_to(*A, kb); }));
  run(teamops::start_team_network_locked(B));
  auto result = send("bob/night", "while the relay was down");
  ASSERT_EQ(result.recipients.size(), 1u);
  EXPECT_EQ(result.recipients[0].note, "queued: not connected to bob/night right now; it goes out as soon as it is");
  // A full cycle of each dial loop has run since: each has dialled the other in vain (or holds the retry
  // delay of a dial before), and waits for that delay to end, which it never does.
  for (auto* s : {&A, &B}) {
    auto net = daemon::read_network(**s);
    const std::uint64_t seen = net->dial_cycles;
    ASSERT_TRUE(zn::test::eventually([&] { return net->dial_cycles >= seen + 2; }));
  }

  quic::RelayServerOptions options;
  options.listen.port(port);
  relay = std::make_unique<quic::RelayServer>(runtime->executor(), options);
  relay->start();
  const auto back = std::chrono::steady_clock::now();
  EXPECT_TRUE(zn::test::eventually([&] { return outbox_rows(*A) == 0; })) << "the queued message is still waiting";
  EXPECT_EQ(bodies(*B, "bob/night"), std::vector<std::string>{"while the relay was down"});
  std::printf("queued mail arrived %.2f s after the relay came back\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
}

// A relay that takes one machine per address turns b1 away while a1 holds the place: `team` on b1 says
// so, with the relay's reason, and says nothing of it once b1 is on the relay after a1 left.
TEST_F(TwoDaemons, TeamShowsARelayThatTurnsThisMachineAwayUntilItTakesIt) {
  const auto port = relay->local_endpoint().port();
  run(relay->stop());
  quic::RelayServerOptions options;
  options.listen.port(port);
  options.max_per_address = 1;
  relay = std::make_unique<quic::RelayServer>(runtime->executor(), options);
  relay->start();
  run(teamops::start_team_network_locked(A));
  ASSERT_TRUE(zn::test::eventually([&] { return teamops::team_info(*A).relay_connected == true; }));
  run(teamops::start_team_network_locked(B));
  ipc::TeamInfo info;
  ASSERT_TRUE(zn::test::eventually([&] {
    info = teamops::team_info(*B);
    return info.relay_refusal.has_value();
  }));
  EXPECT_EQ(*info.relay_refusal, "the relay " + relay_url +
                                     "/ turns this machine away: too many connections from one address (127.0.0.1): "
                                     "this relay takes 1 from one address");
  EXPECT_EQ(info.relay_connected, false);
  const std::string text = render::print_team(info);
  EXPECT_NE(text.find("\n  ! " + *info.relay_refusal + "; this machine tries again, waiting longer each time\n"),
            std::string::npos)
      << text;
  run(teamops::stop_team_network(A));
  ASSERT_TRUE(zn::test::eventually([&] {
    info = teamops::team_info(*B);
    return info.relay_connected == true;
  }));
  EXPECT_FALSE(info.relay_refusal);
  EXPECT_EQ(render::print_team(info).find("  ! "), std::string::npos);
}

// The team's relay, started again to go by another address than the one the team names it by: `team`
// says what it goes by and what to type, not its refusal's bare words.
TEST_F(TwoDaemons, TeamSaysTheAddressItsRelayGoesByWhenTheRelayRefusesTheTeamsOwn) {
  const auto port = relay->local_endpoint().port();
  run(relay->stop());
  quic::RelayServerOptions options;
  options.listen.port(port);
  const std::string goes_by = "http://127.0.0.2:" + std::to_string(port);
  options.urls = {*quic::RelayUrl::parse(goes_by)};
  relay = std::make_unique<quic::RelayServer>(runtime->executor(), options);
  relay->start();
  run(teamops::start_team_network_locked(A));
  ipc::TeamInfo info;
  ASSERT_TRUE(zn::test::eventually([&] {
    info = teamops::team_info(*A);
    return info.relay_refusal.has_value();
  }));
  EXPECT_EQ(*info.relay_refusal, "the relay at " + relay_url + " answered, but it goes by " + goes_by +
                                     " and refuses this machine by any other address: `" +
                                     render::program_command().text() + " relay " + goes_by +
                                     "` names it so for the team");
  EXPECT_EQ(info.relay_connected, false);
}

// a1 removes b1 while b1's store cannot delete its saved ledger (a trigger stands in for a full disk):
// b1 is out of the team at once, does not restart into it while the save fails, and saves the removal
// once the store takes it; the restart then finds no team.
TEST_F(TwoDaemons, ARemovalTheStoreFailsToSaveHoldsTheRestartUntilItIsSaved) {
  std::atomic<int> exits{0};
  B->on_exit_soon = [&exits] { ++exits; };
  // Each try to delete the saved ledger is counted before it fails.
  static std::atomic<int> tries{0};
  tries = 0;
  {
    daemon::StateLock lock(*B);
    auto& g = B->store->guarded;
    teamops::save_team_state(g);
    auto count_try = [](sqlite3_context* ctx, int, sqlite3_value**) {
      ++tries;
      sqlite3_result_null(ctx);
    };
    ASSERT_EQ(sqlite3_create_function(g.db.connection.handle(), "count_try", 0, SQLITE_UTF8, nullptr, count_try,
                                      nullptr, nullptr),
              SQLITE_OK);
    g.db.connection.exec("CREATE TEMP TRIGGER disk_full BEFORE DELETE ON kv WHEN old.key = 'team' "
                         "BEGIN SELECT count_try(); SELECT RAISE(ABORT, 'database or disk is full'); END");
  }
  add_session(*B, "cli:night", "night");
  run(teamops::start_team_network_locked(A));
  run(teamops::start_team_network_locked(B));
  connected();
  EXPECT_EQ(teamops::remove_member(*A, "bob").rfind("Removed bob on b1.", 0), 0u);
  zn::test::eventually([&] { return !teamops::team_snapshot(*B); });
  ASSERT_FALSE(teamops::team_snapshot(*B));
  ASSERT_TRUE(zn::test::eventually([&] { return tries >= 2; })) << "the save was not tried again";
  EXPECT_EQ(exits.load(), 0);
  {
    daemon::StateLock lock(*B);
    auto& db = B->store->guarded.db;
    EXPECT_TRUE(store::kv_get(db, "team"));
    db.connection.exec("DROP TRIGGER disk_full");
  }
  zn::test::eventually([&] { return exits.load() != 0; });
  EXPECT_EQ(exits.load(), 1);
  // What a restart reads.
  store::Database again = store::open_database(root / "b1" / "network.db", root / "b1" / "inbox");
  EXPECT_FALSE(store::kv_get(again, "team"));
  EXPECT_EQ(store::kv_get(again, "auto_join_off"), "removed");
  // Who took b1 out is kept with the removal, for the commands that would say "not in a team yet".
  EXPECT_EQ(store::kv_get(again, "removed_from"), R"({"team":"crew","machine":"b1","by_person":"ann","by_machine":"a1"})");
}

}  // namespace
}  // namespace zn::test
