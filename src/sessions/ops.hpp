#pragma once
// The dispatcher arms of the session ops: each calls the registry and writes its record.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"

namespace zn::sessions {

asio::awaitable<ipc::Value> op_register(daemon::SharedPtr s, std::uint64_t connection, ipc::req::Register r);
ipc::Value op_set_status(daemon::Shared& s, const ipc::req::SetStatus& r);
asio::awaitable<ipc::Value> op_who(daemon::SharedPtr s, ipc::req::Who r);
ipc::Value op_unread(daemon::Shared& s, const ipc::req::Unread& r);
asio::awaitable<ipc::Value> op_hook(daemon::SharedPtr s, ipc::req::Hook r);
ipc::Value op_attach(daemon::Shared& s, const ipc::req::Attach& r);
asio::awaitable<ipc::Value> op_team(daemon::SharedPtr s);

}  // namespace zn::sessions
