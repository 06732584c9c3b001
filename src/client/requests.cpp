#include "client/requests.hpp"

#include "json/reader.hpp"
#include "util/text.hpp"

namespace zn::client {

namespace {

template <typename T>
asio::awaitable<T> typed(ClientPtr c, ipc::Request r) {
  auto conn = co_await connection(c);
  auto result = co_await request(*c, conn, std::move(r));
  co_return json::read_value<T>(result);
}

}  // namespace

asio::awaitable<ipc::Registered> parse_registered(ClientPtr c, ipc::Request r) { return typed<ipc::Registered>(c, std::move(r)); }
asio::awaitable<ipc::SendResult> send(ClientPtr c, ipc::Request r) { return typed<ipc::SendResult>(c, std::move(r)); }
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

asio::awaitable<ipc::Value> request_json(ClientPtr c, ipc::Request r) {
  auto conn = co_await connection(c);
  co_return co_await request(*c, conn, std::move(r));
}

asio::awaitable<void> request_unit(ClientPtr c, ipc::Request r) { co_await request_json(std::move(c), std::move(r)); }

std::string print_send_result(const ipc::SendResult& r) {
  std::string out;
  for (const auto& rec : r.recipients) out += "→ " + rec.address + ": " + util::one_line(rec.note, 300) + "\n";
  if (r.ids.size() == 1) out += "message id " + r.ids[0] + "\n";
  return out;
}

}  // namespace zn::client
