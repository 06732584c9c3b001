#pragma once
// A daemon stand-in on the client's side of the socket: the client is handed a live connection whose
// lines this fake reads, and it answers through client::handle_line as the client's own reader would.
// Every request is kept; an op can be scripted, or held until the test answers it.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/client.hpp"
#include "ipc/records.hpp"
#include "rt/runtime.hpp"
#include "wait.hpp"

namespace zn::mcptest {

using Value = ipc::Value;

// What the fake answers: a result, or a failure's text.
struct FakeReply {
  bool ok = true;
  Value result = nullptr;
  std::string error;
  std::string code;  // the reply's code word, when it has one
  static FakeReply value(Value v) { return {true, std::move(v), {}, {}}; }
  static FakeReply fail(std::string text, std::string code = {}) {
    return {false, nullptr, std::move(text), std::move(code)};
  }
};

class FakeDaemon {
 public:
  // nullopt: hold the request until answer() is called for it.
  using Script = std::function<std::optional<FakeReply>(const Value& request)>;

  FakeDaemon(rt::Runtime& runtime, client::ClientPtr client) : client_(std::move(client)) {
    auto [tx, rx] = rt::channel<std::string>(runtime.executor());
    conn_ = {tx, std::make_shared<client::Pending>(), std::make_shared<std::atomic<bool>>(true),
             std::make_shared<client::Said>()};
    client_->connection = conn_;
    state_->pending = conn_.pending;
    state_->said = conn_.said;
    // What a daemon in a team, with nothing unread, answers.
    on("register", [](const Value&) { return FakeReply::value(ipc::Registered{"proj-claude", "ann/proj-claude", 0}.to_value()); });
    on("team", [](const Value&) { return FakeReply::value(ipc::TeamInfo{}.to_value()); });
    on("unread", [](const Value&) { return FakeReply::value(ipc::Unread{}.to_value()); });
    on("attach", [](const Value&) { return FakeReply::value(nullptr); });
    for (const char* op : {"delivered", "stop_waiting", "push_failed"})
      on(op, [](const Value&) { return FakeReply::value(nullptr); });
    asio::co_spawn(runtime.executor(), serve(state_, std::move(rx)), asio::detached);
  }
  ~FakeDaemon() {
    // The client's reader would end the same way: waiters wake with a closed connection. Once the
    // client lets go of the connection, the serving task sees the end of its lines.
    conn_.alive->store(false);
    {
      util::MutexLock lock(conn_.pending->mu);
      conn_.pending->waiters.clear();
    }
    client_->connection.reset();
  }

  void on(const std::string& op, Script script) {
    std::lock_guard lock(state_->mu);
    state_->scripts[op] = std::move(script);
  }

  // The requests seen so far, each with its "id" and "op".
  std::vector<Value> requests() {
    std::lock_guard lock(state_->mu);
    return state_->seen;
  }
  std::vector<Value> requests(const std::string& op) {
    std::vector<Value> out;
    for (auto& r : requests())
      if (r["op"] == op) out.push_back(r);
    return out;
  }
  std::vector<std::string> ops() {
    std::vector<std::string> out;
    for (auto& r : requests()) out.push_back(r["op"]);
    return out;
  }
  // Waits until `count` requests of `op` arrived; the last of them.
  std::optional<Value> wait_for(const std::string& op, std::size_t count = 1,
                                std::chrono::milliseconds limit = zn::test::kHangGuard) {
    std::unique_lock lock(state_->mu);
    auto& seen = state_->seen;
    auto have = [&] {
      std::size_t n = 0;
      for (auto& r : seen) n += r["op"] == op;
      return n >= count;
    };
    if (!state_->cv.wait_for(lock, limit, have)) return std::nullopt;
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if ((*it)["op"] == op) return *it;
    return std::nullopt;
  }

  // Requests of the client still waiting for their replies.
  std::size_t waiting() {
    util::MutexLock lock(conn_.pending->mu);
    return conn_.pending->waiters.size();
  }

  void answer(const Value& request, const FakeReply& reply) {
    state_->reply_to(request["id"].get<std::uint64_t>(), reply);
  }

  // Mail pushed to the connection, as the daemon's Deliver event.
  void push(const ipc::Deliver& event) {
    client::handle_line(*conn_.pending, *conn_.said, ipc::write_event(event),
                        client_->events ? &*client_->events : nullptr);
  }

 private:
  // Outlives the fake while its serving task still runs.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::map<std::string, Script> scripts;
    std::vector<Value> seen;
    // Not the connection itself: its line sender would keep the serving task waiting for ever.
    std::shared_ptr<client::Pending> pending;
    std::shared_ptr<client::Said> said;
    void reply_to(std::uint64_t id, const FakeReply& reply) {
      Value line = Value::object();
      line["id"] = id;
      line["ok"] = reply.ok;
      if (reply.ok)
        line["result"] = reply.result;
      else
        line["error"] = reply.error;
      if (!reply.code.empty()) line["code"] = reply.code;
      client::handle_line(*pending, *said, line.dump(), nullptr);
    }
  };

  static asio::awaitable<void> serve(std::shared_ptr<State> s, rt::Receiver<std::string> rx) {
    while (auto line = co_await rx.recv()) {
      Value request = Value::parse(*line);
      Script script;
      {
        std::lock_guard lock(s->mu);
        s->seen.push_back(request);
        if (auto it = s->scripts.find(request["op"]); it != s->scripts.end()) script = it->second;
      }
      s->cv.notify_all();
      std::optional<FakeReply> reply =
          script ? script(request) : std::optional<FakeReply>(FakeReply::fail("fake daemon: no script for this op"));
      if (reply) s->reply_to(request["id"].get<std::uint64_t>(), *reply);
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  client::ClientPtr client_;
  client::DaemonConnection conn_;
};

}  // namespace zn::mcptest
