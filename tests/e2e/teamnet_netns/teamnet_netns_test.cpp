// Two machines of one team on the built program, each in a network namespace of its own behind a router
// (the NAT tests' internet, tests/support/netns_lab.hpp), and zephanor-relay on the internet: ann's a1
// behind router A, bob's b1 behind router B. The routers only route (no NAT between the machines), or
// masquerade and drop what comes to them unasked (a home router), or masquerade and let it in (a Linux box
// with no input filter). Each case prints its figures; bench/teamnet/netns-figures gathers them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "netns_lab.hpp"
#include "store/database.hpp"
#include "team_machines.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zn::test {
namespace {

using Clock = std::chrono::steady_clock;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

enum class Routers { route_only, drop_unasked, let_unasked_in };

class TeamNetns : public ::testing::Test, protected NetnsLab, protected TeamMachines {
 protected:
  void SetUp() override {
    if (auto why = cannot_make_nat()) GTEST_SKIP() << *why;
    if (!make_internet("zt" + std::to_string(getpid() % 100000)))
      GTEST_SKIP() << "network namespaces cannot be made here; skipped";
    make_root("zn-e2e-netns");
    relay_netns = ns("r");
    relay_url = "http://" + internet_ + "3:3340";
    start_relay(ZN_RELAY, {"--listen", internet_ + "3:3340"});
    prepare(a, "a", "ann");
    prepare(b, "b", "bob");
    a.netns = ns("a");
    b.netns = ns("b");
    auto ledger = run(ZN_TEST_LEDGER, {"--relay", relay_url, a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"}, a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  }
  void TearDown() override {
    end_children({&listener, &a.daemon, &b.daemon, &relay});
    // A daemon a command started on its own is no child of the test.
    for (auto* m : {&a, &b})
      if (!m->root.empty()) EXPECT_TRUE(zn::test::end_daemon_of(m->state())) << m->root;
    expect_nothing_left();
    if (!mounted.empty()) run_cmd({"umount", "-l", mounted.string()});
    remove_namespaces();
    if (!HasFailure() && !root.empty()) fs::remove_all(root);
  }

  // The team names no relay of its own: its machines publish their addresses on the default relay
  // (the test's). With a relay of its own (as set up) they publish them on that relay; either way a
  // lookup gives a dial the teammate's addresses.
  void team_on_the_default_relay() {
    auto ledger = run(ZN_TEST_LEDGER, {a.state().string() + "=ann/a1", b.state().string() + "=bob/b1"}, a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  }
  // Router A of kind `at_a`, router B of kind `at_b` (routing only is for both or neither).
  void routers(Routers at_a, Routers at_b) {
    if (at_a == Routers::route_only) return route_between_hosts();
    masquerade("a", Nat::port_restricted, at_a == Routers::drop_unasked);
    masquerade("b", Nat::port_restricted, at_b == Routers::drop_unasked);
  }
  // Both daemons running and connected to each other: b1 first, on the relay before a1 starts, so that
  // a1's first dial finds b1's addresses there (its straight dial goes first).
  void both_up() {
    start(b);
    ASSERT_TRUE(logged(b, "net: on relay " + relay_url)) << slurp(b.log_path());
    start(a);
    for (auto* m : {&a, &b}) {
      ASSERT_TRUE(logged(*m, "net: on relay " + relay_url)) << slurp(m->log_path());
      ASSERT_TRUE(logged(*m, "net: connected to ")) << slurp(m->log_path());
    }
  }
  // How `team` on a1 shows b1 ("direct 2ms", "relay 5ms", "offline 3s ago", "not seen yet"); the
  // command's error when it fails.
  std::string b1_on_a() {
    auto team = zn(a, {"team"});
    if (team.exit.code != 0) return "team failed: " + team.err;
    std::istringstream lines(team.out);
    for (std::string line; std::getline(lines, line);)
      if (line.find("  b1  ") != std::string::npos) return line.substr(line.find("  b1  ") + 6);
    return "b1 not listed: " + team.out;
  }
  static bool starts(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
  // Waits until a1 shows b1 on a direct path.
  bool direct_on_a() {
    return eventually([&] { return starts(b1_on_a(), "direct"); });
  }
  // `listen --as night` on b1, its output in listen.out, once its session is registered and a1 knows it.
  void listen_on_b() {
    auto cmd = command_for(ZN_BINARY, {"listen", "--as", "night", "--wait", "600"}, b);
    listen_out = proc::Fd(::open((root / "listen.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(listen_out.get());
    cmd.err = proc::Stdio::file(b.log.get());
    listener = proc::spawn(cmd);
    ASSERT_TRUE(logged(b, "session bob/night registered")) << slurp(b.log_path());
    ASSERT_TRUE(eventually([&] { return zn(a, {"who", "--json"}).out.find("\"bob/night\"") != std::string::npos; }))
        << slurp(a.log_path());
  }

  // `m`'s state folder, as it is, on a tmpfs of `size` of its own; false when none can be mounted here.
  bool state_on_tmpfs(Machine& m, const std::string& size) {
    const fs::path kept = m.root / "state-kept";
    fs::rename(m.state(), kept);
    fs::create_directories(m.state());
    if (run_cmd({"mount", "-t", "tmpfs", "-o", "size=" + size + ",mode=0700", "tmpfs", m.state().string()}) != 0)
      return false;
    mounted = m.state();
    fs::copy(kept, m.state(), fs::copy_options::recursive);
    return true;
  }
  // Writes `file` until its disk is full.
  static void fill(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::size_t left = 1; left > 0;) {
      std::size_t at = 0;
      while (at < block.size()) {
        const ssize_t n = ::write(fd, block.data() + at, block.size() - at);
        if (n <= 0) {
          left = 0;
          break;
        }
        at += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
  }
  // The bodies of b1's stored messages that begin with `word` and a space, in the order b1 stored them.
  // The messages on b whose text begins with `word`, in the order b stored them: (id, text).
  std::vector<std::pair<std::string, std::string>> stored_rows_on_b(const std::string& word) {
    auto db = store::open_database(b.state() / "network.db", b.state() / "inbox");
    auto st = db.connection.prepare("SELECT id, body FROM messages WHERE substr(body, 1, ?1) = ?2 ORDER BY rowid");
    st.bind(1, static_cast<std::int64_t>(word.size() + 1)).bind(2, word + " ");
    std::vector<std::pair<std::string, std::string>> rows;
    while (st.step()) rows.emplace_back(st.text(0), st.text(1));
    return rows;
  }
  std::vector<std::string> stored_on_b(const std::string& word) {
    std::vector<std::string> bodies;
    for (auto& [id, body] : stored_rows_on_b(word)) bodies.push_back(std::move(body));
    return bodies;
  }

  Machine a, b;
  fs::path mounted;
  proc::Fd listen_out;
  proc::Child listener;
};

// A connection whose direct path is cut (UDP between the two machines dropped by router B, the relay
// still reachable) moves to the relay it keeps as its standby: `team` shows the teammate on the relay
// and never offline, and a message sent a second into the cut arrives, however the connection began:
// direct (the straight dial won the tie-break) or on the relay (and went direct by a punch); the case
// prints which.
struct CutCase {
  const char* name;
  Routers routers;
  // What router B drops UDP to and from: a1's own address, or router A's outside one.
  const char* peer;
  // The team names its relay (dials go through it alone), or none (see team_on_the_default_relay).
  bool own_relay;
};

class CutTest : public TeamNetns, public ::testing::WithParamInterface<CutCase> {};

TEST_P(CutTest, TheTeammateMovesToTheRelayNeverOfflineAndAMessageSentDuringTheCutArrives) {
  const CutCase& c = GetParam();
  routers(c.routers, c.routers);
  if (!c.own_relay) team_on_the_default_relay();
  // a1 meets the network's real limits: a teammate's silence counts it offline after seconds.
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  both_up();
  ASSERT_TRUE(direct_on_a()) << slurp(a.log_path());
  // A connection that began on the relay logged its move to the direct path.
  const bool began_direct = slurp(a.log_path()).find("path relay -> direct") == std::string::npos &&
                            slurp(b.log_path()).find("path relay -> direct") == std::string::npos;
  listen_on_b();

  cut("b", c.peer);
  const auto cut_at = Clock::now();
  const std::string text = "sent during the cut";
  proc::Child sender;
  proc::Fd sent_out;
  std::optional<Clock::time_point> sent_at;
  long long to_relay = -1, delay = -1, sent_into_cut = -1;
  int polls = 0;
  std::vector<std::string> not_online;
  const bool done = eventually([&] {
    const std::string seen = b1_on_a();
    ++polls;
    if (starts(seen, "relay") && to_relay < 0) to_relay = ms_since(cut_at);
    if (!starts(seen, "relay") && !starts(seen, "direct")) not_online.push_back(seen);
    if (!sent_at && ms_since(cut_at) >= 1000) {
      sent_into_cut = ms_since(cut_at);
      sent_at = Clock::now();
      auto cmd = command_for(ZN_BINARY, {"send", "bob/night", text}, a);
      sent_out = proc::Fd(::open((root / "send.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      cmd.out = proc::Stdio::file(sent_out.get());
      cmd.err = proc::Stdio::file(sent_out.get());
      sender = proc::spawn(cmd);
    }
    if (sent_at && delay < 0 && slurp(root / "listen.out").find(text) != std::string::npos) delay = ms_since(*sent_at);
    return to_relay >= 0 && delay >= 0;
  });
  ASSERT_TRUE(done) << slurp(a.log_path());
  EXPECT_TRUE(not_online.empty()) << "a1 showed b1 as \"" << not_online.front() << "\" (" << not_online.size() << " of "
                                  << polls << " polls)\n"
                                  << slurp(a.log_path());
  EXPECT_EQ(sender.wait().code, 0) << slurp(root / "send.out");
  EXPECT_EQ(listener.wait().code, 0);
  std::printf("%s, %s, path cut: on the relay after %lld ms, offline in %zu of %d polls; a message sent %lld ms into "
              "the cut arrived after %lld ms\n",
              c.name, began_direct ? "born direct" : "born on the relay", to_relay, not_online.size(), polls,
              sent_into_cut, delay);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CutTest,
    ::testing::Values(CutCase{"no NAT, the team on the default relay", Routers::route_only, "10.215.1.2", false},
                      CutCase{"no NAT, the team's own relay", Routers::route_only, "10.215.1.2", true},
                      CutCase{"routers that drop unasked packets, the team's own relay", Routers::drop_unasked,
                              "10.214.0.11", true}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
      return std::string(info.param.routers == Routers::route_only ? "NoNat" : "RoutersDropUnasked") +
             (info.param.own_relay ? "OwnRelay" : "DefaultRelay");
    });

// Behind a router that masquerades and lets unasked packets in (a1's), a probe from b1 that reaches
// it before a1's own went out takes the port a1's probe would map to, and that punch fails; the stray
// entry expires 30 s later, and a punch tried again with a1 going first succeeds: the pair ends direct.
// It takes a punch or two tried again (32 s, then 64 s later: 105 s in a run), so it is a case of
// bench/teamnet/netns-figures, not of every test run; the QUIC layer's test of the same routers runs.
TEST_F(TeamNetns, DISABLED_BehindARouterThatLetsUnaskedPacketsInThePairEndsDirect) {
  routers(Routers::let_unasked_in, Routers::drop_unasked);
  both_up();
  const auto connected = Clock::now();
  ASSERT_TRUE(direct_on_a()) << slurp(a.log_path());
  const bool began_direct = slurp(a.log_path()).find("path relay -> direct") == std::string::npos;
  std::printf("routers letting unasked packets in (a1's): direct after %lld ms (%s)\n", ms_since(connected),
              began_direct ? "born direct" : "born on the relay");
}

// The internet with a core router before router B (NetnsLab::hop_between_routers_), as between two
// machines on the internet: a probe that leaves its own router with no hop to spare dies on the way.
class TeamNetnsWithAHop : public TeamNetns {
 protected:
  TeamNetnsWithAHop() { hop_between_routers_ = true; }
};

// Both routers let unasked packets in, a hop apart: whichever end's packet reaches the other's router
// first (a straight dial's, a probe) leaves a stray entry there, whose host's probes then leave from
// another port for up to a minute. a1's dial leaves b1's outside address to the punch, and the punch
// opens each end's own NAT with probes that die at the core before it probes in full: the pair ends
// direct on the first punch. Real daemons cost every test run more than the QUIC layer's test of the same
// routers (nat_punch_test.cpp), which runs, so it is a case of bench/teamnet/netns-figures.
TEST_F(TeamNetnsWithAHop, DISABLED_BehindTwoRoutersThatLetUnaskedPacketsInThePairEndsDirect) {
  routers(Routers::let_unasked_in, Routers::let_unasked_in);
  both_up();
  const auto connected = Clock::now();
  ASSERT_TRUE(direct_on_a()) << slurp(a.log_path());
  const bool began_direct = slurp(a.log_path()).find("path relay -> direct") == std::string::npos;
  std::printf("routers letting unasked packets in (both, a hop apart): direct after %lld ms (%s)\n", ms_since(connected),
              began_direct ? "born direct" : "born on the relay");
}

// The first `who` after a start with a teammate's machine off: behind its router, b1's daemon is
// stopped; a1 starts again and its first `who` lists b1 offline. The relay the machines publish their
// addresses to (the default one, or the team's own) answers that nobody by b1's id is there, which ends
// b1's part of the first dial round at once: nothing answers the dial behind b1's router. The case
// prints how long the `who` took.
class FirstWho : public TeamNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(FirstWho, AfterAStartWithATeammateOffListsItOffline) {
  const bool own_relay = GetParam();
  routers(Routers::drop_unasked, Routers::drop_unasked);
  if (!own_relay) team_on_the_default_relay();
  // a1 meets the first dial round's real limit (5 s).
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  both_up();
  ASSERT_EQ(zn(b, {"stop"}).exit.code, 0);
  b.daemon.wait();
  ASSERT_EQ(zn(a, {"stop"}).exit.code, 0);
  a.daemon.wait();
  start(a);
  const auto asked = Clock::now();
  auto who = zn(a, {"who", "--json"});
  const long long took = ms_since(asked);
  ASSERT_EQ(who.exit.code, 0) << who.err;
  EXPECT_EQ(listed_online(who.out, "b1"), std::optional<bool>(false)) << who.out;
  std::printf("first who after a start with b1 off (%s): %lld ms\n",
              own_relay ? "the team's own relay" : "the team on the default relay", took);
}

INSTANTIATE_TEST_SUITE_P(Relays, FirstWho, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "OwnRelay" : "DefaultRelay");
});

// b1's state folder on a small tmpfs that the test fills: sends meanwhile are queued (the first because
// b1 cannot store it, the rest as they come after it); once the disk is freed, every one arrives, once.
TEST_F(TeamNetns, MessagesQueuedWhileTheReceiversDiskIsFullAllArriveOnceItIsFreed) {
  routers(Routers::drop_unasked, Routers::drop_unasked);
  if (!state_on_tmpfs(b, "8m")) GTEST_SKIP() << "no tmpfs can be mounted here; skipped";
  both_up();
  listen_on_b();
  listener.kill(SIGKILL);
  listener.wait();
  fill(b.state() / "filler");
  int queued = 0, not_stored = 0;
  for (int i = 0; i < 30; ++i) {
    auto sent = zn(a, {"send", "bob/night", "disk " + std::to_string(i)});
    ASSERT_EQ(sent.exit.code, 0) << sent.err;
    if (starts(sent.out, "→ bob/night: queued: ")) ++queued;
    if (sent.out.find("can't store it right now") != std::string::npos) ++not_stored;
  }
  EXPECT_EQ(queued, 30) << slurp(b.log_path());
  EXPECT_GE(not_stored, 1) << slurp(b.log_path());
  fs::remove(b.state() / "filler");
  const auto freed = Clock::now();
  std::vector<std::string> stored;
  ASSERT_TRUE(eventually([&] {
    stored = stored_on_b("disk");
    return stored.size() >= 30;
  })) << slurp(a.log_path());
  const long long took = ms_since(freed);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), 30u);
  EXPECT_EQ(stored.size(), 30u);
  std::printf("disk full at the receiver: %d of 30 sends told queued (%d as not stored); the last stored %lld ms after "
              "the disk was freed\n",
              queued, not_stored, took);
}

// A thousand messages sent one after another as fast as `send` answers, which b1 takes 60 a minute
// from one machine (the rest answered "retry" and resent): all arrive, none twice, and b1 stores them
// in the order they were sent. A quarter of an hour of draining, so a case of bench/teamnet/netns-figures.
TEST_F(TeamNetns, DISABLED_AThousandMessagesSentAtOnceAreStoredInTheirOrder) {
  routers(Routers::drop_unasked, Routers::drop_unasked);
  both_up();
  listen_on_b();
  listener.kill(SIGKILL);
  listener.wait();
  const auto first = Clock::now();
  // Twenty senders at once, fifty sends each: the order they were sent in is the order of the ids a's
  // daemon gave them, which b must store them in.
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int t = 0; t < 20; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        if (zn(a, {"send", "bob/night", "order " + std::to_string(t * 50 + i)}).exit.code != 0) ++failed;
    });
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(failed.load(), 0);
  // The drain outlasts the hang guard: each message stored is the event waited for.
  std::vector<std::pair<std::string, std::string>> stored;
  while (stored.size() < 1000) {
    const std::size_t before = stored.size();
    ASSERT_TRUE(eventually([&] {
      stored = stored_rows_on_b("order");
      return stored.size() > before;
    })) << stored.size() << " stored\n"
        << slurp(a.log_path());
  }
  const long long took = ms_since(first);
  int late = 0;
  std::string highest;
  for (const auto& [id, body] : stored) {
    if (id < highest) ++late;
    highest = std::max(highest, id);
  }
  std::set<std::string> ids;
  for (const auto& [id, body] : stored) ids.insert(id);
  EXPECT_EQ(ids.size(), 1000u);
  EXPECT_EQ(late, 0);
  std::printf("1000 messages sent at once: %d stored after a later-sent one, all stored %lld ms after the first send\n",
              late, took);
}

}  // namespace
}  // namespace zn::test
