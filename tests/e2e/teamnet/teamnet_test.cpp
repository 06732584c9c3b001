// Two machines of one team on the built program: ann's a1 founded the team and admitted bob's b1,
// both daemons reach each other through zephanor-relay on loopback, and messages go between them.
// B's copy of the ledger lacks the team link; it gets it from A.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <filesystem>
#include <functional>
#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "mcp_process.hpp"
#include "net/frame.hpp"
#include "net/wire.hpp"
#include "proc/process.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "quic/endpoint_impl.hpp"
#include "rt/error.hpp"
#include "run_program.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "tcp_listener.hpp"
#include "team_machines.hpp"
#include "team/edit.hpp"
#include "team/members.hpp"
#include "team/records.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zn;

namespace {

using zn::test::Machine;
using zn::test::slurp;

class TeamNet : public ::testing::Test, protected zn::test::TeamMachines {
 protected:
  void SetUp() override {
    make_root("zn-e2e-team");
    const auto port = test::free_loopback_port();
    relay_url = "http://127.0.0.1:" + std::to_string(port);
    start_relay(ZN_RELAY, {"--listen", "127.0.0.1:" + std::to_string(port)});
    prepare(a, "a", "ann");
    prepare(b, "b", "bob");
    auto ledger = run(ZN_TEST_LEDGER, {"--relay", relay_url, "--omit", "1:link", (a.state()).string() + "=ann/a1",
                                       (b.state()).string() + "=bob/b1"},
                      a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
    const auto at = ledger.out.find("\"id\":\"");
    ASSERT_NE(at, std::string::npos) << ledger.out;
    team_id = ledger.out.substr(at + 6, 32);
  }
  void TearDown() override {
    for (auto* child : {&a.daemon, &b.daemon, &c.daemon, &listener, &relay})
      if (child->pid() > 0 && !child->reaped()) {
        child->kill(SIGKILL);
        child->wait();
      }
    // A daemon a command started on its own (c's, after its join) is no child of the test.
    for (auto* m : {&a, &b, &c})
      if (!m->root.empty()) zn(*m, {"stop"});
    if (!HasFailure()) fs::remove_all(root);
  }
  // A one-time code `m` makes (`invite --code`); empty, with a failure, when it makes none.
  std::string code_of(Machine& m) {
    auto made = zn(m, {"invite", "--code"});
    const std::string prefix = "One-time code for a teammate: ";
    const auto at = made.out.find(prefix);
    EXPECT_TRUE(made.exit.code == 0 && at != std::string::npos) << made.out << made.err;
    if (at == std::string::npos) return {};
    return made.out.substr(at + prefix.size(), made.out.find('\n', at) - at - prefix.size());
  }
  // carol's c1 joins a1 and b1: the three hold one ledger of the same team, whole.
  void three_in_team() {
    prepare(c, "c", "carol");
    auto three = run(ZN_TEST_LEDGER, {"--id", team_id, "--relay", relay_url, a.state().string() + "=ann/a1",
                                      b.state().string() + "=bob/b1", c.state().string() + "=carol/c1"},
                     a);
    ASSERT_EQ(three.exit.code, 0) << three.err;
  }
  // The three in one team, ann's and carol's daemons up and connected (bob's off).
  void ann_and_carol_up() {
    ASSERT_NO_FATAL_FAILURE(three_in_team());
    start(a);
    start(c);
    for (Machine* m : {&a, &c}) ASSERT_TRUE(logged(*m, "net: connected to ")) << slurp(m->log_path());
  }
  // The relay again on its port, with these options.
  void restart_relay(std::vector<std::string> options) {
    relay.kill(SIGKILL);
    relay.wait();
    options.insert(options.begin(), {"--listen", "127.0.0.1:" + relay_url.substr(relay_url.rfind(':') + 1)});
    start_relay(ZN_RELAY, std::move(options));
  }
  std::optional<std::string> kv(const Machine& m, const std::string& key) {
    auto db = store::open_database(m.state() / "network.db", m.state() / "inbox");
    return store::kv_get(db, key);
  }
  std::size_t outbox(const Machine& m) {
    auto db = store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT count(*) FROM outbox");
    st.step();
    return static_cast<std::size_t>(st.integer(0));
  }
  void both_up() {
    start(a);
    start(b);
    for (auto* m : {&a, &b}) {
      ASSERT_TRUE(logged(*m, "team crew · machine ")) << slurp(m->log_path());
      ASSERT_TRUE(logged(*m, "net: on relay " + relay_url)) << slurp(m->log_path());
      ASSERT_TRUE(logged(*m, "net: connected to ")) << slurp(m->log_path());
    }
  }
  // `listen --as night --wait 60` on B, its output in listen.out, once it is waiting.
  void listen_on_b() {
    auto cmd = command_for(ZN_BINARY, {"listen", "--as", "night", "--wait", "60"}, b);
    listen_out = proc::Fd(::open((root / "listen.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(listen_out.get());
    cmd.err = proc::Stdio::file(b.log.get());
    listener = proc::spawn(cmd);
    ASSERT_TRUE(logged(b, "session bob/night registered")) << slurp(b.log_path());
  }
  // Waits until `m` hears of `address` in the other machine's presence.
  bool knows(Machine& m, const std::string& address) {
    return zn::test::eventually(
        [&] { return zn(m, {"who", "--json"}).out.find("\"" + address + "\"") != std::string::npos; });
  }
  bool a_knows_night() { return knows(a, "bob/night"); }
  team::TeamState ledger_of(const Machine& m) { return team::team_state_from_json(kv(m, "team").value_or("")); }
  static crypto::SigningKey key_of(const Machine& m) {
    const std::string bytes = slurp(m.state() / "machine.key");
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return crypto::SigningKey::from_seed(seed);
  }
  // True once `key` holds a value on `m` (a daemon writes it a moment after the event that makes it).
  bool stored(const Machine& m, const std::string& key) {
    return zn::test::eventually([&] { return kv(m, key).has_value(); });
  }
  // Runs a step of the QUIC layer on `pool` and waits for it (giving up only past the hang guard).
  template <typename T>
  static T run_on(asio::thread_pool& pool, asio::awaitable<T> awaitable) {
    auto fut = asio::co_spawn(asio::make_strand(pool), std::move(awaitable), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  }
  // A teammate's machine played by the test: its key on an endpoint of the QUIC layer, connected to
  // `to` through the relay on the team protocol, writing and reading frames by hand.
  struct Scripted {
    asio::thread_pool pool{2};
    quic::Endpoint ep;
    quic::Connection conn;
    std::optional<quic::BiStream> stream;
    template <typename T>
    T step(asio::awaitable<T> awaitable) {
      return run_on(pool, std::move(awaitable));
    }
    Scripted(const crypto::SigningKey& key, const crypto::SigningKey& to, const std::string& relay) {
      const auto url = *quic::RelayUrl::parse(relay);
      quic::EndpointBuilder builder(quic::SecretKey::from_seed(key.seed()));
      builder.relays({url});
      ep = step(builder.bind(pool.get_executor()));
      conn = step(ep.connect(quic::EndpointAddr{quic::EndpointId{to.public_key()}, {url}, {}}, "vantor/1"));
      stream = step(conn.open_bi());
    }
    ~Scripted() {
      conn.close(0, "bye");
      step(ep.close());
    }
    void write(const net::Wire& frame) {
      step([this, text = net::serialize_wire(frame)]() -> asio::awaitable<void> {
        co_await net::write_frame(stream->send, text);
      }());
    }
    net::Wire read() {
      return net::read_wire(step([this]() -> asio::awaitable<std::string> {
        co_return co_await net::read_frame_text(stream->recv);
      }()));
    }
  };
  // A scripted `key` that `to`'s daemon has taken: its hello answered by one of the daemon's. Within
  // seconds of a connection of the same two machines, the daemon may keep that one and close the new
  // one as a duplicate (the tie-break of two dials at once); like a daemon, the script dials again, for
  // as long as that window lasts however many quick dials fit in it (only the hang guard ends it).
  std::unique_ptr<Scripted> scripted_taken(const crypto::SigningKey& key, const crypto::SigningKey& to) {
    const auto give_up = std::chrono::steady_clock::now() + zn::test::kHangGuard;
    for (;;) {
      std::unique_ptr<Scripted> s;
      try {
        s = std::make_unique<Scripted>(key, to, relay_url);
        s->write(net::Wire{net::wire::Hello{team_id, 1}});
        if (std::holds_alternative<net::wire::Hello>(s->read().kind)) return s;
      } catch (const Error&) {
        if (std::chrono::steady_clock::now() >= give_up) throw;
      }
    }
  }

  std::string team_id;
  proc::Fd listen_out;
  proc::Child listener;
  Machine a, b, c;
};

TEST_F(TeamNet, AMessageReachesASessionOnTheOtherMachine) {
  both_up();
  EXPECT_TRUE(logged(a, "net: connected to " + std::string()));
  // The test setting that lengthens the network's limits is never in force unseen.
  EXPECT_NE(slurp(a.log_path()).find("] ZEPHANOR_NETWORK_TEST_LIMITS is set: the network's time limits are at least 600 s\n"),
            std::string::npos)
      << slurp(a.log_path());
  // B's ledger becomes A's, link included
  zn::test::eventually([&] { return kv(b, "team") == kv(a, "team"); });
  EXPECT_EQ(kv(b, "team"), kv(a, "team"));
  EXPECT_TRUE(slurp(a.log_path()).find(" (in)") != std::string::npos ||
              slurp(a.log_path()).find(" (out)") != std::string::npos);

  listen_on_b();
  ASSERT_TRUE(a_knows_night()) << slurp(a.log_path()) << "----\n" << slurp(b.log_path());
  // b's listen has parked its inbox read, so the send's note says the session was waiting.
  ASSERT_TRUE(logged(b, "bob/night waits up to 60s for mail")) << slurp(b.log_path());
  auto sent = zn(a, {"send", "bob/night", "hello bob"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), "→ bob/night: delivered: the session was waiting for messages");
  EXPECT_EQ(listener.wait().code, 0);
  EXPECT_NE(slurp(root / "listen.out").find("from=\"ann/terminal@a1\""), std::string::npos) << slurp(root / "listen.out");
  EXPECT_EQ(outbox(a), 0u);
  auto who = zn(a, {"who", "--json"});
  EXPECT_NE(who.out.find("\"bob/night\""), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("\"b1\""), std::string::npos) << who.out;
}

TEST_F(TeamNet, MailWaitsWhileTheOtherMachineIsDownAndArrivesWhenItIsBack) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  listener.kill(SIGKILL);
  listener.wait();
  // b1 stops the way it restarts: its network closes, and a1 sees the connection end
  auto count = [&](const std::string& text) {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  const std::size_t ended = count("disconnected");
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  zn::test::eventually([&] { return count("disconnected") != ended; });
  ASSERT_GT(count("disconnected"), ended) << slurp(a.log_path());
  auto sent = zn(a, {"send", "bob/night", "are you there?"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')),
            "→ bob/night: queued: not connected to bob/night right now; it goes out as soon as it is");
  EXPECT_EQ(outbox(a), 1u);
  start(b);
  zn::test::eventually([&] { return outbox(a) == 0; });
  EXPECT_EQ(outbox(a), 0u) << slurp(a.log_path());
  auto read = zn(b, {"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("are you there?"), std::string::npos) << read.out << read.err;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// b1's daemon is stopped (SIGSTOP): nothing closes, it only stops answering. a1 counts it offline a few
// seconds after its first unanswered packet, answers a send to it at once as queued, and counts it
// online again once it goes on, when what was queued reaches it.
TEST_F(TeamNet, AStoppedMachineCountsAsOfflineUntilItGoesOnAndThenGetsItsMail) {
  // a1 meets the limits under test: a peer's silence, and the wait for an ack that does not come.
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  both_up();
  EXPECT_EQ(slurp(a.log_path()).find("ZEPHANOR_NETWORK_TEST_LIMITS is set"), std::string::npos) << "0 lengthens nothing";
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  listener.kill(SIGKILL);
  listener.wait();
  auto online = [&] { return zn(a, {"who", "--json"}).out.find("\"bob/night\"") != std::string::npos; };
  ASSERT_TRUE(online());

  auto ended = [&] {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(" disconnected"); at != std::string::npos; at = log.find(" disconnected", at + 1)) ++n;
    return n;
  };
  const std::size_t ended_before = ended();
  const auto stopped = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(b.daemon.pid(), SIGSTOP), 0);
  // The first send goes out and waits for an answer that does not come.
  auto first = zn(a, {"send", "bob/night", "one"});
  ASSERT_EQ(first.exit.code, 0) << first.err;
  EXPECT_EQ(first.out.rfind("→ bob/night: queued: ", 0), 0u) << first.out;
  ASSERT_TRUE(zn::test::eventually([&] { return !online(); })) << slurp(a.log_path());
  const double to_offline = seconds_since(stopped);
  // Counted offline while the connection still stands: long before the idle limit would end it.
  EXPECT_EQ(ended(), ended_before) << slurp(a.log_path());
  const auto before = std::chrono::steady_clock::now();
  auto second = zn(a, {"send", "bob/night", "two"});
  const double send_took = seconds_since(before);
  ASSERT_EQ(second.exit.code, 0) << second.err;
  EXPECT_EQ(second.out.substr(0, second.out.find('\n')),
            "→ bob/night: queued: not connected to bob/night right now; it goes out as soon as it is");
  std::printf("stopped b1: offline on a1 after %.1f s (one send meanwhile); a send then answered in %.2f s\n",
              to_offline, send_took);

  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(b.daemon.pid(), SIGCONT), 0);
  ASSERT_TRUE(zn::test::eventually(online)) << slurp(a.log_path());
  std::printf("b1 online again on a1 %.2f s after it went on\n", seconds_since(resumed));
  ASSERT_TRUE(zn::test::eventually([&] { return outbox(a) == 0; })) << slurp(a.log_path());
  auto read = zn(b, {"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("one"), std::string::npos) << read.out << read.err;
  EXPECT_NE(read.out.find("two"), std::string::npos) << read.out << read.err;
}

// The first command after the daemon starts answers from the team once it has connected, not from the
// moment before: `who` lists the teammate's session, `team` shows the teammate online and the relay up,
// `doctor` gives no relay warning, and `leave` finds a teammate to tell.
TEST_F(TeamNet, TheFirstCommandsAfterAStartSeeTheTeamConnected) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  auto restart_a = [&] {
    ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
    a.daemon.wait();
    start(a);
  };
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    restart_a();
    auto who = zn(a, {"who", "--json"});
    EXPECT_NE(who.out.find("\"bob/night\""), std::string::npos) << who.out << who.err;

    restart_a();
    auto team = zn(a, {"team", "--json"});
    ASSERT_EQ(team.exit.code, 0) << team.err;
    bool b1_online = false;
    const auto doc = nlohmann::json::parse(team.out);
    for (const auto& m : doc["members"])
      if (m["machine"] == "b1") b1_online = m["online"].get<bool>();
    EXPECT_TRUE(b1_online) << team.out;

    restart_a();
    auto doctor = zn(a, {"doctor"});
    EXPECT_EQ((doctor.out + doctor.err).find("can't reach the team's relay"), std::string::npos) << doctor.out;
  }
  restart_a();
  auto left = zn(a, {"leave"});
  EXPECT_EQ(left.exit.code, 0) << left.out << left.err;
  EXPECT_EQ(left.out.rfind("Left team crew.", 0), 0u) << left.out << left.err;
}

// The first `who` after a start waits for no teammate whose machine is off: the relay where the machines
// publish their addresses knows no such machine, and the first dial round counts it offline at once
// rather than at its dial's limit. A team that names no relay of its own publishes to the maker's
// address relay (here the test's relay); one that names its own publishes there, and never contacts the
// maker's address relay (here a listener that must hear from nobody).
struct FirstRoundCase {
  const char* name;
  bool own_relay;
};

class TeamNetFirstRound : public TeamNet, public ::testing::WithParamInterface<FirstRoundCase> {};

TEST_P(TeamNetFirstRound, TheFirstWhoAfterAStartWaitsForNoTeammateWhoseMachineIsOff) {
  test::TcpListener maker_relay;
  std::vector<std::string> args{"--id", team_id};
  if (GetParam().own_relay) {
    args.insert(args.end(), {"--relay", relay_url});
    for (auto* m : {&a, &b})
      m->env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = "http://127.0.0.1:" + std::to_string(maker_relay.port);
  }
  args.insert(args.end(), {a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"});
  auto ledger = run(ZN_TEST_LEDGER, args, a);
  ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  both_up();
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  const std::size_t logged_before = slurp(a.log_path()).size();
  start(a);
  const auto asked = std::chrono::steady_clock::now();
  auto who = zn(a, {"who", "--json"});
  const double took = seconds_since(asked);
  ASSERT_EQ(who.exit.code, 0) << who.err;
  const std::string b1 = quic::EndpointId{key_of(b).public_key()}.short_id();
  // Logged before the round ends, so before `who` answers: as a rule the relay's word that b1 is not
  // there; a relay link lost meanwhile (a starved machine) ends b1's dial at once, which counts the same.
  // Never the dial's handshake running out, nor its limit: what is left when no relay is asked.
  const std::string log = slurp(a.log_path());
  const std::string line = "first dial round: " + b1 + " counts as offline (";
  const auto at = log.find(line, logged_before);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string why = log.substr(at + line.size(), log.find(')', at + line.size()) - at - line.size());
  if (why == "its dial failed") {
    const auto dial = log.rfind("net: dialing " + b1 + ": ", at);
    ASSERT_TRUE(dial != std::string::npos && dial > logged_before) << log;
    EXPECT_EQ(log.substr(dial, log.find('\n', dial) - dial).find("timed out"), std::string::npos) << log;
  } else {
    EXPECT_EQ(why, "not on the relay") << log;
  }
  EXPECT_EQ(zn::test::listed_online(who.out, "b1"), std::optional<bool>(false)) << who.out;
  // Both machines' endpoints were bound long before: a contact would be in the listener's queue by now.
  pollfd contact{maker_relay.fd, POLLIN, 0};
  EXPECT_EQ(::poll(&contact, 1, 0), 0) << "the maker's address relay was contacted";
  std::printf("first who after a start with b1 off (%s): %.2f s\n", GetParam().name, took);
}

INSTANTIATE_TEST_SUITE_P(Relays, TeamNetFirstRound,
                         ::testing::Values(FirstRoundCase{"the maker's relay", false},
                                           FirstRoundCase{"the team's own relay", true}),
                         [](const ::testing::TestParamInfo<FirstRoundCase>& info) {
                           return std::string(info.param.own_relay ? "OwnRelay" : "MakersRelay");
                         });

// With the relay down, `team --json` answers from what is known and `link` gives the link at once,
// saying that the relay is out of reach; neither waits for the relay to come back.
TEST_F(TeamNet, WithTheRelayDownTeamAndLinkAnswerAtOnceAndLinkSaysSo) {
  both_up();
  const std::size_t logged_before = slurp(a.log_path()).size();
  relay.kill(SIGKILL);
  relay.wait();
  std::size_t down_at = std::string::npos;
  ASSERT_TRUE(zn::test::eventually([&] {
    return (down_at = slurp(a.log_path()).find("net: relay unreachable: ", logged_before)) != std::string::npos;
  })) << slurp(a.log_path());

  auto team = zn(a, {"team", "--json"});
  ASSERT_EQ(team.exit.code, 0) << team.err;
  const auto doc = nlohmann::json::parse(team.out);
  EXPECT_EQ(doc["team_name"], "crew") << team.out;
  EXPECT_NE(doc["link"].get<std::string>().find("/join/#tl1-"), std::string::npos) << team.out;

  auto link = zn(a, {"link"});
  ASSERT_EQ(link.exit.code, 0) << link.err;
  EXPECT_NE(link.out.find("tl1-"), std::string::npos) << link.out;
  EXPECT_NE(link.err.find("This machine can't reach its relay " + relay_url + " right now"), std::string::npos)
      << link.err;

  // With the relay back, `link` says nothing of it.
  restart_relay({});
  ASSERT_TRUE(zn::test::eventually([&] {
    return slurp(a.log_path()).find("net: on relay " + relay_url, down_at) != std::string::npos;
  })) << slurp(a.log_path());
  auto again = zn(a, {"link"});
  ASSERT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.err.find("can't reach"), std::string::npos) << again.err;
}

TEST_F(TeamNet, AHoldPolicyHoldsUntilApprovedAndALoopIsRefused) {
  std::ofstream(b.state() / "config.toml") << "person = \"bob\"\n[inbound]\ndefault = \"hold\"\n";
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  auto sent = zn(a, {"send", "bob/night", "may I?"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("→ bob/night: held until bob approves it", 0), 0u) << sent.out;
  auto approved = zn(b, {"approve", "--all"});
  EXPECT_EQ(approved.exit.code, 0) << approved.err;
  EXPECT_EQ(listener.wait().code, 0);
  EXPECT_NE(slurp(root / "listen.out").find("may I?"), std::string::npos);
}

TEST_F(TeamNet, TheThirteenthMessageFromOneSessionIsALoop) {
  both_up();
  listen_on_b();
  ASSERT_TRUE(a_knows_night());
  // a listening session on A sends them
  auto cmd = command_for(ZN_BINARY, {"listen", "--as", "chat", "--wait", "120"}, a);
  cmd.out = proc::Stdio::null();
  cmd.err = proc::Stdio::file(a.log.get());
  auto chat = proc::spawn(cmd);
  ASSERT_TRUE(logged(a, "session ann/chat registered")) << slurp(a.log_path());
  std::string last;
  for (int i = 0; i < 13; ++i) {
    auto sent = zn(a, {"send", "bob/night", "ping " + std::to_string(i), "--from", "ann/chat"});
    last = sent.out + sent.err;
  }
  EXPECT_NE(last.find("refused: these two agents have exchanged a lot of messages in the last few minutes, which looks "
                      "like a loop. Check with your user before continuing."),
            std::string::npos)
      << last;
  chat.kill(SIGKILL);
  chat.wait();
}

TEST_F(TeamNet, AMachineTheOthersNoLongerListFindsItselfRemovedAndRestartsWithoutATeam) {
  both_up();
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  // a1's ledger now says b1 has left (a newer record), b1's still says it is in
  auto again = run(ZN_TEST_LEDGER, {"--id", team_id, "--relay", relay_url, "--inactive", "1",
                                    a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"},
                   a);
  ASSERT_EQ(again.exit.code, 0) << again.err;
  start(a);
  EXPECT_TRUE(logged(b, "this machine was removed from the team")) << slurp(a.log_path()) << "----\n"
                                                                         << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  EXPECT_FALSE(kv(b, "team").has_value());
  EXPECT_EQ(kv(b, "auto_join_off"), "removed");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  auto status = zn(b, {"who", "--json"});
  EXPECT_EQ(status.out.find("\"team\": \"crew\""), std::string::npos) << status.out;
}

// ann's agent asks her about bob's message; she approves in the pop-up registered on a1, and the signed
// answer goes back to bob's session on b1, where it verifies under the team's name.
TEST_F(TeamNet, AnApprovalAboutATeammatesMessageReachesThemSignedAndVerifies) {
  both_up();
  const fs::path project = a.root / "alpha";
  fs::create_directories(project);
  auto session = a.env;
  session["ZEPHANOR_NETWORK_SESSION"] = "a1-alpha";
  session["USER"] = "ann";
  zn::testing::McpProcess ann(session, project);
  ann.initialize("2025-06-18", "claude-code");
  ASSERT_FALSE(zn::testing::is_error(ann.call(zn::testing::tool_call(1, "list_team"))));
  listen_on_b();
  ASSERT_TRUE(knows(b, "ann/alpha-claude")) << slurp(b.log_path());

  auto sent = zn(b, {"send", "ann/alpha-claude", "May I drop the old table?", "--from", "bob/night"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  std::string inbox;
  int call = 1000;  // past the ids of the calls below
  zn::test::eventually([&] {
    inbox = zn::testing::text_of(ann.call(zn::testing::tool_call(call++, "check_inbox")));
    return inbox.find("May I drop") != std::string::npos;
  });
  const auto at = inbox.find(" id=\"");
  ASSERT_NE(at, std::string::npos) << inbox;
  const std::string id = inbox.substr(at + 5, 26);

  // The pop-up: records its arguments, approves having shown everything, with a note.
  const fs::path prog = root / "desk";
  std::ofstream(prog) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\"; done > '" << (root / "args").string()
                      << "'\nprintf 'approve\\n999\\n999\\n  go ahead  '\n";
  ::chmod(prog.c_str(), 0755);
  std::ofstream(a.state() / "app.json") << "{\"pid\":" << ::getpid() << ",\"command\":[\"" << prog.string() << "\"]}";

  auto asked = ann.call(zn::testing::tool_call(200, "ask_user", {{"question", "Shall I tell bob yes?"}, {"about", id}}));
  ASSERT_FALSE(zn::testing::is_error(asked)) << asked.dump();
  const std::string reply = zn::testing::text_of(asked);
  EXPECT_TRUE(reply.starts_with("ann approved. Their note: go ahead (Sent to bob/night, signed.)")) << reply;
  const std::string args = slurp(root / "args");
  EXPECT_TRUE(args.starts_with("ask|ann/alpha-claude asks|bob/night")) << args;
  EXPECT_NE(args.find(" asked: May I drop the old table?|Shall I tell bob yes?|3600|"), std::string::npos) << args;

  EXPECT_EQ(listener.wait().code, 0);
  const std::string got = slurp(root / "listen.out");
  EXPECT_NE(got.find("<zephanor-approval from=\"ann/alpha-claude\" about=\"" + id + "\" verified>"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("ann approved \"Shall I tell bob yes?\" (the request they saw: \""), std::string::npos) << got;
  EXPECT_NE(got.find("May I drop the old table?\"). Their note: go ahead"), std::string::npos) << got;
  EXPECT_EQ(got.find("didn't verify"), std::string::npos) << got;
  EXPECT_EQ(ann.finish().first, 0);
}

// An office behind one address on a relay that takes two connections from it: the third machine
// is told why, its log says so, and the relay logs the refusal.
TEST_F(TeamNet, AMachinePastTheRelaysLimitForOneAddressLogsWhyItWasTurnedAway) {
  restart_relay({"--max-per-address", "2"});
  // Two clients of the address take its places (connections that never log in would not).
  asio::thread_pool pool(2);
  std::vector<quic::Endpoint> held;
  while (held.size() < 2) {
    quic::EndpointBuilder builder(quic::SecretKey::generate());
    builder.relays({*quic::RelayUrl::parse(relay_url)});
    held.push_back(run_on(pool, builder.bind(pool.get_executor())));
    run_on(pool, held.back().online());
  }
  start(a);
  const std::string why = "too many connections from one address (127.0.0.1): this relay takes 2 from one address";
  EXPECT_TRUE(logged(a, "net: relay unreachable: ")) << slurp(a.log_path());
  EXPECT_TRUE(logged(a, "relay refused us: " + why)) << slurp(a.log_path());
  EXPECT_NE(slurp(root / "relay.log").find("] refused a connection from 127.0.0.1: " + why), std::string::npos)
      << slurp(root / "relay.log");
  for (auto& ep : held) run_on(pool, ep.close());
}

// Eight connections that never log in, reopened as the 10 s challenge limit closed them, kept every
// member at their address off a relay that takes eight from one address. Twelve, reopened at once as
// the relay closes them, keep nobody off now: they have a budget of their own (sixteen).
TEST_F(TeamNet, ConnectionsThatNeverLogInKeepNoMemberOffTheRelay) {
  restart_relay({"--max-per-address", "8"});
  const std::string port = relay_url.substr(relay_url.rfind(':') + 1);
  auto open_one = [&]() -> int {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0) return fd;
    ::close(fd);
    return -1;
  };
  std::vector<int> silent;
  while (silent.size() < 12)
    if (int fd = open_one(); fd >= 0) silent.push_back(fd);
  // Whatever the relay closes is opened again at once.
  std::atomic<bool> flooding{true};
  std::thread reopen([&] {
    while (flooding) {
      // Waits for a connection the relay closed (or wrote to); the timeout only looks at `flooding` again.
      std::vector<pollfd> watched;
      for (int fd : silent) watched.push_back(pollfd{fd, POLLIN, 0});
      if (::poll(watched.data(), watched.size(), 100) <= 0) continue;
      for (int& fd : silent) {
        char byte;
        const auto n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(fd);
          fd = -1;
          while (flooding && fd < 0) fd = open_one();
        }
      }
    }
  });
  both_up();
  flooding = false;
  reopen.join();
  for (int fd : silent)
    if (fd >= 0) ::close(fd);
  EXPECT_EQ(slurp(a.log_path()).find("relay refused us"), std::string::npos) << slurp(a.log_path());
}

// The resident memory of a process, in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// bob's machine, scripted: his key on an endpoint of the QUIC layer, connected to a1 through the
// relay, floods it with 150 message frames whose ids are 1 MiB each and reads nothing back: the old
// unbounded queue grew by ~150 MB, well past the bound checked here.
TEST_F(TeamNet, AFloodOfMessagesWithHugeIdsDoesNotGrowTheTeammatesMemory) {
  // The sanitizer's quarantine would keep every freed frame (256 MB by default): measure what the
  // program holds, not what the sanitizer keeps.
  start(a, {{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}});
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  auto seed_of = [](const fs::path& file) {
    const std::string bytes = slurp(file);
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return seed;
  };
  const auto a_id = quic::SecretKey::from_seed(seed_of(a.state() / "machine.key")).public_key();
  const auto url = *quic::RelayUrl::parse(relay_url);
  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) {
    auto fut = asio::co_spawn(asio::make_strand(pool), std::move(awaitable), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  };
  quic::EndpointBuilder builder(quic::SecretKey::from_seed(seed_of(b.state() / "machine.key")));
  builder.relays({url});
  auto ep = step(builder.bind(pool.get_executor()));
  auto conn = step(ep.connect(quic::EndpointAddr{a_id, {url}, {}}, "vantor/1"));
  auto stream = step(conn.open_bi());
  auto frame = [](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
    return out + text;
  };
  auto write = [&](std::string bytes) {
    step([&stream, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      co_await stream.send.write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }());
  };
  write(frame("{\"t\":\"hello\",\"team\":\"" + team_id + "\",\"proto\":1}"));
  ASSERT_TRUE(logged(a, "net: connected to ")) << slurp(a.log_path());
  // The daemon's first frame back (its hello): it has taken the connection, and what that costs is in
  // the measure before.
  step([&stream]() -> asio::awaitable<std::string> { co_return co_await net::read_frame_text(stream.recv); }());
  const std::size_t before = resident_bytes(a.daemon.pid());

  std::atomic<bool> flooding{true};
  std::atomic<std::size_t> peak{before};
  std::atomic<std::size_t> samples{0};
  std::thread sampler([&] {
    while (flooding) {
      peak = std::max<std::size_t>(peak, resident_bytes(a.daemon.pid()));
      ++samples;
      // A sample every 20 ms: the resident size is only seen by asking.
      std::this_thread::sleep_for(20ms);
    }
  });
  const std::string msg = frame("{\"t\":\"msg\",\"msg\":{\"id\":\"" + std::string(1 << 20, '0') +
                                "\",\"from\":\"bob/x\",\"to\":\"ann/y\",\"body\":\"hi\",\"wake\":false,"
                                "\"sent_at\":0}}");
  constexpr std::size_t kFrames = 150;
  for (std::size_t i = 0; i < kFrames; ++i) write(msg);
  const std::string refused = "net: refused a message from ";
  auto refusals = [&] {
    std::size_t n = 0;
    const std::string log = slurp(a.log_path());
    for (auto at = log.find(refused); at != std::string::npos; at = log.find(refused, at + 1)) ++n;
    return n;
  };
  zn::test::eventually([&] { return refusals() >= kFrames; });
  // The sampler has seen the daemon after its last refusal too.
  const std::size_t sampled = samples;
  zn::test::eventually([&] { return samples >= sampled + 2; });
  flooding = false;
  sampler.join();
  EXPECT_EQ(refusals(), kFrames);
  EXPECT_NE(slurp(a.log_path()).find(": malformed message (its id is not a ULID)"), std::string::npos);
  // Before, every ack echoed its 1 MiB id into an unbounded queue: 23 -> 427 MB on the Release build.
  // What may rise now: the transport's receive window (up to 24 MiB once tuned), a few frames being
  // read and parsed, and the sanitizer's own bookkeeping of them.
  EXPECT_LT(peak - before, std::size_t{64} << 20)
      << "before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
  std::printf("a1's resident memory: %zu MiB before the flood, %zu MiB at its peak\n", before >> 20, peak.load() >> 20);
  conn.close(0, "bye");
  step(ep.close());
}

// A stranger with a fresh key dials ann's a1 through the relay on the join protocol, names an address
// of a third party as its candidate (a socket of the test) and never sends its join request: a1 sends
// nothing there, and closes the connection at the join request's limit (a1 keeps its real limits).
TEST_F(TeamNet, AStrangerSteersNoProbeAndASilentJoinerIsClosedAtItsLimit) {
  start(a, {{"ZEPHANOR_NETWORK_TEST_LIMITS", "0"}});
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  const std::string key_bytes = slurp(a.state() / "machine.key");
  std::array<std::uint8_t, 32> seed{};
  std::copy_n(key_bytes.begin(), std::min<std::size_t>(key_bytes.size(), 32), seed.begin());
  const auto a_id = quic::SecretKey::from_seed(seed).public_key();

  asio::io_context third_io;
  asio::ip::udp::socket third(third_io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  third.non_blocking(true);

  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) {
    auto fut = asio::co_spawn(asio::make_strand(pool), std::move(awaitable), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  };
  quic::detail::EndpointConfig cfg;
  cfg.key = quic::SecretKey::generate();
  cfg.relays = {*quic::RelayUrl::parse(relay_url)};
  cfg.announced_candidates = std::vector{third.local_endpoint()};
  auto impl = std::make_shared<quic::detail::EndpointImpl>(pool.get_executor(), cfg);
  step(quic::detail::on_strand<void>(impl->strand, [](std::shared_ptr<quic::detail::EndpointImpl> i) -> asio::awaitable<void> {
    i->start();
    co_return;
  }(impl)));
  quic::Endpoint ep(impl);
  auto conn = step(ep.connect(quic::EndpointAddr{a_id, {cfg.relays.front()}, {}}, "vantor/join/1"));
  conn.allow_direct();  // its own side sends its candidates
  const auto closed = step(conn.closed());
  EXPECT_EQ(closed.reason, "no join request in time") << closed.text();
  EXPECT_TRUE(logged(a, ": sent no join request in time; closed")) << slurp(a.log_path());
  // Anything a1 sent toward the named address came long before the close.
  std::array<std::uint8_t, 64> buf;
  asio::error_code ec;
  const auto got = third.receive(asio::buffer(buf), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block) << got << " bytes reached the address the stranger named";
  step(ep.close());
}

// bob is removed while carol's c1 is away; once ann's a1 is offline, bob (scripted, with b1's key) gets
// c1, which still counts him in, to take a ledger where he admitted a new machine after his removal and
// that machine made him active again. When a1 and c1 meet, both drop all of it and agree byte for byte.
TEST_F(TeamNet, ARemovedMachineStaysOutThroughAMemberThatMissedItsRemoval) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());

  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  auto removed = zn(a, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  fs::remove(a.state() / "network.sock");

  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  auto ledger_of = [&](const Machine& m) { return team::team_state_from_json(kv(m, "team").value_or("")); };
  auto seed_of = [](const fs::path& file) {
    const std::string bytes = slurp(file);
    std::array<std::uint8_t, 32> seed{};
    std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
    return seed;
  };
  const auto bob = crypto::SigningKey::from_seed(seed_of(b.state() / "machine.key"));
  const auto fresh = crypto::SigningKey::generate();
  team::TeamState forged = ledger_of(c);
  ASSERT_TRUE(team::is_active_member(forged, bob.public_key()));
  team::put_member(forged, bob, fresh.public_key(), "bob", "b2", true);
  team::put_member(forged, fresh, bob.public_key(), "bob", "b1", true);

  const auto c_id = quic::SecretKey::from_seed(seed_of(c.state() / "machine.key")).public_key();
  const auto url = *quic::RelayUrl::parse(relay_url);
  asio::thread_pool pool(2);
  auto step = [&](auto awaitable) {
    auto fut = asio::co_spawn(asio::make_strand(pool), std::move(awaitable), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  };
  quic::EndpointBuilder builder(quic::SecretKey::from_seed(bob.seed()));
  builder.relays({url});
  auto ep = step(builder.bind(pool.get_executor()));
  auto conn = step(ep.connect(quic::EndpointAddr{c_id, {url}, {}}, "vantor/1"));
  auto stream = step(conn.open_bi());
  auto write = [&](const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
    bytes += text;
    step([&stream, bytes = std::move(bytes)]() -> asio::awaitable<void> {
      co_await stream.send.write_all(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }());
  };
  write("{\"t\":\"hello\",\"team\":\"" + team_id + "\",\"proto\":1}");
  std::string state = "{\"t\":\"state\",\"state\":";
  team::serialize_team_state(forged, state);
  write(state + "}");
  // c1 took it: bob's new machine is in its copy.
  ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
      << slurp(c.log_path());
  conn.close(0, "bye");
  step(ep.close());

  start(a);
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team")) << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const auto held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_FALSE(team::is_active_member(held, fresh.public_key()));
    EXPECT_TRUE(team::is_active_member(held, c_id.bytes));
    auto shown = zn(*m, {"team", "--json"});
    ASSERT_EQ(shown.exit.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\"bob\""), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\"carol\""), std::string::npos) << shown.out;
  }
}

// bob sends ann a ledger whose relay is a well-formed one nobody runs: ann restarts onto it and keeps
// working through the relay she had, while her link retries the new one; bob, who was away, hears of
// the move from her through that relay, follows, and the two still reach each other.
TEST_F(TeamNet, AMachineMovedToARelayItCannotReachKeepsWorkingThroughTheOneItHad) {
  both_up();
  ASSERT_TRUE(stored(a, "relays_reached")) << slurp(a.log_path());
  ASSERT_TRUE(stored(b, "relays_reached")) << slurp(b.log_path());
  stop(b);
  const std::string dead = "http://127.0.0.1:9/";
  {
    team::TeamState moved = ledger_of(a);
    team::set_meta_relay(moved, key_of(b), dead);
    auto bob = scripted_taken(key_of(b), key_of(a));
    bob->write(net::Wire{net::wire::State{moved}});
    ASSERT_TRUE(logged(a, "the team's relay changed; restarting to use it")) << slurp(a.log_path());
  }
  EXPECT_EQ(a.daemon.wait().code, 0);
  fs::remove(a.state() / "network.sock");
  start(a);
  const std::string kept = "working through " + relay_url;
  ASSERT_TRUE(logged(a, "net: the team's relay http://127.0.0.1:9")) << slurp(a.log_path());
  EXPECT_NE(slurp(a.log_path()).find(kept), std::string::npos) << slurp(a.log_path());
  // bob comes back on the old relay, takes the move from ann and follows it.
  start(b);
  ASSERT_TRUE(logged(b, "the team's relay changed; restarting to use it")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  const std::size_t before = slurp(b.log_path()).size();
  start(b);
  ASSERT_TRUE(logged(b, kept)) << slurp(b.log_path()).substr(before);
  zn::test::eventually([&] { return kv(b, "team") == kv(a, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(b, "team"));
  EXPECT_EQ(ledger_of(a).meta.body.relay, dead);
  listen_on_b();
  ASSERT_TRUE(a_knows_night()) << slurp(a.log_path()) << "----\n" << slurp(b.log_path());
  auto sent = zn(a, {"send", "bob/night", "still here"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.substr(0, sent.out.find('\n')), "→ bob/night: delivered: the session was waiting for messages");
  EXPECT_EQ(listener.wait().code, 0);
}

// A teammate's ledger that lands while `leave` waits for its record to go out found ann no longer a
// member: the merge forgot the team and the daemon restarted under the leave, which then failed with
// "network daemon connection closed" and sometimes never told the team. Now the leave finishes.
TEST_F(TeamNet, ALeaveFinishesWhenATeammatesLedgerArrivesDuringItsWait) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  both_up();
  const auto ann = key_of(a), carol = key_of(c);
  auto scripted = scripted_taken(carol, ann);
  // ann's ledger as she sends it when carol connects.
  std::optional<team::TeamState> held;
  while (!held)
    if (auto frame = scripted->read(); auto* st = std::get_if<net::wire::State>(&frame.kind)) held = st->state;
  auto cmd = command_for(ZN_BINARY, {"leave"}, a);
  proc::Fd out(::open((root / "leave.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  cmd.out = proc::Stdio::file(out.get());
  cmd.err = proc::Stdio::file(out.get());
  auto leaving = proc::spawn(cmd);
  // The leaving record reaches carol; she answers at once with a ledger of hers that ann lacks.
  for (;;) {
    auto frame = scripted->read();
    auto* st = std::get_if<net::wire::State>(&frame.kind);
    if (st && !team::is_active_member(st->state, ann.public_key())) break;
  }
  team::TeamState hers = *held;
  team::rotate_link(hers, carol);
  scripted->write(net::Wire{net::wire::State{hers}});
  EXPECT_EQ(leaving.wait().code, 0) << slurp(root / "leave.out") << slurp(a.log_path());
  EXPECT_NE(slurp(root / "leave.out").find("Left team crew."), std::string::npos) << slurp(root / "leave.out");
  EXPECT_EQ(slurp(root / "leave.out").find("connection closed"), std::string::npos) << slurp(root / "leave.out");
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos)
      << slurp(a.log_path());
  // bob, the other teammate, holds ann as gone.
  EXPECT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(b), ann.public_key()); }))
      << slurp(b.log_path());
  EXPECT_EQ(a.daemon.wait().code, 0);
  EXPECT_EQ(kv(a, "auto_join_off"), "left");
  EXPECT_FALSE(kv(a, "team").has_value());
}

// bob (scripted, with b1's key) sends carol one state frame holding his removal of ann, the founder, and
// none of the records ann signed. Carol keeps every machine she held; only ann, whom bob's record names,
// is out.
TEST_F(TeamNet, AFrameLackingRecordsTakesOutOnlyWhomItsRemovalNames) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto ann = key_of(a).public_key();
  const auto bob = key_of(b);
  const auto carol = key_of(c).public_key();
  const team::TeamState held = ledger_of(c);
  team::TeamState forged = held;
  std::erase_if(forged.admissions, [&](const auto& e) { return e.second.by == ann && e.second.body.endpoint != ann; });
  std::erase_if(forged.members, [&](const auto& e) { return e.second.by == ann; });
  forged.invites.clear();
  forged.link.reset();
  team::put_member(forged, bob, ann, "ann", "a1", false);
  {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{forged}});
    ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), ann); }))
        << slurp(c.log_path());
  }
  const team::TeamState after = ledger_of(c);
  EXPECT_EQ(after.admissions, held.admissions);
  for (const auto& e : {bob.public_key(), carol}) EXPECT_TRUE(team::is_active_member(after, e));
  EXPECT_EQ(slurp(c.log_path()).find("this machine was removed from the team"), std::string::npos);
  auto shown = zn(c, {"team", "--json"});
  ASSERT_EQ(shown.exit.code, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"bob\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"carol\""), std::string::npos) << shown.out;
  // ann hears of her removal from carol and leaves the team.
  EXPECT_TRUE(logged(a, "this machine was removed from the team")) << slurp(a.log_path());
}

// bob removes carol while ann is with him, and carol, alone, removes bob; then all three meet. One
// removal stands everywhere (the senior machine's): ann and whichever of the two stays hold one ledger
// byte for byte, and the other finds itself removed.
TEST_F(TeamNet, TwoMembersWhoRemovedEachOtherWhileApartEndOnOneLedger) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  const auto bob = key_of(b).public_key(), carol = key_of(c).public_key();
  both_up();
  ASSERT_EQ(zn(b, {"remove", "carol"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), carol); }))
      << slurp(a.log_path());
  stop(a);
  stop(b);
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  auto removed = zn(c, {"remove", "bob"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_FALSE(team::is_active_member(ledger_of(c), bob));
  start(a);
  start(b);
  Machine* kept = nullptr;
  Machine* out = nullptr;
  ASSERT_TRUE(zn::test::eventually([&] {
    const auto held = ledger_of(a);
    kept = team::is_active_member(held, bob) ? &b : &c;
    out = kept == &b ? &c : &b;
    return team::is_active_member(held, bob) != team::is_active_member(held, carol) &&
           kv(*kept, "team") == kv(a, "team") && !kv(*out, "team");
  })) << slurp(a.log_path()) << "----\n" << slurp(b.log_path()) << "----\n" << slurp(c.log_path());
  EXPECT_NE(slurp(out->log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_EQ(slurp(kept->log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_TRUE(team::is_active_member(ledger_of(*kept), key_of(a).public_key()));
}

// ann removes bob while bob is down; then bob, alone, removes ann. Nobody else is in the team, so only
// the machine each removed can tell it. Both keep reaching the machine they removed: they meet, and
// the two removals settle alike (ann, the founder, is the senior): bob finds himself removed, and ann
// keeps the one ledger.
TEST_F(TeamNet, TwoMachinesThatRemovedEachOtherWithNobodyBetweenMeetAndEndOnOneLedger) {
  const auto ann = key_of(a).public_key(), bob = key_of(b).public_key();
  start(a);
  ASSERT_TRUE(logged(a, "net: on relay " + relay_url)) << slurp(a.log_path());
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  stop(a);
  start(b);
  ASSERT_TRUE(logged(b, "net: on relay " + relay_url)) << slurp(b.log_path());
  auto removed = zn(b, {"remove", "ann"});
  ASSERT_EQ(removed.exit.code, 0) << removed.err;
  ASSERT_FALSE(team::is_active_member(ledger_of(b), ann));
  stop(b);
  const team::TeamState anns = ledger_of(a);
  start(a);
  start(b);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(a.log_path()) << "----\n"
                                                                   << slurp(b.log_path());
  ASSERT_TRUE(zn::test::eventually([&] { return !kv(b, "team"); })) << slurp(b.log_path());
  const team::TeamState kept = ledger_of(a);
  EXPECT_TRUE(team::is_active_member(kept, ann));
  EXPECT_FALSE(team::is_active_member(kept, bob));
  EXPECT_EQ(kept.members, anns.members);
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos);
}

// Each of the things a removed key could make count by dating it 1 ms before its removal.
struct Forgery {
  const char* what;
  // Signs it into bob's copy, dated `at`; `fresh` is a key of bob's own.
  std::function<void(team::TeamState&, const crypto::SigningKey& bob, const crypto::SigningKey& fresh,
                     const team::EndpointId& carol, std::int64_t at)>
      sign;
  // Holds on a ledger that refused it.
  std::function<bool(const team::TeamState&, const team::TeamState& before, const team::EndpointId& fresh,
                     const team::EndpointId& carol)>
      refused;
};

class RemovedKey : public TeamNet, public ::testing::WithParamInterface<Forgery> {};

// ann removes bob while carol is with her. bob's key then dials ann, and then carol, each time with his
// copy holding the forgery dated just before his removal. Each tells him he was removed and turns him
// away; neither takes the forgery, nor hears it from the other.
TEST_P(RemovedKey, RecordsItSignsAfterItsRemovalCountNowhere) {
  const Forgery& forgery = GetParam();
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto carol = key_of(c).public_key();
  const auto fresh = crypto::SigningKey::generate();
  team::TeamState bobs = ledger_of(b);
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
      << slurp(c.log_path());
  const std::int64_t removed_at = ledger_of(a).members.at(team::key_hex(bob.public_key())).body.ts;
  forgery.sign(bobs, bob, fresh, carol, removed_at - 1);
  const team::TeamState before = ledger_of(a);
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    auto scripted = std::make_unique<Scripted>(bob, key_of(*m), relay_url);
    scripted->write(net::Wire{net::wire::Hello{team_id, 1}});
    scripted->write(net::Wire{net::wire::State{bobs}});
    // He hears that he was removed.
    auto frame = scripted->read();
    auto* told = std::get_if<net::wire::State>(&frame.kind);
    ASSERT_NE(told, nullptr);
    EXPECT_FALSE(team::is_active_member(told->state, bob.public_key()));
    ASSERT_TRUE(logged(*m, "is no longer a member: took nothing of its ledger")) << slurp(m->log_path());
  }
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_TRUE(forgery.refused(held, before, fresh.public_key(), carol));
    EXPECT_TRUE(team::is_active_member(held, carol));
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
  }
  EXPECT_EQ(slurp(c.log_path()).find("this machine was removed from the team"), std::string::npos);
  EXPECT_EQ(slurp(a.log_path()).find("the team's relay changed"), std::string::npos);
  EXPECT_EQ(slurp(c.log_path()).find("the team's relay changed"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Forgeries, RemovedKey,
    ::testing::Values(
        Forgery{"a new key admitted",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey& fresh,
                   const team::EndpointId&, std::int64_t at) {
                  auto rec = team::sign_member(team::Member{fresh.public_key(), "bob", "b2", true, at}, bob, t.id);
                  t.admissions[team::key_hex(fresh.public_key())] = rec;
                  t.members[team::key_hex(fresh.public_key())] = rec;
                },
                [](const team::TeamState& t, const team::TeamState&, const team::EndpointId& fresh,
                   const team::EndpointId&) {
                  return !team::is_active_member(t, fresh) && !t.admissions.contains(team::key_hex(fresh));
                }},
        Forgery{"a member removed",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey&,
                   const team::EndpointId& carol, std::int64_t at) {
                  t.members[team::key_hex(carol)] =
                      team::sign_member(team::Member{carol, "carol", "c1", false, at}, bob, t.id);
                },
                [](const team::TeamState& t, const team::TeamState&, const team::EndpointId&,
                   const team::EndpointId& carol) { return team::is_active_member(t, carol); }},
        Forgery{"the team renamed and moved to a dead relay",
                [](team::TeamState& t, const crypto::SigningKey& bob, const crypto::SigningKey&,
                   const team::EndpointId&, std::int64_t at) {
                  t.meta = team::sign_meta(team::Meta{"taken", "http://127.0.0.1:9/", at}, bob, t.id);
                },
                [](const team::TeamState& t, const team::TeamState& before, const team::EndpointId&,
                   const team::EndpointId&) { return t.meta == before.meta; }}),
    [](const ::testing::TestParamInfo<Forgery>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
      return name;
    });

// bob makes a code while ann is online, so ann holds his invite; then bob leaves, and carol hears of
// the leave alone (from bob, scripted, whose ledger lacks the invite). When ann and carol meet they
// hold one ledger, and the invite of a machine that left is in neither.
TEST_F(TeamNet, AnInviteMadeBeforeItsMakerLeftEndsTheSameEverywhere) {
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  const auto bob = key_of(b);
  both_up();
  auto made = zn(b, {"invite", "--code"});
  ASSERT_EQ(made.exit.code, 0) << made.err;
  auto bobs_invite = [&](const team::TeamState& t) -> std::optional<std::string> {
    for (const auto& [hash, rec] : t.invites)
      if (rec.by == bob.public_key() && !rec.body.reusable) return hash;
    return std::nullopt;
  };
  std::optional<std::string> invite;
  ASSERT_TRUE(zn::test::eventually([&] { return (invite = bobs_invite(ledger_of(a))).has_value(); }))
      << slurp(a.log_path());
  stop(a);
  stop(b);
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  team::TeamState leaving = ledger_of(c);
  ASSERT_FALSE(bobs_invite(leaving));
  team::put_member(leaving, bob, bob.public_key(), "bob", "b1", false);
  {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{leaving}});
    ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
        << slurp(c.log_path());
  }
  start(a);
  ASSERT_TRUE(zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  const auto held = ledger_of(a);
  EXPECT_FALSE(held.invites.contains(*invite));
  EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
}

// bob (scripted) hands ann a ledger holding 4,998 invites he signed, half of them expired for over a
// week: ann keeps none of the stale ones and no more of his than his share. carol still leaves, ann
// still removes bob and makes a code: no edit is refused for the ledger's size, and bob's invites
// go with him.
TEST_F(TeamNet, InvitesOneMemberPilesUpNeverBlockALeaveOrARemoval) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  constexpr std::int64_t kWeek = 7 * 86'400'000;
  team::TeamState piled = ledger_of(a);
  for (int i = 0; i < 4998; ++i) {
    const std::string hash = team::invite_hash("pile-" + std::to_string(i));
    const std::int64_t expires = i % 2 ? now + kWeek : now - kWeek - 86'400'000;
    piled.invites[hash] =
        team::sign_invite(team::Invite{hash, expires, std::nullopt, std::nullopt, now, false}, bob, team_id);
  }
  auto bobs = [&](const team::TeamState& t) {
    return std::count_if(t.invites.begin(), t.invites.end(), [&](const auto& e) { return e.second.by == bob.public_key(); });
  };
  {
    auto scripted = scripted_taken(bob, key_of(a));
    scripted->write(net::Wire{net::wire::State{piled}});
    ASSERT_TRUE(zn::test::eventually([&] { return bobs(ledger_of(a)) > 0 && bobs(ledger_of(c)) > 0; }))
        << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  }
  const auto taken = ledger_of(a);
  EXPECT_LE(bobs(taken), static_cast<long>(team::kMaxLedgerInvites / 3));
  for (const auto& [hash, rec] : taken.invites) EXPECT_GT(rec.body.expires, now - kWeek) << hash;

  auto left = zn(c, {"leave"});
  EXPECT_EQ(left.exit.code, 0) << left.out << left.err;
  EXPECT_EQ(left.out.rfind("Left team crew.", 0), 0u) << left.out << left.err;
  for (const std::vector<std::string>& edit :
       {std::vector<std::string>{"remove", "bob"}, {"invite", "--code"}, {"link", "--new"}}) {
    auto done = zn(a, edit);
    EXPECT_EQ(done.exit.code, 0) << edit[0] << ": " << done.out << done.err;
  }
  // c's leave reached a once a has merged it, which may be after a's own edits on a starved machine.
  EXPECT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), key_of(c).public_key()); }))
      << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  const auto after = ledger_of(a);
  EXPECT_FALSE(team::is_active_member(after, bob.public_key()));
  EXPECT_EQ(bobs(after), 0);
}

// bob (scripted) hands ann a ledger where he let in 150 machines of his own. ann keeps his share of
// them, removes bob, and carol's fresh machine still joins with ann's code.
TEST_F(TeamNet, AfterRemovingAMemberWhoLetManyInAJoinStillWorks) {
  prepare(c, "c", "carol");
  both_up();
  const auto bob = key_of(b);
  team::TeamState crowded = ledger_of(a);
  for (int i = 0; i < 150; ++i)
    team::put_member(crowded, bob, crypto::SigningKey::generate().public_key(), "bob", "m" + std::to_string(i), true);
  stop(b);
  {
    auto scripted = scripted_taken(bob, key_of(a));
    scripted->write(net::Wire{net::wire::State{crowded}});
    ASSERT_TRUE(zn::test::eventually([&] { return ledger_of(a).admissions.size() > 2; })) << slurp(a.log_path());
  }
  EXPECT_EQ(ledger_of(a).admissions.size(), 2 + team::kAdmissionShare);
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  const std::string code = code_of(a);
  ASSERT_FALSE(code.empty());
  start(c);
  ASSERT_TRUE(logged(c, "listening on ")) << slurp(c.log_path());
  auto joined = zn(c, {"join", code, "--as", "carol", "--no-setup"});
  ASSERT_EQ(joined.exit.code, 0) << joined.out << joined.err << slurp(a.log_path());
  EXPECT_NE(joined.out.find("Joined team crew as carol"), std::string::npos) << joined.out;
  EXPECT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(a), key_of(c).public_key()); }));
}

// ann makes a code, then removes bob; bob's machine, out of the team, types the code: refused with a
// sentence that says why, and every ledger still holds bob out.
TEST_F(TeamNet, ARemovedMachineCannotComeBackWithACodeMadeBeforeItsRemoval) {
  both_up();
  const std::string code = code_of(a);
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());
  auto again = zn(b, {"join", code, "--as", "bob", "--no-setup"});
  EXPECT_NE(again.exit.code, 0) << again.out;
  EXPECT_NE(again.err.find("this machine was removed from the team after this invite was made; ask for a new one"),
            std::string::npos)
      << again.out << again.err;
  EXPECT_FALSE(kv(b, "team").has_value());
  EXPECT_FALSE(team::is_active_member(ledger_of(a), key_of(b).public_key()));
}

// ann removes bob's b1. On b1, after the restart that follows, `who`, `team` and a send to ann say
// that this machine was removed, by whom, and what to do next, instead of "not in a team yet"; making a
// team of its own clears that.
TEST_F(TeamNet, ARemovedMachineIsToldItWasRemovedByWhomAndWhatToDoNext) {
  both_up();
  ASSERT_EQ(zn(a, {"remove", "b1"}).exit.code, 0);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  EXPECT_EQ(b.daemon.wait().code, 0);
  fs::remove(b.state() / "network.sock");
  start(b);
  ASSERT_TRUE(logged(b, "listening on ")) << slurp(b.log_path());

  const std::string said = "his machine (b1) was removed from the team 'crew' by ann on a1; to come back, ask a "
                           "teammate for a new invite and run `zephanor-network join <invite>`";
  auto who = zn(b, {"who"});
  EXPECT_EQ(who.exit.code, 0) << who.err;
  EXPECT_NE(who.out.find("no team (this machine only)"), std::string::npos) << who.out;
  EXPECT_NE(who.out.find("T" + said), std::string::npos) << who.out;
  auto team = zn(b, {"team"});
  EXPECT_NE(team.exit.code, 0);
  EXPECT_NE(team.err.find("t" + said), std::string::npos) << team.err;
  auto send = zn(b, {"send", "ann/terminal", "are you there?"});
  EXPECT_NE(send.exit.code, 0);
  EXPECT_NE(send.err.find("t" + said), std::string::npos) << send.err;

  auto made = zn(b, {"init", "solo", "--as", "bob", "--no-setup"});
  ASSERT_EQ(made.exit.code, 0) << made.out << made.err;
  EXPECT_FALSE(kv(b, "removed_from").has_value());
}


// ann (the founder) removes bob. bob's key signs a removal of ann dated now, sealed with a list of
// nothing but her removal of him, and offers it with his old admission as his record: scripted, to ann;
// then from his own daemon started on that ledger. It is refused each time, bob's daemon hears that it
// was removed, and ann and carol end on one ledger with bob out.
TEST_F(TeamNet, AMachineTheFounderRemovedCannotPutItselfBackWithASealOfItsOwn) {
  ASSERT_NO_FATAL_FAILURE(ann_and_carol_up());
  const auto bob = key_of(b);
  const auto ann = key_of(a).public_key();
  const auto carol = key_of(c).public_key();
  ASSERT_EQ(zn(a, {"remove", "bob"}).exit.code, 0);
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(c), bob.public_key()); }))
      << slurp(c.log_path());
  const team::TeamState anns = ledger_of(a);
  const auto& removal = anns.members.at(team::key_hex(bob.public_key()));
  team::TeamState bobs = anns;
  const auto counter = team::sign_member(
      team::Member{ann, "ann", anns.members.at(team::key_hex(ann)).body.machine, false, removal.body.ts + 1000}, bob,
      anns.id);
  bobs.members[team::key_hex(ann)] = counter;
  bobs.seals[counter.sig] = team::sign_seal(team::Seal{ann, counter.sig, {removal.sig}}, bob, anns.id);
  bobs.members[team::key_hex(bob.public_key())] = anns.admissions.at(team::key_hex(bob.public_key()));
  {
    auto scripted = std::make_unique<Scripted>(bob, key_of(a), relay_url);
    scripted->write(net::Wire{net::wire::Hello{team_id, 1}});
    scripted->write(net::Wire{net::wire::State{bobs}});
    auto frame = scripted->read();
    auto* told = std::get_if<net::wire::State>(&frame.kind);
    ASSERT_NE(told, nullptr);
    EXPECT_FALSE(team::is_active_member(told->state, bob.public_key()));
    ASSERT_TRUE(logged(a, "is no longer a member: taking what settles its removal")) << slurp(a.log_path());
  }
  {
    auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
    store::kv_put(db, "team", team::team_state_json(bobs));
  }
  // ann, who keeps dialling the machine she removed, tells it and takes what settles its removal.
  start(b);
  ASSERT_TRUE(logged(b, "this machine was removed from the team")) << slurp(b.log_path());
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team"));
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_TRUE(team::is_active_member(held, ann));
    EXPECT_TRUE(team::is_active_member(held, carol));
    EXPECT_EQ(held.members.at(team::key_hex(ann)), anns.members.at(team::key_hex(ann)));
    auto shown = zn(*m, {"team", "--json"});
    ASSERT_EQ(shown.exit.code, 0) << shown.err;
    EXPECT_EQ(shown.out.find("\"bob\""), std::string::npos) << shown.out;
  }
  EXPECT_EQ(slurp(a.log_path()).find("this machine was removed from the team"), std::string::npos);
}

// Whether bob's key is a script or his own daemon started on the forged ledger.
class DepartedKey : public TeamNet, public ::testing::WithParamInterface<bool> {};

// bob leaves while carol is off; ann hears it and goes off. bob's key reaches carol, who never heard of
// the leave, with records dated 1 ms before it: a machine of his let in and the team renamed. carol
// takes them; once ann is back, both drop every one, and carol's log says what the leave set aside.
TEST_P(DepartedKey, WhatItSignsCountsNowhereOnceItsLeaveIsHeard) {
  const bool by_daemon = GetParam();
  ASSERT_NO_FATAL_FAILURE(three_in_team());
  both_up();
  const auto bob = key_of(b);
  const auto ann = key_of(a).public_key();
  auto left = zn(b, {"leave"});
  ASSERT_EQ(left.exit.code, 0) << left.err;
  ASSERT_TRUE(zn::test::eventually([&] { return !team::is_active_member(ledger_of(a), bob.public_key()); }))
      << slurp(a.log_path());
  const std::int64_t at = ledger_of(a).members.at(team::key_hex(bob.public_key())).body.ts - 1;
  stop(a);
  b.daemon.wait();
  start(c);
  ASSERT_TRUE(logged(c, "net: on relay " + relay_url)) << slurp(c.log_path());
  team::TeamState forged = ledger_of(c);
  ASSERT_TRUE(team::is_active_member(forged, bob.public_key()));
  const auto fresh = crypto::SigningKey::generate();
  const auto rec = team::sign_member(team::Member{fresh.public_key(), "eve", "e1", true, at}, bob, forged.id);
  forged.admissions[team::key_hex(fresh.public_key())] = rec;
  forged.members[team::key_hex(fresh.public_key())] = rec;
  forged.meta =
      team::sign_meta(team::Meta{"pwned", forged.meta.body.relay, std::max(at, forged.meta.body.ts + 1)}, bob, forged.id);
  if (by_daemon) {
    {
      auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
      store::kv_put(db, "team", team::team_state_json(forged));
    }
    start(b);
    ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
        << slurp(b.log_path()) << "----\n" << slurp(c.log_path());
    stop(b);
  } else {
    auto scripted = scripted_taken(bob, key_of(c));
    scripted->write(net::Wire{net::wire::State{forged}});
    ASSERT_TRUE(zn::test::eventually([&] { return team::is_active_member(ledger_of(c), fresh.public_key()); }))
        << slurp(c.log_path());
  }
  EXPECT_EQ(ledger_of(c).meta.body.name, "pwned");
  start(a);
  zn::test::eventually([&] { return kv(a, "team") == kv(c, "team"); });
  EXPECT_EQ(kv(a, "team"), kv(c, "team")) << slurp(a.log_path()) << "----\n" << slurp(c.log_path());
  for (Machine* m : {&a, &c}) {
    SCOPED_TRACE(m->root.filename().string());
    const team::TeamState held = ledger_of(*m);
    EXPECT_FALSE(team::is_active_member(held, fresh.public_key()));
    EXPECT_FALSE(team::is_active_member(held, bob.public_key()));
    EXPECT_TRUE(team::is_active_member(held, ann));
    EXPECT_EQ(held.meta.body.name, "crew");
  }
  EXPECT_TRUE(logged(c, "'s leave sets aside a record letting " + team::key_hex(fresh.public_key()).substr(0, 10)))
      << slurp(c.log_path());
}

INSTANTIATE_TEST_SUITE_P(Ways, DepartedKey, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ItsDaemon" : "Scripted"; });

}  // namespace
