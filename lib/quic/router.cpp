/*
 * Takes connections from an endpoint and hands each to the handler registered for its ALPN. The
 * builder collects handlers, and spawn() copies them into a shared State and starts the accept
 * loop on a strand; each connection is then served on its own executor. A task count on the strand
 * covers the loop and the connections, and shutdown closes the endpoint, shuts the handlers down
 * and waits for that count to reach zero.
 */
#include "quic/router.hpp"

#include <atomic>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <fmt/format.h>

#include "rt/error.hpp"
#include "rt/log.hpp"
#include "rt/spawn.hpp"

namespace zn::quic {

namespace {
void log_line(const std::string& text) { rt::log_line("net: " + text); }
}  // namespace

struct Router::State : std::enable_shared_from_this<Router::State> {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), idle(strand) {
    // Never expires by itself: the timer serves as a signal, and cancelling it wakes whoever waits
    // for the tasks to end.
    idle.expires_at(asio::steady_timer::time_point::max());
  }
  Endpoint endpoint;
  // Filled before the accept loop starts and not changed afterwards, so serve() can read it from
  // other executors without a lock.
  std::map<std::string, std::shared_ptr<ProtocolHandler>> handlers;
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer idle;  // cancelled when the last task ends
  int tasks = 0;
  std::atomic<bool> shut{false};
  bool shutdown_done = false;

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(Connection conn);
  // Connection tasks end on other executors, so the decrement is posted to the strand, where tasks
  // is also raised and waited on.
  void task_ended() {
    asio::post(strand, [self = shared_from_this()] {
      if (--self->tasks == 0) self->idle.cancel();
    });
  }
};

RouterBuilder::RouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

RouterBuilder& RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) {
  // A repeated ALPN keeps its place in the list and gets the new handler, so each ALPN is offered
  // once.
  for (auto& h : handlers_) {
    if (h.first == alpn) {
      h.second = std::move(handler);
      return *this;
    }
  }
  handlers_.emplace_back(std::move(alpn), std::move(handler));
  return *this;
}

Router RouterBuilder::spawn(asio::any_io_executor ex) {
  auto state = std::make_shared<Router::State>(ex);
  state->endpoint = endpoint_;
  std::vector<std::string> alpns;
  for (auto& [alpn, h] : handlers_) {
    state->handlers[alpn] = h;
    alpns.push_back(alpn);
  }
  endpoint_.serve_alpns(alpns);
  // The loop's own count keeps the total above zero between connections while it is still
  // accepting.
  state->tasks = 1;  // the accept loop
  rt::spawn_detached(state->strand, "router accept_loop", state->accept_loop());
  return Router(state);
}

asio::awaitable<void> Router::State::accept_loop() {
  auto self = shared_from_this();
  while (!shut) {
    Connection conn;
    try {
      conn = co_await endpoint.accept();
    } catch (const std::exception&) {
      break;  // the endpoint closed
    }
    // Shutdown may have begun while this accept was completing; such a connection is closed
    // without reaching a handler.
    if (shut) {
      conn.close(0, "shutting down");
      break;
    }
    // Raised before the spawn, so a task that ends quickly cannot bring the count down too early.
    ++tasks;
    // On the connection's own executor, the handler's stream calls take no hop.
    rt::spawn_detached(conn.executor(), "router serve", serve(conn));
  }
  task_ended();
}

asio::awaitable<void> Router::State::serve(Connection conn) {
  auto self = shared_from_this();
  try {
    auto it = handlers.find(conn.alpn());
    if (it == handlers.end()) {
      conn.close(0x1, "no handler for this protocol");
    } else {
      auto handler = it->second;
      // The handler may return another connection here; that one is served.
      Connection accepted = co_await handler->on_accepting(conn);
      co_await handler->accept(accepted);
    }
  } catch (const std::exception&) {
    log_line(fmt::format("{}: {}", conn.remote_id().short_id(), Error::from_current_exception().short_form()));
  }
  // Reached after success and after a logged error alike; without it shutdown() would wait
  // forever.
  task_ended();
}

// Must run on the strand: the check and the start of the wait then cannot be split by the
// decrement that cancels the timer. The count is checked again after each wake.
static asio::awaitable<void> wait_idle(std::shared_ptr<Router::State> state) {
  while (state->tasks > 0) co_await state->idle.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

const Endpoint& Router::endpoint() const { return state_->endpoint; }

bool Router::is_shutdown() const { return state_ && state_->shut; }

asio::awaitable<void> Router::shutdown() {
  if (!state_) co_return;
  // A copy of its own keeps State alive across the waits below, even if the Router goes away.
  auto state = state_;
  // Only the first caller runs the handlers' shutdown; later callers still wait for the endpoint
  // and the tasks.
  bool first = !state->shut.exchange(true);
  // Closing the endpoint first ends every connection, so handler tasks see their reads fail.
  co_await state->endpoint.close();
  if (first) {
    for (auto& [alpn, h] : state->handlers) {
      // Caught per handler, so one that fails does not keep the rest from shutting down.
      try {
        co_await h->shutdown();
      } catch (const std::exception&) {
        log_line(fmt::format("shutting down {}: {}", alpn, Error::from_current_exception().short_form()));
      }
    }
  }
  co_await asio::co_spawn(state->strand, wait_idle(state), asio::use_awaitable);
}

}  // namespace zn::quic
