#include "client/requests.hpp"

#include <mutex>
#include <type_traits>
#include <variant>

#include "crypto/ulid.hpp"
#include "json/reader.hpp"
#include "util/text.hpp"

namespace zn::client {

namespace {

// Requests that may be made twice with the same outcome: reads, settings that end the same however
// often they are set, and a send named by the client (its daemon answers a repeat from what it stored).
bool harmless_to_repeat(const ipc::Request& r) {
  using namespace ipc::req;
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Send>) return x.send_id.has_value();
        else if constexpr (std::is_same_v<T, Inbox>) return x.peek;
        else if constexpr (std::is_same_v<T, Link>) return !x.new_link;  // a new link would end the old one
        else
          return std::is_same_v<T, Hello> || std::is_same_v<T, Who> || std::is_same_v<T, Team> ||
                 std::is_same_v<T, Unread> || std::is_same_v<T, Held> || std::is_same_v<T, Register> ||
                 std::is_same_v<T, SetStatus> || std::is_same_v<T, StopWaiting> || std::is_same_v<T, Delivered>;
      },
      r);
}

// One request on the client's connection. When that connection ends before the answer (its daemon was
// ending, as in a restart), the request goes again to the next daemon: always when it was never
// written, else only when repeating it is harmless. Each try first waits for the ending daemon to let
// go of its lock: until then it may still take a connection in its last moment and drop it. Inside a
// whole step the step itself goes again, never one request alone.
asio::awaitable<ipc::Value> call(ClientPtr c, ipc::Request r) {
  constexpr int kTries = 5;
  for (int tried = 1;; ++tried) {
    DaemonConnection conn;
    bool again = false;
    try {
      conn = co_await connection(c);
      co_return co_await request(*c, conn, r);
    } catch (const Error& e) {
      bool in_step = false;
      {
        util::MutexLock lock(c->step_mu);
        in_step = c->step.has_value();
      }
      again = !in_step && tried < kTries &&
              (e.code() == kUnsentCode || (e.code() == kClosedCode && harmless_to_repeat(r)));
      if (!again) throw;
    }
    co_await wait_for_next_daemon(conn);
  }
}

template <typename T>
asio::awaitable<T> typed(ClientPtr c, ipc::Request r) {
  auto result = co_await call(std::move(c), std::move(r));
  co_return json::read_value<T>(result);
}

}  // namespace

asio::awaitable<ipc::Registered> parse_registered(ClientPtr c, ipc::Request r) { return typed<ipc::Registered>(c, std::move(r)); }
void name_send(ipc::req::Send& s) {
  if (!s.send_id) s.send_id = crypto::new_ulid();
}

asio::awaitable<ipc::SendResult> send(ClientPtr c, ipc::Request r) {
  if (auto* s = std::get_if<ipc::req::Send>(&r)) name_send(*s);
  return typed<ipc::SendResult>(c, std::move(r));
}
asio::awaitable<ipc::Inbox> inbox(ClientPtr c, ipc::Request r) { return typed<ipc::Inbox>(c, std::move(r)); }
asio::awaitable<ipc::HookReply> hook(ClientPtr c, ipc::Request r) { return typed<ipc::HookReply>(c, std::move(r)); }
asio::awaitable<ipc::InviteInfo> parse_invite_info(ClientPtr c, ipc::Request r) {
  return typed<ipc::InviteInfo>(c, std::move(r));
}
asio::awaitable<ipc::LinkInfo> link_info(ClientPtr c, ipc::Request r) { return typed<ipc::LinkInfo>(c, std::move(r)); }
asio::awaitable<ipc::TeamInfo> team_info(ClientPtr c, ipc::Request r) { return typed<ipc::TeamInfo>(c, std::move(r)); }
asio::awaitable<ipc::Directory> who(ClientPtr c, ipc::Request r) { return typed<ipc::Directory>(c, std::move(r)); }
asio::awaitable<std::string> request_string(ClientPtr c, ipc::Request r) { return typed<std::string>(c, std::move(r)); }
asio::awaitable<std::uint64_t> request_count(ClientPtr c, ipc::Request r) { return typed<std::uint64_t>(c, std::move(r)); }

asio::awaitable<ipc::Value> request_json(ClientPtr c, ipc::Request r) { return call(std::move(c), std::move(r)); }

asio::awaitable<void> request_unit(ClientPtr c, ipc::Request r) { co_await request_json(std::move(c), std::move(r)); }

std::string print_send_result(const ipc::SendResult& r) {
  std::string out;
  for (const auto& rec : r.recipients) out += "→ " + rec.address + ": " + util::one_line(rec.note, 300) + "\n";
  if (r.ids.size() == 1) out += "message id " + r.ids[0] + "\n";
  return out;
}

}  // namespace zn::client
