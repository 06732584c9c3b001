// What a removed machine costs the machine that removed it: ann (a1) removes bob (b1); then bob's key
// opens N connections to her at once (default 20), each sending hello and a different ledger of bob's
// copy with 5,000 invites he signed dated before his removal (about 2.25 MB). Prints ann's CPU (user +
// system) from the first connection until every one has closed and her merges are done, her peak
// resident memory before and after, and how many connections heard her ledger.
// Usage: bench_former [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [connections]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "daemon_bench.hpp"
#include "net/frame.hpp"
#include "net/wire.hpp"
#include "quic/endpoint.hpp"
#include "store/sqlite.hpp"
#include "team/merge.hpp"
#include "team/sign.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace zn;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The peak resident memory of a process so far (VmHWM), in MB.
double peak_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

team::TeamState ledger_in(const fs::path& db) {
  auto c = store::Connection::open(db.string());
  auto st = c.prepare("SELECT value FROM kv WHERE key = 'team'");
  if (!st.step()) throw std::runtime_error("no ledger in " + db.string());
  return team::team_state_from_json(st.text(0));
}

crypto::SigningKey key_in(const fs::path& file) {
  const std::string bytes = slurp(file);
  crypto::Seed seed{};
  std::copy_n(bytes.begin(), std::min<std::size_t>(bytes.size(), 32), seed.begin());
  return crypto::SigningKey::from_seed(seed);
}

template <typename T>
T run_on(asio::thread_pool& pool, asio::awaitable<T> aw) {
  return asio::co_spawn(asio::make_strand(pool), std::move(aw), asio::use_future).get();
}

// One connection of bob's: hello and his ledger, then whatever ann sends until she closes. True when
// she sent a ledger.
asio::awaitable<bool> one_connection(quic::Endpoint ep, quic::EndpointAddr to, std::string hello, std::string state) {
  bool heard = false;
  try {
    auto conn = co_await ep.connect(std::move(to), "vantor/1");
    auto stream = co_await conn.open_bi();
    // Written and read at once: ann's ledger comes while bob's is still on its way.
    auto write = [&]() -> asio::awaitable<void> {
      try {
        co_await net::write_frame(stream.send, hello);
        co_await net::write_frame(stream.send, state);
      } catch (...) {
        // Closed by ann before it was all taken.
      }
    };
    auto read = [&]() -> asio::awaitable<void> {
      try {
        for (;;) {
          const std::string text = co_await net::read_frame_text(stream.recv);
          heard = heard || text.rfind(R"({"t":"state")", 0) == 0;
        }
      } catch (...) {
        // Closed by ann.
      }
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (write() && read());
    co_await conn.closed();
  } catch (const std::exception& e) {
    // A connection refused or cut counts as not heard.
    std::fprintf(stderr, "bench_former: a connection: %s\n", e.what());
  }
  co_return heard;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Programs paths = bench::team_programs(argc, argv);
  if (paths.program.empty()) {
    std::fprintf(stderr, "usage: bench_former [ZEPHANOR_NETWORK RELAY LEDGER_WRITER] [connections]\n");
    return 2;
  }
  const int connections = argc > paths.next_arg ? std::atoi(argv[paths.next_arg]) : 20;
  char tmpl[] = "/tmp/zn-bench-former-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const std::string port = std::to_string(bench::free_port());
  const std::string url = "http://127.0.0.1:" + port;
  std::vector<pid_t> children;
  children.push_back(bench::spawn({paths.relay, "--listen", "127.0.0.1:" + port}, {}, root / "relay.log"));
  for (const char* m : {"a", "b"}) bench::make_machine_folder(root / m, m[0] == 'a' ? "ann" : "bob");
  int status = 0;
  ::waitpid(bench::spawn({paths.ledger, "--relay", url, (root / "a/state").string() + "=ann/a1",
                          (root / "b/state").string() + "=bob/b1"},
                         {}, root / "ledger.log"),
            &status, 0);
  const bench::Env env = bench::daemon_env(root / "a", url);
  const pid_t a = bench::spawn({paths.program, "daemon"}, env, root / "a/daemon.log");
  children.push_back(a);
  int rc = 0;
  try {
    if (!bench::wait_for(root / "a/state/network.sock", std::chrono::seconds(10)))
      throw std::runtime_error("a1's daemon did not start");
    ::waitpid(bench::spawn({paths.program, "remove", "bob"}, env, root / "remove.log"), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("remove failed: " + slurp(root / "remove.log"));
    const team::TeamState anns = ledger_in(root / "a/state/network.db");
    const crypto::SigningKey bob = key_in(root / "b/state/machine.key");
    const crypto::SigningKey ann = key_in(root / "a/state/machine.key");
    const std::int64_t removed_at = anns.members.at(team::key_hex(bob.public_key())).body.ts;
    const team::TeamState bobs = ledger_in(root / "b/state/network.db");
    const std::string hello = net::serialize_wire(net::Wire{net::wire::Hello{bobs.id, 1}});
    std::vector<std::string> states;
    std::size_t bytes = 0;
    for (int i = 0; i < connections; ++i) {
      team::TeamState forged = bobs;
      // As many as a ledger may hold beside the team link's own invite.
      for (std::size_t j = forged.invites.size(); j < team::kMaxLedgerInvites; ++j) {
        const std::string hash = team::invite_hash("flood-" + std::to_string(i) + "-" + std::to_string(j));
        const auto back = static_cast<std::int64_t>(j);
        forged.invites[hash] = team::sign_invite(
            team::Invite{hash, removed_at + 86'400'000, std::nullopt, std::nullopt, removed_at - 1 - back, false}, bob,
            forged.id);
      }
      states.push_back(net::serialize_wire(net::Wire{net::wire::State{forged}}));
      bytes = states.back().size();
    }
    asio::thread_pool pool(2);
    quic::EndpointBuilder builder(quic::SecretKey::from_seed(bob.seed()));
    builder.relays({*quic::RelayUrl::parse(url)});
    quic::Endpoint ep = run_on(pool, builder.bind(pool.get_executor()));
    const quic::EndpointAddr to{quic::EndpointId{ann.public_key()}, {*quic::RelayUrl::parse(url)}, {}};
    const double peak_before = peak_mb(a);
    const double cpu_before = bench::cpu_seconds(a);
    const auto started = Clock::now();
    std::vector<std::future<bool>> done;
    for (int i = 0; i < connections; ++i)
      done.push_back(asio::co_spawn(asio::make_strand(pool), one_connection(ep, to, hello, states[static_cast<std::size_t>(i)]),
                                    asio::use_future));
    int heard = 0;
    for (auto& f : done) heard += f.get() ? 1 : 0;
    // The merges ann queued run after the connections close: give them time to end.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu = bench::cpu_seconds(a) - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("%d connections of a removed key, each a different ledger of %.2f MB (5,000 invites):\n", connections,
                static_cast<double>(bytes) / 1e6);
    std::printf("  a1's CPU %.2f s within %.1f s (5 s of them after the last close); peak resident %.0f MB (%.0f MB before)\n",
                cpu, wall, peak_mb(a), peak_before);
    std::printf("  connections told the ledger: %d\n", heard);
    const std::string log = slurp(root / "a/daemon.log");
    for (std::size_t at = log.find("no longer a member"); at != std::string::npos; at = log.find("no longer a member", at + 1))
      std::printf("  a1: %s\n", log.substr(log.rfind('\n', at) + 1, log.find('\n', at) - log.rfind('\n', at) - 1).c_str());
    const team::TeamState after = ledger_in(root / "a/state/network.db");
    std::size_t bobs_invites = 0;
    for (const auto& [k, inv] : after.invites) bobs_invites += inv.by == bob.public_key() ? 1 : 0;
    std::printf("  invites of bob's a1 holds afterwards: %zu\n", bobs_invites);
    run_on(pool, ep.close());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_former: %s\n", e.what());
    rc = 1;
  }
  for (pid_t p : children) ::kill(p, SIGTERM);
  for (pid_t p : children) bench::reap(p, std::chrono::seconds(5));
  if (rc == 0) fs::remove_all(root);
  return rc;
}
