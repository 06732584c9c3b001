#pragma once
// The dispatcher arms of the session ops: each calls the registry and writes its record.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "daemon/state.hpp"
#include "ipc/protocol.hpp"

namespace zn::daemon::sessions {

asio::awaitable<ipc::Value> op_register(SharedPtr s, std::uint64_t connection, ipc::req::Register r);
ipc::Value op_set_status(Shared& s, const ipc::req::SetStatus& r);
asio::awaitable<ipc::Value> op_who(SharedPtr s, ipc::req::Who r);
ipc::Value op_unread(Shared& s, const ipc::req::Unread& r);
asio::awaitable<ipc::Value> op_hook(SharedPtr s, ipc::req::Hook r);
ipc::Value op_attach(Shared& s, const ipc::req::Attach& r);
ipc::Value op_team(Shared& s);

}  // namespace zn::daemon::sessions
