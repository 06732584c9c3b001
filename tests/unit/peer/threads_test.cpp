// The registries under real threads: requests of the daemon read and broadcast from their own threads
// while connections' writers drain on the runtime's workers and acks arrive from yet another thread.
// Meant for the ThreadSanitizer build as much as for the counts it checks.
#include <thread>

#include <fmt/format.h>

#include "fake_host.hpp"
#include "peer/handle.hpp"
#include "peer/send.hpp"
#include "peer/connection.hpp"
#include "wait.hpp"

namespace zn::peer::testing {

using namespace std::chrono_literals;

class Threads : public PeerNet {
 protected:
  void SetUp() override {
    PeerNet::SetUp();
    runtime = std::make_unique<rt::Runtime>(4, 2);
    net->executor = runtime->executor();
    net->clock = [] { return Clock::now(); };
    net->now_ms = [] { return std::int64_t{1'700'000'000'000}; };
  }
  // Counts what the writer of `rx` receives until its channel ends.
  static asio::awaitable<void> drain(rt::Receiver<net::Wire> rx, std::atomic<int>* frames) {
    while (co_await rx.recv()) ++*frames;
  }
};

TEST_F(Threads, BroadcastsSnapshotsAndTouchesFromManyThreadsLoseNothing) {
  constexpr int kThreads = 4, kRounds = 300;
  std::atomic<int> to_b{0}, to_c{0};
  auto [link_b, rx_b] = connect(id_of(b));
  auto [link_c, rx_c] = connect(id_of(c));
  auto done_b = asio::co_spawn(asio::make_strand(runtime->executor()), drain(std::move(rx_b), &to_b), asio::use_future);
  auto done_c = asio::co_spawn(asio::make_strand(runtime->executor()), drain(std::move(rx_c), &to_c), asio::use_future);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        broadcast(*net, net::Wire{net::wire::PresenceFrame{}});
        touch_peer_entry(*net, i % 2 ? id_of(b) : id_of(c), "s" + std::to_string(t) + "-" + std::to_string(i));
        auto snap = snapshot_peers(*net);
        for (const auto& [peer, entry] : snap) EXPECT_TRUE(entry.online);
        EXPECT_TRUE(is_connected(*net, id_of(b)));
      }
    });
  for (auto& th : threads) th.join();
  // Ending the senders ends the writers once they have drained.
  {
    util::MutexLock lock(net->conns_mu);
    net->conns.clear();
    net->pairs.clear();
  }
  ASSERT_EQ(done_b.wait_for(zn::test::kHangGuard), std::future_status::ready);
  ASSERT_EQ(done_c.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(to_b, kThreads * kRounds);
  EXPECT_EQ(to_c, kThreads * kRounds);
  auto snap = snapshot_peers(*net);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[id_of(b)].presence.known.size() + snap[id_of(c)].presence.known.size(),
            static_cast<std::size_t>(kThreads * kRounds));
  for (const auto& [peer, entry] : snap) EXPECT_FALSE(entry.online);
}

TEST_F(Threads, EverySendIsAnsweredByTheAckOfItsPeerArrivingOnAnotherThread) {
  constexpr int kSends = 100;
  auto [link_b, rx_b] = connect(id_of(b));
  std::atomic<bool> stop{false};
  // b's side: answers each message as it leaves, from a thread of its own.
  std::thread peer([&, rx = std::move(rx_b)]() mutable {
    while (!stop) {
      auto frame = rx.try_recv();
      if (!frame) {
        std::this_thread::sleep_for(200us);
        continue;
      }
      auto* msg = std::get_if<net::wire::MsgFrame>(&frame->kind);
      if (!msg) continue;
      run(handle_wire(net::Wire{net::wire::Ack{msg->msg.id, "delivered", msg->msg.body}}, net, {}, id_of(b)));
    }
  });
  std::vector<std::future<PeerSendResult>> sends;
  for (int i = 0; i < kSends; ++i) {
    net::Msg m;
    m.id = "01ARZ3NDEKTSV4RRFFQ69G" + fmt::format("{:04d}", i);
    m.body = "body " + std::to_string(i);
    sends.push_back(asio::co_spawn(asio::make_strand(runtime->executor()), send_message_to_peer(m, "bob/night", net, id_of(b), i),
                                   asio::use_future));
  }
  std::vector<PeerSendResult> results;
  for (auto& send : sends) results.push_back(send.get());
  stop = true;
  peer.join();
  for (int i = 0; i < kSends; ++i) {
    ASSERT_TRUE(results[i].ack) << i;
    EXPECT_EQ(results[i].ack->state, "delivered");
    EXPECT_EQ(results[i].ack->note, "body " + std::to_string(i));
  }
  util::MutexLock lock(net->pending_mu);
  EXPECT_TRUE(net->pending.empty());
}

}  // namespace zn::peer::testing
