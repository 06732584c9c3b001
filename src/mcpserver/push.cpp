#include "mcpserver/push.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include <cstdio>

#include "agents/claude_socket.hpp"
#include "client/requests.hpp"
#include "rt/runtime.hpp"
#include "rt/spawn.hpp"

namespace zn::mcpserver {

asio::awaitable<void> report_push_failed(client::ClientPtr client, std::string key, std::vector<std::string> ids) {
  try {
    co_await client::request_json(std::move(client), ipc::req::PushFailed{std::move(key), std::move(ids)});
  } catch (...) {
    // The daemon falls back to another route on its own when it hears nothing.
  }
}

asio::awaitable<void> deliver_to_claude_code(McpServer server, rt::Receiver<ipc::Event> events) {
  auto ex = co_await asio::this_coro::executor;
  while (auto event = co_await events.recv()) {
    auto endpoint = co_await rt::spawn_blocking([&server] { return claude_messaging_endpoint(server); });
    if (!endpoint) {
      // Not waited for: the next event need not sit behind the report.
      rt::spawn_detached(ex, "report_push_failed",
                         report_push_failed(server.client, std::move(event->key), std::move(event->ids)));
      continue;
    }
    std::optional<Error> failed;
    try {
      co_await rt::spawn_blocking([endpoint = std::move(*endpoint), text = std::move(event->text)] {
        agents::push_to_claude_code(endpoint, text);
      });
    } catch (...) {
      failed = Error::from_current_exception();
    }
    if (failed) {
      std::string line = "zephanor-network: delivering to Claude Code: " + failed->short_form() + "\n";
      std::fputs(line.c_str(), stderr);
      continue;
    }
    try {
      co_await client::request_json(server.client, ipc::req::Delivered{std::move(event->key), std::move(event->ids)});
    } catch (...) {
      // The daemon keeps the mail unread and offers it again; nothing more to do here.
    }
  }
}

}  // namespace zn::mcpserver
