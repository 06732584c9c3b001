#pragma once
// Daemon states in one process, each with its own state folder, store and key, meeting through a
// loopback relay: `make_state` builds one machine's state as the daemon does (daemon::new_state), `run`
// waits for an operation on the shared runtime, and the tear-down stops every network it made.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/new_state.hpp"
#include "daemon/state/state.hpp"
#include "peer/network.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/store.hpp"
#include "team/records.hpp"
#include "teamops/network.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {

class InProcessDaemons : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-daemons-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", (root / "home").c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_NO_MDNS", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1", 1);
    ::setenv("PATH", "/nonexistent", 1);
    runtime = std::make_unique<rt::Runtime>(3, 2);
    relay = std::make_unique<quic::RelayServer>(runtime->executor(), quic::RelayServerOptions{});
    relay->start();
    relay_url = "http://127.0.0.1:" + std::to_string(relay->local_endpoint().port());
  }
  void TearDown() override {
    std::vector<std::weak_ptr<peer::TeamNetwork>> networks;
    for (auto& s : made) {
      networks.push_back(daemon::read_network(*s));
      run(teamops::stop_team_network(s));
    }
    run(relay->stop());
    // the loops and connections hold their network until they have ended
    EXPECT_TRUE(zn::test::eventually([&] {
      return std::all_of(networks.begin(), networks.end(), [](const auto& n) { return n.expired(); });
    })) << "a loop outlived its network's stop";
    std::filesystem::remove_all(root);
  }
  // One machine's state: its folder under the test's root, a fresh store holding `ledger`, and `key`.
  daemon::SharedPtr make_state(const std::string& person, const std::string& machine, crypto::SigningKey key,
                               config::Config cfg, std::optional<team::TeamState> ledger) {
    std::filesystem::path dir = root / machine;
    std::filesystem::create_directories(dir / "inbox");
    store::Guarded g{store::open_database(dir / "network.db", dir / "inbox"), team::HeldLedger(std::move(ledger)), {}};
    auto s = daemon::new_state(
        std::make_shared<store::Store>(person, machine, std::move(cfg), std::move(key), std::move(g), util::now_ms()));
    made.push_back(s);
    return s;
  }
  // On a strand, as the daemon runs a request on its connection's one thread: the operations await `||`.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(asio::make_strand(runtime->executor()), std::move(a), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  }
  std::optional<std::string> kv(daemon::Shared& s, const std::string& key) {
    daemon::StateLock lock(s);
    return store::kv_get(s.store->guarded.db, key);
  }

  std::filesystem::path root;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<quic::RelayServer> relay;
  std::string relay_url;
  std::vector<daemon::SharedPtr> made;
};

}  // namespace zn::test
