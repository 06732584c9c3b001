#pragma once
// Typed requests: each connects (starting the daemon when the client allows it), sends one request and
// turns its result into a record, a text, a count or a plain JSON value.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "client/client.hpp"
#include "ipc/records.hpp"

namespace zn::client {

asio::awaitable<ipc::Registered> parse_registered(ClientPtr c, ipc::Request r);
// Names a send that has no send_id yet, so that a repeat after a daemon died unanswered cannot store the
// message twice; a caller that may send it again in a later step names it once, before the first.
void name_send(ipc::req::Send& s);
// A send, named here when the caller did not.
asio::awaitable<ipc::SendResult> send(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::Inbox> inbox(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::HookReply> hook(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::InviteInfo> parse_invite_info(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::LinkInfo> link_info(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::TeamInfo> team_info(ClientPtr c, ipc::Request r);
asio::awaitable<ipc::Directory> who(ClientPtr c, ipc::Request r);
// The result must be a JSON string.
asio::awaitable<std::string> request_string(ClientPtr c, ipc::Request r);
// The result as it came (null when the reply had none).
asio::awaitable<ipc::Value> request_json(ClientPtr c, ipc::Request r);
// Success or the error; the result, whatever it is, is dropped.
asio::awaitable<void> request_unit(ClientPtr c, ipc::Request r);
// The result must be a non-negative JSON integer.
asio::awaitable<std::uint64_t> request_count(ClientPtr c, ipc::Request r);

// The lines that tell a person or an agent how a send went.
std::string print_send_result(const ipc::SendResult& r);

}  // namespace zn::client
