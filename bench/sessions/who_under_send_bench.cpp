// `who` on a daemon with a live Codex session, while sends to that session run and its transcript has
// grown by 300 MB before each of them (nothing in the growth decides whether a turn runs, so every send
// reads all of it), beside `who` on the same daemon at rest. Prints p50 and p99 of both.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "crypto/ed25519.hpp"
#include "daemon/new_state.hpp"
#include "sessions/directory.hpp"
#include "mail/mail.hpp"
#include "sessions/sessions.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace zn;

namespace {

constexpr std::size_t kGrowth = 300u * 1024 * 1024;
constexpr int kSends = 5;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/zn-bench-who-send-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  ::setenv("HOME", root.c_str(), 1);
  ::setenv("ZEPHANOR_NETWORK_HOME", (root / "state").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  fs::create_directories(root / "state" / "inbox");
  fs::create_directories(root / "bin");
  // A Codex program that takes every queued message at once.
  {
    std::ofstream(root / "bin" / "codex") << "#!/bin/sh\nexit 0\n";
    fs::permissions(root / "bin" / "codex", fs::perms::owner_all);
  }
  const std::string path = (root / "bin").string() + ":" + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin");
  ::setenv("PATH", path.c_str(), 1);

  rt::Runtime runtime;
  auto s = daemon::new_state(std::make_shared<store::Store>(
      "ann", "box", config::Config{}, crypto::SigningKey::generate(),
      store::Guarded{store::open_database(root / "state" / "network.db", root / "state" / "inbox"), std::nullopt, {}},
      util::now_ms()));

  const fs::path rollout = root / "rollout.jsonl";
  std::ofstream(rollout, std::ios::binary) << R"({"type":"event_msg","payload":{"type":"task_complete"}})" "\n";
  auto add = [&](const std::string& key, const std::string& agent, const std::string& name) {
    ipc::SessionReg reg;
    reg.key = key;
    reg.agent = agent;
    reg.cwd = root.string();
    reg.pid = static_cast<std::uint32_t>(::getpid());
    reg.name = name;
    reg.tier = ipc::DeliveryTier::Push;
    if (agent == "codex") reg.agent_session_id = "thread-1";
    sessions::register_session(*s, std::nullopt, reg, util::GitInfo{});
    daemon::StateLock lock(*s);
    auto& ls = s->live_sessions.at(reg.key);
    ls.last_hook = util::now_ms();
    if (agent == "codex") ls.transcript = rollout.string();
  };
  add("codex:cx", "codex", "cx");
  add("cursor:me", "cursor", "me");

  auto who = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto d = asio::co_spawn(runtime.executor(), sessions::who(s, ipc::req::Who{}), asio::use_future).get();
    if (d.sessions.size() != 2) std::fprintf(stderr, "unexpected who-list\n");
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };

  std::vector<double> rest;
  for (int i = 0; i < 200; ++i) {
    rest.push_back(who());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  // 300 MB of lines that decide nothing, written anew before each send (a file shorter than what was
  // read before counts as new: all of it is read again).
  const std::string line = R"({"type":"response_item","payload":{"type":"message","content":"a line of the turn"}})" "\n";
  std::string block;
  while (block.size() < 4u * 1024 * 1024) block += line;

  std::atomic<bool> sending{false};
  std::atomic<bool> done{false};
  double send_total = 0;
  std::thread sender([&] {
    for (int i = 0; i < kSends; ++i) {
      {
        std::ofstream out(rollout, std::ios::binary | std::ios::trunc);
        for (std::size_t n = 0; n < kGrowth; n += block.size()) out << block;
      }
      ipc::req::Send req;
      req.from = "cursor:me";
      req.to = "ann/cx";
      req.body = "message " + std::to_string(i);
      req.wake = true;
      const auto start = std::chrono::steady_clock::now();
      sending = true;
      auto r = asio::co_spawn(runtime.executor(), mail::handle_send(s, req), asio::use_future).get();
      sending = false;
      send_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (r.recipients.size() != 1 || r.recipients[0].state != "pushed") std::fprintf(stderr, "unexpected send\n");
    }
    done = true;
  });
  std::vector<double> busy;  // started while a send ran
  std::vector<double> all;   // started while the sender thread ran (rewriting the transcript or sending)
  while (!done) {
    const bool during = sending;
    const double t = who();
    all.push_back(t);
    if (during) busy.push_back(t);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  sender.join();

  std::printf("who at rest: p50 %.2f ms, p99 %.2f ms (%zu calls)\n", percentile(rest, 0.5), percentile(rest, 0.99),
              rest.size());
  std::printf("who during sends to a Codex session whose transcript grew by 300 MB: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
              "(%zu calls; a send took %.0f ms on average)\n",
              percentile(busy, 0.5), percentile(busy, 0.99), percentile(busy, 1.0), busy.size(), send_total / kSends);
  std::printf("who while the transcript was rewritten and sent to: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu calls)\n",
              percentile(all, 0.5), percentile(all, 0.99), percentile(all, 1.0), all.size());
  runtime.shutdown();
  fs::remove_all(root);
  return 0;
}
