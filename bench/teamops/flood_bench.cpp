// The `team` op on ann's daemon while bob's machine (a scripted peer with bob's machine key, through a
// loopback relay) sends it ledgers to merge: first at rest, then while it merges ledgers of the worst
// shape at the limit (a chain of 1,000 machines, each with an admission and a later member record, and
// 1,000 invites: every signature new, the result over the limit, so each one is merged in full and then
// refused), then while it reads 4 MiB chain-shaped ledgers (refused before their records are read; ann
// ends the connection that brought each one).
// Usage: bench_team_flood [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [frames]

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "daemon_bench.hpp"
#include "net/endpoint.hpp"
#include "net/frame.hpp"
#include "net/machine_key.hpp"
#include "net/wire.hpp"
#include "quic/endpoint.hpp"
#include "rt/error.hpp"
#include "team/edit.hpp"
#include "team/records.hpp"
#include "team/sign.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

// A chain of `machines` from the founder, keys in descending order, each with its admission and a later
// member record signed by its admitter; `invites` invites of the chain's last machine.
std::string chain_frame(const crypto::SigningKey& founder, const std::string& id, std::size_t machines,
                        std::size_t invites, int variant) {
  std::vector<crypto::SigningKey> keys;
  for (std::size_t i = 0; i < machines; ++i) {
    crypto::Seed seed{};
    seed[0] = static_cast<std::uint8_t>(i);
    seed[1] = static_cast<std::uint8_t>(i >> 8);
    seed[2] = static_cast<std::uint8_t>(variant);
    seed[3] = 0xf1;
    keys.push_back(crypto::SigningKey::from_seed(seed));
  }
  std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.public_key() > b.public_key(); });
  team::TeamState s;
  s.id = id;
  s.founder = founder.public_key();
  s.meta = team::sign_meta(team::Meta{"crew", std::nullopt, 1}, founder, s.id);
  for (std::size_t i = 0; i < machines; ++i) {
    const auto& signer = i == 0 ? founder : keys[i - 1];
    team::put_member(s, signer, keys[i].public_key(), "p" + std::to_string(i), "m", true);
    team::put_member(s, signer, keys[i].public_key(), "p" + std::to_string(i), "m2", true);
  }
  for (std::size_t i = 0; s.invites.size() < invites; ++i) {
    const std::string hash = team::invite_hash("secret" + std::to_string(i));
    s.invites[hash] = team::sign_invite(team::Invite{hash, team::kNeverExpires, std::nullopt, std::nullopt, 1, true},
                                        keys.back(), s.id);
  }
  return net::serialize_wire(net::Wire{net::wire::State{std::move(s)}});
}

void print(const char* what, std::vector<double> v) {
  const auto n = v.size();
  const auto f = bench::figures(std::move(v));
  std::printf("  %-44s %5zu calls  p50 %8.2f ms  p99 %8.2f ms\n", what, n, f.p50 / 1000, f.p99 / 1000);
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_team_flood [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [frames]\n");
    return 2;
  }
  const std::string &program = paths.program, &relay = paths.relay, &ledger = paths.ledger;
  const int frames = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 10;
  char tmpl[] = "/tmp/zn-bench-flood-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  const std::string team_id = "0123456789abcdef0123456789abcdef";
  std::vector<pid_t> children;
  children.push_back(bench::spawn({relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  bench::make_machine_folder(root / "a", "ann");
  bench::make_machine_folder(root / "b", "bob");
  int status = 0;
  ::waitpid(bench::spawn({ledger, "--id", team_id, (root / "a/state").string() + "=ann/a1",
                          (root / "b/state").string() + "=bob/b1"},
                         {}, root / "ledger.log"),
            &status, 0);
  children.push_back(bench::spawn({program, "daemon"}, bench::daemon_env(root / "a", url), root / "a/daemon.log"));

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto run = [&](auto aw) { return asio::co_spawn(io, std::move(aw), asio::use_future).get(); };
  int rc = 0;
  try {
    const auto ann_key = net::load_or_create_key(root / "a/state/machine.key");
    const auto bob_key = net::load_or_create_key(root / "b/state/machine.key");
    std::printf("making %d ledgers at the limit and 2 of 4 MiB ...\n", frames);
    std::vector<std::string> at_cap, huge;
    for (int i = 0; i < frames; ++i) at_cap.push_back(chain_frame(ann_key, team_id, 1000, 1000, i));
    for (int i = 0; i < 2; ++i) huge.push_back(chain_frame(ann_key, team_id, 4500, 0, 100 + i));
    std::printf("  frame sizes: %.2f MiB at the limit, %.2f MiB chain\n",
                static_cast<double>(at_cap[0].size()) / (1 << 20), static_cast<double>(huge[0].size()) / (1 << 20));

    if (!bench::wait_for(root / "a/state/network.sock", std::chrono::seconds(10)))
      throw std::runtime_error("ann's daemon did not start");
    bench::Conn ann(root / "a/state/network.sock");
    for (int i = 0; i < 50; ++i) ann.call(ipc::req::Team{});

    const auto relay_url = *quic::RelayUrl::parse(url);
    auto ep = run(net::endpoint_builder({relay_url}, true, quic::SecretKey::from_seed(bob_key.seed()), std::nullopt,
                                        false)
                      .bind(io.get_executor()));
    // One connection of bob's to ann, hello sent. What ann sends is read and dropped, so her writer never
    // waits on bob; the reader holds the stream until the connection ends.
    struct Link {
      quic::Connection conn;
      std::shared_ptr<quic::BiStream> stream;
    };
    auto connect = [&] {
      auto conn = run(ep.connect(quic::EndpointAddr{quic::EndpointId{ann_key.public_key()}, {relay_url}, {}},
                                 "vantor/1"));
      auto stream = std::make_shared<quic::BiStream>(run(conn.open_bi()));
      asio::co_spawn(
          io,
          [stream]() -> asio::awaitable<void> {
            for (;;) (void)co_await net::read_frame_text(stream->recv);
          },
          asio::detached);
      run(net::write_frame(stream->send, net::serialize_wire(net::Wire{net::wire::Hello{team_id, 1}})));
      return Link{std::move(conn), std::move(stream)};
    };
    Link bob = connect();

    std::atomic<bool> stop{false};
    // The team op's times while `while_running` runs; the caller stops (and is waited for) whatever
    // `while_running` does, and an error of either is reported, not left to end the program.
    auto measure = [&](auto while_running) {
      std::vector<double> us;
      std::string failed, caller_failed;
      stop = false;
      std::thread caller([&] {
        try {
          while (!stop) {
            const auto t0 = Clock::now();
            ann.call(ipc::req::Team{});
            us.push_back(us_since(t0));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        } catch (...) {
          caller_failed = "the team op failed: " + current_error_text();
        }
      });
      try {
        while_running();
      } catch (...) {
        failed = current_error_text();
      }
      stop = true;
      caller.join();
      if (failed.empty()) failed = caller_failed;
      if (!failed.empty()) throw std::runtime_error(failed);
      return us;
    };
    auto rest = measure([] { std::this_thread::sleep_for(std::chrono::seconds(3)); });
    // A ledger every 400 ms: each is merged (the merge of one at the limit takes longer than that on a
    // loaded machine, so one waits behind it and the rest replace it).
    auto merging = measure([&] {
      for (const auto& f : at_cap) {
        run(net::write_frame(bob.stream->send, f));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    // Ann ends a connection whose frame she cannot read: each 4 MiB ledger comes on a connection of its own.
    bob.conn.close(0, "bye");
    auto reading = measure([&] {
      for (int i = 0; i < frames; ++i) {
        Link once = connect();
        run(net::write_frame(once.stream->send, huge[i % huge.size()]));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        once.conn.close(0, "bye");
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    });
    std::printf("team op on ann's daemon (target: p99 <= 20 ms while ledgers are merged):\n");
    print("at rest", std::move(rest));
    print("while ledgers at the limit are merged", std::move(merging));
    print("while 4 MiB chain ledgers are read", std::move(reading));
    run(ep.close());
  } catch (...) {
    std::fprintf(stderr, "bench_team_flood: %s (logs in %s)\n", current_error_text().c_str(), root.c_str());
    rc = 1;
  }
  work.reset();
  io.stop();
  runner.join();
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) ::waitpid(p, &status, 0);
  if (rc == 0 && !std::getenv("ZN_BENCH_KEEP")) fs::remove_all(root);
  return rc;
}
