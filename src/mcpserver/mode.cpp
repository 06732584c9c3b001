#include "mcpserver/mode.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "mcpserver/push.hpp"
#include "mcpserver/session.hpp"
#include "rt/spawn.hpp"

namespace zn::mcpserver {

asio::awaitable<void> serve_stdio(McpServer server, std::function<void(std::shared_ptr<mcp::Connection>)> started) {
  auto handler = std::make_shared<McpHandler>(std::move(server), std::move(started));
  // On the caller's own thread (block_on's): a line read, answered and written there never waits for
  // another thread to be woken.
  mcp::Server mcp(co_await asio::this_coro::executor, handler);
  co_await mcp.run();
}

asio::awaitable<void> serve_mode(client::ClientPtr client, rt::Receiver<ipc::Event> events) {
  McpServer server = new_server(std::move(client));
  // Handed over once, from the handshake callback (which the library calls once).
  auto pending = std::make_shared<std::optional<rt::Receiver<ipc::Event>>>(std::move(events));
  auto ex = co_await asio::this_coro::executor;
  auto started = [server, pending, ex](std::shared_ptr<mcp::Connection> connection) {
    // Beside the server, each on a strand of its own (their daemon requests await a reply or the time
    // limit with `||`, which needs one).
    if (*pending) {
      rt::spawn_detached(rt::new_strand(ex), "deliver_to_claude_code",
                         deliver_to_claude_code(server, std::move(**pending)));
      pending->reset();
    }
    rt::spawn_detached(rt::new_strand(ex), "register_at_start", register_at_start(server, std::move(connection)));
  };
  co_await serve_stdio(std::move(server), std::move(started));
}

asio::awaitable<void> run_mode() {
  // The whole mode runs on this one thread, daemon client included: its tasks only ever wait, and
  // blocking work goes to the blocking pool. No worker thread stands between the start and the answer
  // to `initialize`, and no reply from the daemon crosses threads.
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = rt::channel<ipc::Event>(ex);
  auto client = client::new_client(ex, std::move(tx), true);
  co_await serve_mode(std::move(client), std::move(rx));
}

}  // namespace zn::mcpserver
