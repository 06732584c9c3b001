/*
 * Lists the messages the daemon holds back and settles them, by delivering or dropping. Both
 * commands make one request through a client that may start the daemon, then print the outcome;
 * errors pass to the caller.
 */
#include "cmd/held.hpp"

#include <asio/this_coro.hpp>
#include <cstdio>

#include "client/requests.hpp"
#include "cmd/print.hpp"
#include "envelope/envelope.hpp"
#include "render/program.hpp"
#include "render/text.hpp"
#include "rt/error.hpp"
#include "store/message.hpp"

namespace zn::cmd {

asio::awaitable<void> run_held() {
  auto client = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
  const ipc::Value result = co_await client::request_json(client, ipc::req::Held{});
  const auto messages = store::messages_from_value(result);
  if (messages.empty()) {
    print_text("Nothing held.\n");
    co_return;
  }
  const std::string p = render::program_command().text();
  print_text(render::stderr_text(envelope::print_messages(messages)));
  print_text("`" + p + " approve <id>` delivers, `" + p + " reject <id>` drops (or --all).\n");
}

asio::awaitable<void> run_settle(std::vector<std::string> ids, bool all, bool release) {
  if (ids.empty() && !all) throw Error("give message ids, or --all");
  auto client = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
  ipc::req::Settle req;
  // `all` itself is not sent: an empty list stands for it, which is why the check above refuses an
  // empty list without --all.
  req.ids = std::move(ids);
  req.release = release;
  // The daemon's count is what gets printed, since with --all there are no ids here to count.
  const std::uint64_t n = co_await client::request_count(client, req);
  print_text((release ? "Delivered " : "Dropped ") + std::to_string(n) + ".\n");
}

}  // namespace zn::cmd
