// Two real daemons on a relay of the test's own: what a pair carries while one of them restarts.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "store/database.hpp"
#include "tcp_listener.hpp"
#include "team_machines.hpp"
#include "wait.hpp"

namespace {

using zn::test::Machine;
using zn::test::slurp;

class Pair : public ::testing::Test, protected zn::test::TeamMachines {
 protected:
  void SetUp() override {
    make_root("zn-e2e-pair");
    const auto port = zn::test::free_loopback_port();
    relay_url = "http://127.0.0.1:" + std::to_string(port);
    start_relay(ZN_RELAY, {"--listen", "127.0.0.1:" + std::to_string(port)});
    prepare(a, "a", "ann");
    prepare(b, "b", "bob");
    auto ledger = run(ZN_TEST_LEDGER, {"--relay", relay_url, "--omit", "1:link", a.state().string() + "=ann/a1",
                                       b.state().string() + "=bob/b1"},
                      a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  }
  void TearDown() override {
    end_children({&a.daemon, &b.daemon, &relay});
    expect_nothing_left();
    if (!HasFailure()) std::filesystem::remove_all(root);
  }
  std::size_t outbox(const Machine& m) {
    auto db = zn::store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT count(*) FROM outbox");
    st.step();
    return static_cast<std::size_t>(st.integer(0));
  }
  // The bodies stored on `m`, in the order they were stored.
  std::vector<std::string> stored(const Machine& m) {
    auto db = zn::store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT body FROM messages ORDER BY rowid");
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
  }

  Machine a, b;
};

// b1 is killed and started again, and a1 sends one message while b1 is down (it goes out on the
// connection of the b1 that is gone) and one once the new b1 is connected: b1 stores them in the order
// they were sent. The first used to wait out the next outbox pass, 30 s, and come after the second.
TEST_F(Pair, AMessageSentWhileTheOtherMachineRestartsComesInItsOrder) {
  // a1 meets the limits under test: a peer's silence, and the wait for an ack that does not come.
  a.env["ZEPHANOR_NETWORK_TEST_LIMITS"] = "0";
  start(a);
  start(b);
  ASSERT_TRUE(logged(a, "net: connected to ")) << slurp(a.log_path());
  ASSERT_TRUE(logged(b, "net: connected to ")) << slurp(b.log_path());
  // bob's session on b1, whose mail b1 keeps for it.
  ASSERT_EQ(zn(b, {"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
  // a1 learns of it from b1's presence, whichever of the pair's connections that went out on.
  ASSERT_TRUE(zn::test::eventually([&] {
    return zn(a, {"who", "--json"}).out.find("\"bob/night\"") != std::string::npos;
  })) << slurp(a.log_path()) << slurp(b.log_path());
  std::vector<std::string> sent;
  auto send = [&](const std::string& body) {
    auto out = zn(a, {"send", "bob/night", body});
    EXPECT_EQ(out.exit.code, 0) << out.err;
    sent.push_back(body);
  };
  auto all_stored = [&] { return zn::test::eventually([&] { return stored(b).size() >= sent.size(); }); };
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(::testing::Message() << "cycle " << cycle);
    ASSERT_TRUE(zn::test::eventually([&] {
      return zn::test::listed_online(zn(a, {"who", "--json"}).out, "b1").value_or(false);
    })) << slurp(a.log_path());
    send("before " + std::to_string(cycle));
    ASSERT_TRUE(all_stored()) << slurp(a.log_path()) << slurp(b.log_path());
    const std::size_t connected = count_logged(a, "net: connected to ");
    stop(b);
    // Its send waits for the answer meanwhile.
    const std::string restarting = "while b1 restarts " + std::to_string(cycle);
    auto sending = zn::proc::spawn(command_for(ZN_BINARY, {"send", "bob/night", restarting}, a));
    sent.push_back(restarting);
    ASSERT_TRUE(zn::test::eventually([&] { return outbox(a) > 0; })) << slurp(a.log_path());
    start(b);
    ASSERT_TRUE(zn::test::eventually([&] { return count_logged(a, "net: connected to ") > connected; })) << slurp(a.log_path());
    send("once b1 is back " + std::to_string(cycle));
    EXPECT_EQ(sending.wait().code, 0);
    ASSERT_TRUE(all_stored()) << slurp(a.log_path()) << slurp(b.log_path());
  }
  EXPECT_EQ(stored(b), sent) << slurp(a.log_path());
}

}  // namespace
