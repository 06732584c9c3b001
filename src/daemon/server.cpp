#include "daemon/server.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/dispatch.hpp"
#include "daemon/state/log.hpp"
#include "daemon/state/state.hpp"
#include "sessions/sessions.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "store/sessions.hpp"
#include "util/process.hpp"
#include "util/time.hpp"
#include "rt/spawn.hpp"
#include "rt/task_set.hpp"

namespace zn::daemon {

namespace {

bool is_cancellation(const std::system_error& e) {
  return e.code() == asio::error::operation_aborted;
}

// The connection's sessions leave with it, except those an agent's hooks keep alive. True when one left.
bool end_sessions(Shared& s, std::uint64_t connection) {
  bool left = false;
  const std::int64_t now = util::now_ms();
  StateLock lock(s);
  s.connections.erase(connection);
  std::vector<std::string> keys;
  for (const auto& [key, live] : s.live_sessions)
    if (live.connection == connection) keys.push_back(key);
  for (const auto& key : keys) {
    auto it = s.live_sessions.find(key);
    LiveSession& live = it->second;
    if (live.last_hook && live.pid && util::process_alive(*live.pid)) {
      live.connection.reset();
      continue;
    }
    left = sessions::end_live_session(s, key, now, "left") || left;
  }
  return left;
}

}  // namespace

ipc::Reply error_reply(std::uint64_t id, const std::exception& e) {
  const auto* error = dynamic_cast<const Error*>(&e);
  return ipc::failure_reply(id, error_text(e), error ? std::string_view(error->code()) : std::string_view());
}

asio::awaitable<void> write_replies(ipc::Socket sock, rt::Receiver<std::string> lines) {
  co_await ipc::write_lines(std::move(sock), std::move(lines));
}

std::atomic<std::uint64_t>& request_activity() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

asio::awaitable<void> run_request(ipc::Request request, std::uint64_t id, SharedPtr shared,
                                  rt::Sender<std::string> lines, std::uint64_t connection) {
  ipc::Reply reply;
  request_activity().fetch_add(1, std::memory_order_relaxed);
  try {
    reply.id = id;
    reply.ok = true;
    reply.result = co_await dispatch(shared, connection, std::move(request));
  } catch (const std::system_error& e) {
    if (is_cancellation(e)) throw;  // aborted with its connection: nobody to answer
    reply = error_reply(id, e);
  } catch (const std::exception& e) {
    reply = error_reply(id, e);
  }
  request_activity().fetch_add(1, std::memory_order_relaxed);
  std::string line;
  try {
    line = ipc::write_reply(reply);
  } catch (const std::exception& e) {
    line = ipc::write_reply(error_reply(id, e));
  }
  lines.send(std::move(line));  // dropped when the connection has ended
}

namespace {

using namespace std::chrono_literals;

// Replies a client has not read yet, past which its connection reads no more requests until they drain.
constexpr std::size_t kMaxQueuedReplies = 256;
// Longer request lines are read on the blocking pool: their parse would hold up the loop's other
// connections.
constexpr std::size_t kParseOnLoop = 64 * 1024;

asio::awaitable<void> read_requests(ipc::Socket& reader, const SharedPtr& shared, const rt::Sender<std::string>& tx,
                                    rt::TaskSet& waits, std::uint64_t number) {
  auto ex = co_await asio::this_coro::executor;
  ipc::LineReader in(reader, ipc::kMaxRequestLine);
  bool told_unread = false;  // said once per connection, however often its client falls behind
  for (;;) {
    if (tx.queued() > kMaxQueuedReplies && !told_unread) {
      told_unread = true;
      log("a client reads no replies: " + std::to_string(kMaxQueuedReplies) +
          " wait for it, and its next requests are read once it reads them");
    }
    while (tx.queued() > kMaxQueuedReplies) co_await rt::sleep_for(10ms);
    auto line = co_await in.next();
    if (!line) break;
    waits.reap();
    std::variant<ipc::ReadRequest, ipc::BadRequest> read;
    if (line->size() <= kParseOnLoop)
      read = ipc::read_request(*line);
    else
      read = co_await rt::spawn_blocking([&line] { return ipc::read_request(*line); });
    if (auto* bad = std::get_if<ipc::BadRequest>(&read)) {
      tx.send(ipc::write_reply(ipc::failure_reply(bad->id, bad->error)));
      continue;
    }
    auto& ok = std::get<ipc::ReadRequest>(read);
    const bool long_wait = std::holds_alternative<ipc::req::Inbox>(ok.request) ||
                           std::holds_alternative<ipc::req::Ask>(ok.request);
    auto task = run_request(std::move(ok.request), ok.id, shared, tx, number);
    if (long_wait)
      waits.spawn("long request", std::move(task));
    else
      rt::spawn_detached(ex, "run_request", std::move(task));
  }
}

}  // namespace

asio::awaitable<void> serve_connection(ipc::Socket sock, SharedPtr shared) {
  // Everything of one connection (reader, writer, requests) runs on the one thread of its loop: its
  // steps follow each other without waking another thread, while connections on other loops run in
  // parallel. Requests interleave at their waits, and blocking work goes to the blocking pool.
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::pair<ipc::Socket, ipc::Socket>> halves;
  try {
    halves = ipc::split(std::move(sock));
  } catch (const std::exception& e) {
    log(std::string("dropped a new connection: ") + e.what());
    co_return;
  }
  auto& [reader, writer] = *halves;
  auto [tx, rx] = rt::channel<std::string>(ex);
  std::uint64_t number;
  {
    StateLock lock(*shared);
    number = ++shared->connection_counter;
    shared->connections.emplace(number, tx);
  }
  rt::AbortHandle writer_task =
      rt::AbortHandle::spawn_on_strand(ex, "reply writer", write_replies(std::move(writer), std::move(rx)));
  rt::TaskSet waits(ex);

  // Whatever ends the reading, an error included, the connection leaves the same way: otherwise its
  // sessions would stay listed, and mail pushed to them would go to a queue nobody reads.
  try {
    co_await read_requests(reader, shared, tx, waits, number);
  } catch (...) {
    log("closed a connection: " + Error::from_current_exception().short_form());
  }
  waits.abort_all();
  // A session's asks and inbox reads waiting on other connections end with it.
  if (end_sessions(*shared, number)) daemon::raise_wakeup(shared);
  writer_task.abort();
}

}  // namespace zn::daemon
