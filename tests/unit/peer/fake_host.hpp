#pragma once
// A team network over a fake daemon: the ledger of the team fixture, answers the test sets, and a
// record of every call. Connections are stand-ins whose close is recorded.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "../team/fixture.hpp"
#include "peer/network.hpp"
#include "team/members.hpp"
#include "rt/runtime.hpp"

namespace zn::peer::testing {

inline quic::EndpointId id_of(const crypto::SigningKey& k) { return quic::EndpointId{k.public_key()}; }

class FakeLink : public PeerLink {
 public:
  void close(std::uint64_t code, std::string_view reason) override {
    if (closed_) return;
    code_ = code;
    reason_ = reason;
    closed_ = true;
  }
  bool is_closed() const override { return closed_; }
  std::chrono::nanoseconds unanswered_for() const override { return unanswered; }
  bool settled() const override { return !busy; }
  // Closed (a close may come from another thread: its code and reason are set before).
  std::atomic<bool> closed_ = false;
  std::atomic<bool> busy = false;  // something is under way on it
  std::chrono::nanoseconds unanswered{0};
  std::uint64_t code_ = 0;
  std::string reason_;
};

class FakeHost : public Host {
 public:
  explicit FakeHost(const crypto::SigningKey& me) : me_(id_of(me)) {}
  quic::EndpointId own_id() const override { return me_; }
  std::optional<std::string> team_id() override { return ledger ? std::optional(ledger->id) : std::nullopt; }
  std::optional<team::TeamState> team_snapshot() override { return ledger; }
  bool is_member(const quic::EndpointId& peer) override;
  // The ledger counts every peer out from now on (as once their leaves are taken), without a change to it
  // that a connection's thread could be reading.
  std::atomic<bool> all_out = false;
  std::vector<quic::EndpointId> peer_endpoints() override { return peers; }
  std::vector<quic::EndpointId> removed_since(std::int64_t since_ms) override {
    std::lock_guard lock(mu);
    std::vector<quic::EndpointId> out;
    if (ledger)
      for (const auto& e : team::removed_by(*ledger, me_.bytes, since_ms)) out.push_back(quic::EndpointId{e});
    return out;
  }
  std::vector<MailItem> outbox_items(const quic::EndpointId& peer) override {
    std::vector<MailItem> out;
    for (const auto& m : outbox[peer]) out.push_back(item_of(m));
    return out;
  }
  std::optional<net::Msg> outbox_message(const quic::EndpointId& peer, const std::string& id) override {
    for (const auto& m : outbox[peer])
      if (m.id == id) return m;
    return std::nullopt;
  }
  asio::awaitable<net::Presence> build_presence() override {
    if (presence_error) throw Error(*presence_error);
    co_return presence;
  }
  MergeOutcome merge_state(team::TeamState received) override {
    if (on_merge) on_merge();
    std::lock_guard lock(mu);
    merged_names.push_back(received.meta.body.name);
    merged.push_back(std::move(received));
    return merge;
  }
  bool forget_team() override {
    ++forgot;
    return removal_saved;
  }
  void store_presence(const quic::EndpointId& peer, const net::Presence& p, std::int64_t at) override {
    std::lock_guard lock(mu);
    stored.push_back({peer, p, at});
  }
  void ack_outbox(const std::string& id, const quic::EndpointId& peer, bool count) override {
    std::lock_guard lock(mu);
    acks.push_back({id, peer, count});
  }
  Ack accept_from_peer(const quic::EndpointId&, net::Msg m) override {
    if (on_accept) on_accept();
    std::lock_guard lock(mu);
    accepted.push_back(m);
    if (refuse) throw Error(*refuse, std::string(kRefusedCode));
    if (fail) throw Error(*fail);
    return answer;
  }
  asio::awaitable<void> serve_join(quic::Connection, std::shared_ptr<TeamNetwork>, quic::EndpointId,
                                   std::optional<quic::EndpointId>) override {
    co_return;
  }
  std::shared_ptr<TeamNetwork> running_network() override { return running.lock(); }
  asio::awaitable<void> restart_network(std::shared_ptr<TeamNetwork>) override { co_return; }
  void exit_soon() override { ++exits; }
  void note_relays_reached(const std::vector<quic::RelayUrl>& relays) override {
    std::lock_guard lock(mu);
    reached.push_back(relays);
  }

  // Guards the records below when real connections call in from their own threads.
  std::mutex mu;
  quic::EndpointId me_;
  std::optional<team::TeamState> ledger;
  std::vector<quic::EndpointId> peers;
  std::map<quic::EndpointId, std::vector<net::Msg>> outbox;
  net::Presence presence;
  std::optional<std::string> presence_error;
  MergeOutcome merge;
  std::function<void()> on_merge;          // runs first in every merge (on the blocking pool)
  std::function<void()> on_accept;         // runs first in every accept (on the connection's reader)
  std::vector<std::string> merged_names;   // the meta name of every ledger merged, in order
  std::vector<team::TeamState> merged;     // every ledger merged, in order
  std::optional<std::string> refuse;  // the mail side refuses the message with this error
  std::optional<std::string> fail;    // the mail side fails with this error (a full disk, a locked store)
  Ack answer = Ack::taken("delivered", "ok");
  std::weak_ptr<TeamNetwork> running;

  struct Stored {
    quic::EndpointId peer;
    net::Presence presence;
    std::int64_t at;
  };
  struct AckCall {
    std::string id;
    quic::EndpointId peer;
    bool count;
  };
  std::vector<Stored> stored;
  std::vector<AckCall> acks;
  std::vector<net::Msg> accepted;
  int forgot = 0;
  bool removal_saved = true;  // what forget_team answers
  int exits = 0;
  std::vector<std::vector<quic::RelayUrl>> reached;  // every note_relays_reached
};

// Opens a connection of the pair and hears the peer's first hello on it: either end takes it.
void open_and_take(TeamNetwork& net, const quic::EndpointId& peer, ConnEntry entry, bool dialed = true);

// A runtime, a fake host over a founded ledger (f founds, a, b and c are admitted), and a network
// whose clocks the test sets; a send waits for its ack until the hang guard.
class PeerNet : public ::testing::Test {
 protected:
  void SetUp() override;
  // Each step on a strand of its own, as the network's tasks run: they await `||`.
  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(asio::make_strand(runtime->executor()), std::move(a), asio::use_future).get();
  }
  // A stand-in connection of `peer`, taken, with its writer's receiving side.
  std::pair<std::shared_ptr<FakeLink>, rt::Receiver<net::Wire>> connect(const quic::EndpointId& peer);

  crypto::SigningKey f = team::testing::machine_key(1), a = team::testing::machine_key(2),
                     b = team::testing::machine_key(3), c = team::testing::machine_key(4);
  std::unique_ptr<rt::Runtime> runtime;
  std::shared_ptr<FakeHost> host;
  std::shared_ptr<TeamNetwork> net;
  Clock::time_point now = Clock::now();
  std::int64_t wall = 1'700'000'000'000;
};

}  // namespace zn::peer::testing
