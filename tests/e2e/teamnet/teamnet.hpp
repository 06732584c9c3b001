#pragma once
// The team network's end-to-end fixture, which each test program of this folder includes once: two
// machines of one team on the built program, ann's a1 founded the team and admitted bob's b1, both
// daemons reach each other through zephanor-relay on loopback (carol's c1 joins where a case needs a
// third). B's copy of the ledger lacks the team link; it gets it from A.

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
    end_children({&listener, &a.daemon, &b.daemon, &c.daemon, &relay});
    // A daemon a command started on its own (c's, after its join) is no child of the test.
    for (auto* m : {&a, &b, &c})
      if (!m->root.empty()) EXPECT_TRUE(zn::test::end_daemon_of(m->state())) << m->root;
    expect_nothing_left();
    if (!HasFailure()) fs::remove_all(root);
  }
  // A one-time code `m` makes (`invite --code`); empty, with a failure, when it makes none. On the
  // team's own relay that is the long form, on the line after its heading's blank line.
  std::string code_of(Machine& m) {
    auto made = zn(m, {"invite", "--code"});
    const std::string heading = "One-time invite for a teammate (the long form";
    const auto at = made.out.find(heading);
    const auto from = at == std::string::npos ? at : made.out.find("\n\n", at);
    EXPECT_TRUE(made.exit.code == 0 && from != std::string::npos) << made.out << made.err;
    if (from == std::string::npos) return {};
    return made.out.substr(from + 2, made.out.find('\n', from + 2) - from - 2);
  }
  // carol's c1, started here, joins by a one-time code ann's a1 makes; `out` gets what `join` printed.
  void carol_joins_by_code(std::string* out = nullptr) {
    const std::string code = code_of(a);
    ASSERT_FALSE(code.empty());
    start(c);
    ASSERT_TRUE(logged(c, "listening on ")) << slurp(c.log_path());
    auto joined = zn(c, {"join", code, "--as", "carol", "--no-setup"});
    ASSERT_EQ(joined.exit.code, 0) << joined.out << joined.err << slurp(a.log_path());
    if (out) *out = joined.out;
  }
  // carol's c1 joins a1 and b1: the three hold one ledger of the same team, whole.
  // `ago_ms`: the records stamped that long ago.
  void three_in_team(std::int64_t ago_ms = 0) {
    prepare(c, "c", "carol");
    auto three = run(ZN_TEST_LEDGER, {"--id", team_id, "--relay", relay_url, "--ago", std::to_string(ago_ms),
                                      a.state().string() + "=ann/a1", b.state().string() + "=bob/b1",
                                      c.state().string() + "=carol/c1"},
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

inline double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace
