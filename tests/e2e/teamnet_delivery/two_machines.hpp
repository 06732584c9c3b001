#pragma once
// Two machines of one team on the built program, on the test's relay on loopback: ann's a1 and bob's b1,
// each with its daemon started by the test, and the sessions that send and receive between them.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "proc/process.hpp"
#include "run_program.hpp"
#include "store/database.hpp"
#include "tcp_listener.hpp"
#include "team_machines.hpp"
#include "wait.hpp"

namespace zn::test {

class TwoMachines : public ::testing::Test, protected TeamMachines {
 protected:
  void SetUp() override {
    make_root("zn-e2e-mail");
    const auto port = free_loopback_port();
    relay_url = "http://127.0.0.1:" + std::to_string(port);
    start_relay(ZN_RELAY, {"--listen", "127.0.0.1:" + std::to_string(port)});
    prepare(a, "a", "ann");
    prepare(b, "b", "bob");
    auto ledger = run(ZN_TEST_LEDGER, {"--relay", relay_url, a.state().string() + "=ann/a1",
                                       b.state().string() + "=bob/b1"},
                      a);
    ASSERT_EQ(ledger.exit.code, 0) << ledger.err;
  }
  void TearDown() override {
    end_children({&sender, &receiver, &a.daemon, &b.daemon, &relay});
    expect_nothing_left();
    if (!HasFailure()) std::filesystem::remove_all(root);
  }
  void both_up() {
    start(a);
    start(b);
    for (auto* m : {&a, &b}) ASSERT_TRUE(in_team_and_connected(*m)) << slurp(m->log_path());
  }
  // Ends `m`'s session `listen` and then `m`'s daemon, and waits until `other` sees their connection end
  // (until then its sends wait for `m`'s answer). The `listen` goes first: a client whose daemon ends
  // under it starts one of its own, which `m`'s next start would find running. Mail for the session is
  // stored while it is away.
  void stop_away(Machine& m, proc::Child& listen, Machine& other) {
    end_children({&listen});
    const std::string gone = "net: " + short_id_of(m) + " disconnected";
    const std::size_t gone_before = count_logged(other, gone);
    m.daemon.kill(SIGTERM);
    m.daemon.wait();
    EXPECT_TRUE(eventually([&] { return count_logged(other, gone) > gone_before; })) << slurp(other.log_path());
  }
  // A session of `m` named `name`, registered by a `listen` that waits long (its output dropped).
  proc::Child session(Machine& m, const std::string& name, const std::string& address) {
    auto cmd = command_for(ZN_BINARY, {"listen", "--as", name, "--wait", "600"}, m);
    cmd.out = proc::Stdio::null();
    cmd.err = proc::Stdio::file(m.log.get());
    proc::Child child = proc::spawn(cmd);
    EXPECT_TRUE(logged(m, "session " + address + " registered")) << slurp(m.log_path());
    return child;
  }
  // Waits until `m` hears of `address` in the other machine's presence.
  bool knows(Machine& m, const std::string& address) {
    return eventually([&] { return zn(m, {"who", "--json"}).out.find("\"" + address + "\"") != std::string::npos; });
  }
  // The bodies of `m`'s stored messages that begin with `word` and a space, in the order it stored them.
  static std::vector<std::string> stored(const Machine& m, const std::string& word) {
    auto db = store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT body FROM messages WHERE substr(body, 1, ?1) = ?2 ORDER BY rowid");
    st.bind(1, static_cast<std::int64_t>(word.size() + 1)).bind(2, word + " ");
    std::vector<std::string> bodies;
    while (st.step()) bodies.push_back(st.text(0));
    return bodies;
  }
  static std::size_t outbox(const Machine& m) {
    auto db = store::open_database(m.state() / "network.db", m.state() / "inbox");
    auto st = db.connection.prepare("SELECT count(*) FROM outbox");
    st.step();
    return static_cast<std::size_t>(st.integer(0));
  }
  // The short id (first 5 bytes in hex) of `m`'s endpoint, as the logs name it.
  std::string short_id_of(Machine& m) {
    auto out = zn(m, {"endpoint"});
    return out.out.substr(0, 10);
  }

  Machine a, b;
  proc::Child sender, receiver;
};

}  // namespace zn::test
