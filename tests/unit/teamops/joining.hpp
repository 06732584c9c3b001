#pragma once
// Daemon states in one process that make and join a team: each `make` is one machine's state folder,
// store and fresh key, whose restarts are counted with the person config.toml names then.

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
#include "daemons.hpp"
#include "daemon/net_host.hpp"
#include "daemon/state/state.hpp"
#include "teamops/join.hpp"
#include "teamops/network.hpp"
#include "teamops/snapshot.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/kv.hpp"
#include "store/store.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {

using namespace std::chrono_literals;

class Joining : public InProcessDaemons {
 protected:
  void SetUp() override {
    InProcessDaemons::SetUp();
    ::setenv("ZEPHANOR_NETWORK_DEFAULT_RELAY", relay_url.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_ADDRESS_RELAY", relay_url.c_str(), 1);
  }
  daemon::SharedPtr make(const std::string& person, const std::string& machine) {
    auto s = make_state(person, machine, crypto::SigningKey::generate(), config::Config{}, std::nullopt);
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

  daemon::SharedPtr A, B, C;
  std::atomic<int> restarts{0};
  std::mutex restart_mu;
  std::vector<std::string> persons_at_restart;
};

}  // namespace zn::test
