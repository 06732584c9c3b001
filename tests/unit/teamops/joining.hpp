#pragma once
// Daemon states in one process, meeting through a loopback relay: each `make` is one machine's state
// folder, store and key; `run` waits for an operation on the shared runtime.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "daemon/net_host.hpp"
#include "daemon/state/state.hpp"
#include "teamops/join.hpp"
#include "teamops/network.hpp"
#include "teamops/snapshot.hpp"
#include "quic/relay_server.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/store.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {

using namespace std::chrono_literals;

class Joining : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zn-join-XXXXXX").string();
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
    ::setenv("ZEPHANOR_NETWORK_DEFAULT_RELAY", relay_url.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_ADDRESS_RELAY", relay_url.c_str(), 1);
  }
  void TearDown() override {
    std::vector<std::weak_ptr<peer::TeamNetwork>> networks;
    for (auto* s : {&A, &B, &C}) {
      if (!*s) continue;
      networks.push_back(daemon::read_network(**s));
      run(teamops::stop_team_network(*s));
    }
    run(relay->stop());
    // the loops and connections hold their network until they have ended
    EXPECT_TRUE(zn::test::eventually([&] {
      return std::all_of(networks.begin(), networks.end(), [](const auto& n) { return n.expired(); });
    })) << "a loop outlived its network's stop";
    std::filesystem::remove_all(root);
  }
  daemon::SharedPtr make(const std::string& person, const std::string& machine) {
    std::filesystem::path dir = root / machine;
    std::filesystem::create_directories(dir / "inbox");
    store::Guarded g{store::open_database(dir / "network.db", dir / "inbox"), std::nullopt, {}};
    auto s = std::make_shared<daemon::Shared>();
    daemon::install_net_host(*s);
    s->store = std::make_shared<store::Store>(person, machine, config::Config{}, crypto::SigningKey::generate(),
                                              std::move(g), util::now_ms());
    s->person = person;
    s->machine = machine;
    s->started_at = s->store->started_at;
    // What config.toml names when the restart is asked for: the next daemon reads it at its start.
    s->on_exit_soon = [this] {
      std::string person;
      try {
        person = config::load_config().person.value_or("(none)");
      } catch (...) {
        person = "(unreadable)";
      }
      {
        std::lock_guard lock(restart_mu);
        persons_at_restart.push_back(person);
      }
      ++restarts;
    };
    return s;
  }
  // `s` makes team "alpha" as `person` and brings its network up.
  void make_team(const daemon::SharedPtr& s, const std::string& person) {
    ipc::req::CreateTeam create;
    create.name = "alpha";
    create.person = person;
    run(teamops::create_team(s, create));
    run(teamops::start_team_network_locked(s));
  }
  // On a strand, as the daemon runs a request on its connection's one thread: the operations await `||`.
  template <typename T>
  T run(asio::awaitable<T> a) {
    auto fut = asio::co_spawn(asio::make_strand(runtime->executor()), std::move(a), asio::use_future);
    if (fut.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw Error("test step timed out");
    return fut.get();
  }
  // The restarts once `at_least` have been asked for (the restart follows the reply), or after 10 s.
  int restarts_once(int at_least) {
    zn::test::eventually([&] { return restarts.load() >= at_least; });
    return restarts.load();
  }
  // Once nothing is left on the blocking pool (where a restart waits for its config.toml write).
  int restarts_settled() {
    zn::test::eventually([&] { return runtime->blocking_busy() == 0; });
    return restarts.load();
  }
  std::string person_at_last_restart() {
    std::lock_guard lock(restart_mu);
    return persons_at_restart.empty() ? std::string("(no restart)") : persons_at_restart.back();
  }
  std::optional<std::string> kv(daemon::Shared& s, const std::string& key) {
    daemon::StateLock lock(s);
    return store::kv_get(s.store->guarded.db, key);
  }

  std::filesystem::path root;
  std::unique_ptr<rt::Runtime> runtime;
  std::unique_ptr<quic::RelayServer> relay;
  std::string relay_url;
  daemon::SharedPtr A, B, C;
  std::atomic<int> restarts{0};
  std::mutex restart_mu;
  std::vector<std::string> persons_at_restart;
};

}  // namespace zn::test
