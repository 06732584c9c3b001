// Messaging inside the daemon, in process: wake latency of a waiting inbox read against the bare cost
// of an op that does nothing but take the state lock, sends per second from 1 and 10 terminal senders
// (every message counted once), and unread/inbox reads with 10,000 unread messages.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "crypto/ed25519.hpp"
#include "crypto/ulid.hpp"
#include "daemon/mail.hpp"
#include "daemon/sessions.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "store/store.hpp"
#include "util/time.hpp"

using namespace zn;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

struct World {
  fs::path root;
  rt::Runtime runtime{4, 4};
  daemon::SharedPtr s;
  World() {
    char tmpl[] = "/tmp/zn-bench-mail-XXXXXX";
    root = ::mkdtemp(tmpl);
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", (root / "state").c_str(), 1);
    ::setenv("PATH", "/nonexistent", 1);
    fs::create_directories(root / "state" / "inbox");
    store::Guarded g{store::open_database(root / "state" / "network.db", root / "state" / "inbox"), std::nullopt, {}};
    s = std::make_shared<daemon::Shared>();
    s->store = std::make_shared<store::Store>("ann", "box", config::Config{}, crypto::SigningKey::generate(),
                                             std::move(g), util::now_ms());
    s->person = "ann";
    s->machine = "box";
  }
  ~World() { fs::remove_all(root); }
  void add(const std::string& key, const std::string& name) {
    daemon::LiveSession ls;
    ls.key = key;
    ls.name = name;
    ls.agent = "cli";
    ls.last_hook = util::now_ms();
    s->live_sessions[key] = ls;
  }
  void send(const std::string& from, const std::string& to) {
    ipc::req::Send r;
    r.from = from;
    r.to = to;
    r.body = "bench message";
    daemon::mail::handle_send(s, r);
  }
};

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * (v.size() - 1))];
}

}  // namespace

int main() {
  World w;
  w.add("cli:terminal", "terminal");
  w.add("cli:night", "night");

  // Bare cost: a do-nothing op on the runtime that takes the state lock, awaited from this thread.
  std::vector<double> bare, wake;
  for (int i = 0; i < 1000; ++i) {
    auto t0 = steady_clock::now();
    asio::co_spawn(
        w.runtime.executor(),
        [&]() -> asio::awaitable<void> {
          std::lock_guard lock(w.s->mu());
          co_return;
        },
        asio::use_future)
        .get();
    bare.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  for (int i = 0; i < 1000; ++i) {
    ipc::req::Inbox in{"cli:night", 30, false};
    auto fut = asio::co_spawn(w.runtime.executor(), daemon::mail::handle_inbox(w.s, in), asio::use_future);
    for (;;) {
      {
        std::lock_guard lock(w.s->mu());
        if (w.s->inbox_waiters.count("cli:night")) break;
      }
      std::this_thread::yield();
    }
    std::this_thread::sleep_for(200us);  // the read is asleep on the signal by now
    auto t0 = steady_clock::now();
    w.send("cli:terminal", "night");
    fut.get();
    wake.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::printf("bare op round trip: p50 %.1f us, p99 %.1f us\n", pct(bare, 0.5), pct(bare, 0.99));
  std::printf("send to a waiting inbox until it answers: p50 %.1f us, p99 %.1f us (%.1fx the bare p50)\n",
              pct(wake, 0.5), pct(wake, 0.99), pct(wake, 0.5) / pct(bare, 0.5));

  for (int senders : {1, 10}) {
    w.add("cli:sink" + std::to_string(senders), "sink" + std::to_string(senders));
    const int each = 2000 / senders;
    auto t0 = steady_clock::now();
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int t = 0; t < senders; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) try {
            w.send("cli:terminal", "sink" + std::to_string(senders));
          } catch (...) {
            ++failed;
          }
      });
    for (auto& t : threads) t.join();
    const double secs = duration<double>(steady_clock::now() - t0).count();
    std::size_t stored;
    {
      std::lock_guard lock(w.s->mu());
      stored = store::count_unread(w.s->store->guarded.db, "ann/sink" + std::to_string(senders));
    }
    std::printf("%d terminal sender(s): %.0f sends/s; %zu stored of %d sent, %d failed\n", senders,
                senders * each / secs, stored, senders * each, failed.load());
  }

  w.add("cli:big", "big");
  {
    std::lock_guard lock(w.s->mu());
    for (int i = 0; i < 10'000; ++i) {
      store::Message m;
      m.id = crypto::new_ulid();
      m.from = "ann/terminal";
      m.to = "ann/big";
      m.body = "queued";
      m.wake = true;
      m.sent_at = util::now_ms();
      store::insert_message(w.s->store->guarded.db, m, false, std::nullopt);
    }
  }
  auto t0 = steady_clock::now();
  auto u = daemon::sessions::unread_summary(*w.s, "cli:big");
  auto t1 = steady_clock::now();
  ipc::req::Inbox peek{"cli:big", 0, true};
  auto inbox = w.runtime.block_on(daemon::mail::handle_inbox(w.s, peek));
  auto t2 = steady_clock::now();
  std::printf("unread with %u unread: %.1f ms; inbox (peek, %zu messages rendered): %.1f ms\n", u.count,
              duration<double, std::milli>(t1 - t0).count(), inbox.messages.size(),
              duration<double, std::milli>(t2 - t1).count());
  return 0;
}
