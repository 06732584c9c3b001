#pragma once
// The request dispatcher: one arm per op, each handing the request to the operation that owns it.

#include <asio/awaitable.hpp>
#include <cstdint>

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"

namespace zn::daemon {

// The op's result as a JSON value; throws the operation's error unchanged, but that a `no_team` error on
// a machine removed from its team is the removal's (`teamops::removal_text`, code `removed`).
asio::awaitable<ipc::Value> dispatch(SharedPtr shared, std::uint64_t connection, ipc::Request request);

}  // namespace zn::daemon
