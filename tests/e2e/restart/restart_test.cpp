// Commands run by the dozen while their daemon restarts, in each way a daemon ends: the `stop` command,
// the `shutdown` op, kill -9. A command whose daemon ends midway does its whole step again on the next
// one, so none fails and no message is stored twice. ZN_RESTART_CLIENTS sets the clients per kind of
// restart (40 here; bench/restart/clients-across-restarts runs 1,000 and prints the figures), and
// ZN_RESTART_PROGRAM another build of the program to run.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "left_running.hpp"
#include "proc/process.hpp"
#include "run_program.hpp"
#include "tcp_listener.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

enum class Restart { stop_command, shutdown_op, kill9 };

struct Kind {
  Restart how;
  const char* name;
};

struct RestartE2e : ::testing::Test {
  testing::TempDir dir;
  std::string relay_url;
  proc::Child relay;

  fs::path state() const { return fs::path(dir.path()) / "a" / "state"; }

  void SetUp() override {
    const int port = free_loopback_port();
    relay_url = "http://127.0.0.1:" + std::to_string(port);
    relay = proc::spawn(proc::Command(ZN_RELAY_BINARY, {"--listen", "127.0.0.1:" + std::to_string(port)}));
    bool ended = false;
    ASSERT_TRUE(zn::test::eventually([&] { return (ended = relay.try_wait().has_value()) || tcp_answers(port); }));
    ASSERT_FALSE(ended) << "the relay ended";
    auto made = run({"init", "alpha", "--as", "ann", "--no-setup"});
    ASSERT_EQ(made.status, 0) << made.err;
    // The session every send goes to; its row outlives each daemon.
    auto night = run({"listen", "--as", "night", "--wait", "1"});
    ASSERT_EQ(night.status, 0) << night.err;
  }
  void TearDown() override {
    run({"stop"});
    if (relay.pid() > 0 && !relay.reaped()) {
      relay.kill(SIGTERM);
      relay.wait();
    }
    expect_all_ended(dir.path(), state());
  }
  // Its limit only stops a hung command: a starved machine takes minutes over an `init`.
  testing::Outcome run(std::vector<std::string> args) {
    const std::string root = dir.path() + "/a";
    testing::RunOptions o;
    o.args = std::move(args);
    o.env = testing::test_env(root);
    o.env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = relay_url;
    o.env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = relay_url;
    o.env["ZEPHANOR_NETWORK_MACHINE"] = "a1";
    o.timeout_ms = static_cast<int>(std::chrono::milliseconds(zn::test::kHangGuard).count());
    if (const char* program = std::getenv("ZN_RESTART_PROGRAM")) o.program = program;
    return testing::run_program(o);
  }

  void restart(Restart how) {
    switch (how) {
      case Restart::stop_command: {
        auto stopped = run({"stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        break;
      }
      case Restart::shutdown_op: {
        const std::string path = (state() / "network.sock").string();
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
          const std::string line = "{\"id\":1,\"op\":\"shutdown\"}\n";
          EXPECT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
          char reply[256];
          (void)::read(fd, reply, sizeof reply);  // its answer: the daemon is ending
        }
        ::close(fd);
        break;
      }
      case Restart::kill9: {
        // The clients in flight keep a daemon running, or start one at once.
        std::optional<pid_t> pid;
        ASSERT_TRUE(zn::test::eventually([&] { return (pid = daemon_holding(state())).has_value(); }));
        ::kill(*pid, SIGKILL);
        break;
      }
    }
  }

  // The rows of `messages` whose body is `body`, read beside the running daemon.
  int stored(sqlite3* db, const std::string& body) {
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE body = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, body.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
    return n;
  }
};

int clients_per_kind() {
  const char* n = std::getenv("ZN_RESTART_CLIENTS");
  return n ? std::max(1, std::atoi(n)) : 40;
}

TEST_F(RestartE2e, EveryCommandAcrossEveryKindOfRestartSucceedsAndNoSendIsStoredTwice) {
  const int per_kind = clients_per_kind();
  constexpr int kAtOnce = 16;
  // A restart each time this many more clients have started: each one meets some in flight.
  const int every = std::max(20, per_kind / 10);
  const std::vector<Kind> kinds = {
      {Restart::stop_command, "stop"}, {Restart::shutdown_op, "shutdown"}, {Restart::kill9, "kill-9"}};
  std::map<std::string, int> restarts_by_kind;
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    std::atomic<int> next{0};
    std::mutex mu;
    std::condition_variable started_more;
    int started = 0;
    bool done = false;
    std::vector<std::string> failures, bodies;
    const auto t0 = std::chrono::steady_clock::now();
    std::thread restarter([&] {
      for (int mark = every;; mark += every) {
        {
          std::unique_lock lock(mu);
          started_more.wait(lock, [&] { return done || started >= mark; });
          if (done || mark >= per_kind) return;
        }
        restart(kind.how);
        ++restarts_by_kind[kind.name];
      }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kAtOnce; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next.fetch_add(1)) < per_kind;) {
          std::vector<std::string> args;
          std::string body;
          switch (i % 4) {
            case 0:
              body = std::string(kind.name) + " message " + std::to_string(i);
              args = {"send", "night", body};
              break;
            case 1: args = {"who"}; break;
            case 2: args = {"team", "--json"}; break;
            default: args = {"held"}; break;
          }
          {
            std::lock_guard lock(mu);
            ++started;
            if (!body.empty()) bodies.push_back(body);
          }
          started_more.notify_all();
          auto out = run(args);
          if (out.status != 0) {
            std::lock_guard lock(mu);
            failures.push_back(args[0] + (args.size() > 1 ? " " + args[1] : "") + ": " + out.err);
          }
        }
      });
    for (auto& t : workers) t.join();
    {
      std::lock_guard lock(mu);
      done = true;
    }
    started_more.notify_all();
    restarter.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((state() / "network.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    int twice = 0, missing = 0;
    for (const auto& body : bodies) {
      const int n = stored(db, body);
      if (n > 1) ++twice;
      if (n < 1) ++missing;
    }
    sqlite3_close(db);
    for (std::size_t i = 0; i < failures.size() && i < 5; ++i) ADD_FAILURE() << failures[i];
    EXPECT_EQ(failures.size(), 0u);
    EXPECT_EQ(twice, 0);
    EXPECT_EQ(missing, 0);
    EXPECT_GE(restarts_by_kind[kind.name], 1);
    std::printf("restart by %s: %d clients (%zu sends), %d restarts, %zu failed, %d stored twice, %d not stored, "
                "%.1f s\n",
                kind.name, per_kind, bodies.size(), restarts_by_kind[kind.name], failures.size(), twice, missing,
                seconds);
  }
}

// `listen` waits on through a restart of its daemon: the next daemon learns its session again and
// holds its read, so what is sent then reaches it, and only once.
TEST_F(RestartE2e, ListenWaitsOnThroughARestartAndPrintsWhatArrivesOnce) {
  const fs::path log = state() / "daemon.log";
  // The daemons' lines saying that night's read waits, one per daemon that holds it.
  auto waits = [&] {
    const std::string text = slurp(log);
    std::size_t n = 0;
    for (auto at = text.find("ann/night waits up to "); at != std::string::npos;
         at = text.find("ann/night waits up to ", at + 1))
      ++n;
    return n;
  };
  const std::vector<Kind> kinds = {{Restart::stop_command, "stop"}, {Restart::kill9, "kill-9"}};
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const std::size_t before = waits();
    std::atomic<bool> ended{false};
    testing::Outcome heard;
    std::thread listener([&] {
      heard = run({"listen", "--as", "night", "--wait", "600"});
      ended = true;
    });
    const bool waiting = zn::test::eventually([&] { return ended || waits() > before; });
    if (waiting && !ended) restart(kind.how);
    // The listener waits again, now with the next daemon (or gave up on the one that ended).
    const bool waits_again = zn::test::eventually([&] { return ended || waits() > before + 1; });
    const bool still_listening = waits_again && !ended;
    std::string body = std::string("sent after the restart by ") + kind.name;
    if (still_listening) {
      auto sent = run({"send", "night", body});
      EXPECT_EQ(sent.status, 0) << sent.err;
    }
    listener.join();
    ASSERT_TRUE(still_listening) << "listen ended: " << heard.status << " " << heard.err;
    EXPECT_EQ(heard.status, 0) << heard.err;
    EXPECT_NE(heard.out.find(body), std::string::npos) << heard.out;
    auto again = run({"listen", "--as", "night", "--wait", "0"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out.rfind("No messages.", 0), 0u) << "read once: " << again.out;
  }
}

// doctor prints every line, and a daemon it cannot reach (its ✗ line) fails the command, so a script
// that runs it does not read success. Here the lock is held by this test, with no socket.
TEST_F(RestartE2e, DoctorFailsWhenItsDaemonLineFails) {
  auto stopped = run({"stop"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  const fs::path lock = state() / "daemon.lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  const std::string pid = std::to_string(::getpid());
  ASSERT_EQ(::ftruncate(fd, 0), 0);
  ASSERT_EQ(::pwrite(fd, pid.data(), pid.size(), 0), static_cast<ssize_t>(pid.size()));
  auto doctor = run({"doctor"});
  ::close(fd);  // before the fixture's `stop`, which would end the lock's holder
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_NE(doctor.out.find("✗ daemon: the network daemon (process " + pid + ", holding " + lock.string() + ")"),
            std::string::npos)
      << doctor.out;
  EXPECT_NE(doctor.out.find("login service:"), std::string::npos) << "the lines after it are printed";

  auto working = run({"doctor"});
  EXPECT_EQ(working.status, 0) << working.out << working.err;
  EXPECT_NE(working.out.find("✓ daemon running; team alpha"), std::string::npos) << working.out;
}

}  // namespace
}  // namespace zn::test
