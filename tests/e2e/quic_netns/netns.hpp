#pragma once
// Network namespaces for tests: hosts whose io_context thread lives in a namespace of its own, three
// of them (a, b, r) joined by a bridge, and drop rules in nft tables of the test's own.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "netns_lab.hpp"
#include "quic/server/relay_server.hpp"
#include "rt/error.hpp"
#include "test_proxy.hpp"
#include "wait.hpp"

namespace zn::quic::test {

using namespace std::chrono_literals;

using zn::test::Nat;
using zn::test::run_cmd;

class Host {
 public:
  explicit Host(const std::string& ns) {
    std::promise<bool> entered;
    auto fut = entered.get_future();
    thread_ = std::thread([this, ns, &entered] {
      int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      bool ok = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
      if (fd >= 0) close(fd);
      entered.set_value(ok);
      auto guard = asio::make_work_guard(io_);
      io_.run();
    });
    if (!fut.get()) {
      io_.stop();
      thread_.join();
      throw Error("couldn't enter namespace " + ns);
    }
  }
  ~Host() {
    io_.stop();
    thread_.join();
  }
  asio::any_io_executor ex() { return io_.get_executor(); }
  // A step waits for its event; its limit only stops a broken test from hanging (a starved machine
  // took over 20 s for one that passes).
  template <typename T>
  T run(asio::awaitable<T> a, std::chrono::seconds limit = zn::test::kHangGuard) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(limit) == std::future_status::timeout) throw Error("step timed out");
    return fut.get();
  }
  void run(asio::awaitable<void> a, std::chrono::seconds limit = zn::test::kHangGuard) {
    auto fut = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (fut.wait_for(limit) == std::future_status::timeout) throw Error("step timed out");
    fut.get();
  }

 private:
  asio::io_context io_{1};
  std::thread thread_;
};

// Three hosts on one bridge: a (10.213.0.1), b (10.213.0.2), r (10.213.0.3) with relay and proxy.
class NetnsTest : public ::testing::Test, public zn::test::NetnsLab {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    if (run_cmd({"ip", "-V"}) != 0) GTEST_SKIP() << "the ip program is missing; skipped";
    tag_ = "zq" + std::to_string(getpid() % 100000);
    for (auto h : {"h", "a", "b", "r"})
      if (!add_namespace(h)) GTEST_SKIP() << "network namespaces cannot be made here; skipped";
    must({"ip", "-n", ns("h"), "link", "add", "br0", "type", "bridge"});
    must({"ip", "-n", ns("h"), "link", "set", "br0", "up"});
    int n = 1;
    for (auto h : {"a", "b", "r"}) {
      std::string in = tag_ + h, out = tag_ + h + "h";
      must({"ip", "link", "add", in, "type", "veth", "peer", "name", out});
      must({"ip", "link", "set", in, "netns", ns(h)});
      must({"ip", "link", "set", out, "netns", ns("h")});
      must({"ip", "-n", ns("h"), "link", "set", out, "master", "br0"});
      must({"ip", "-n", ns("h"), "link", "set", out, "up"});
      must({"ip", "-n", ns(h), "addr", "add", "10.213.0." + std::to_string(n++) + "/24", "dev", in});
      must({"ip", "-n", ns(h), "link", "set", in, "up"});
    }
    has_nft_ = run_cmd({"nft", "--version"}) == 0;
  }
  void TearDown() override { remove_namespaces(); }
  // One rule in a table of our own in host h's namespace.
  void nft_drop(const std::string& h, const std::string& hook, const std::vector<std::string>& match) {
    if (!nft_tables_.count(h + hook)) {
      if (!nft_tables_.count(h)) must({"ip", "netns", "exec", ns(h), "nft", "add", "table", "inet", "zn"});
      nft_tables_.insert(h);
      must({"ip", "netns", "exec", ns(h), "nft", "add", "chain", "inet", "zn", hook,
            "{ type filter hook " + hook + " priority 0; policy accept; }"});
      nft_tables_.insert(h + hook);
    }
    std::vector<std::string> argv = {"ip", "netns", "exec", ns(h), "nft", "add", "rule", "inet", "zn", hook};
    argv.insert(argv.end(), match.begin(), match.end());
    argv.push_back("drop");
    must(argv);
  }

  std::set<std::string> nft_tables_;
  bool has_nft_ = false;
};

// The relay on host r (10.213.0.3:3340).
inline RelayServerOptions relay_options_on_r() {
  RelayServerOptions ro;
  ro.listen = asio::ip::tcp::endpoint(asio::ip::make_address("10.213.0.3"), 3340);
  return ro;
}

// Starts the relay and an HTTP CONNECT proxy (10.213.0.3:3128) on host r: listening sockets must be
// made on the host's own thread to live in its namespace.
inline std::shared_ptr<TestProxy> start_relay_and_proxy(Host& r, RelayServer& relay) {
  r.run([](RelayServer* rs) -> asio::awaitable<void> {
    rs->start();
    co_return;
  }(&relay));
  return r.run([](asio::any_io_executor ex) -> asio::awaitable<std::shared_ptr<TestProxy>> {
    auto p = std::make_shared<TestProxy>(ex, asio::ip::tcp::endpoint(asio::ip::make_address("10.213.0.3"), 3128));
    p->start();
    co_return p;
  }(r.ex()));
}

}  // namespace zn::quic::test
