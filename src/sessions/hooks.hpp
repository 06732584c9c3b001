#pragma once
// Agent hook events in the daemon: each event registers an unseen session, keeps a live one current
// (last hook, tier, process, busy or idle, transcript, doing text), ends it, refuses folders where
// the person turned the network off, and hands back the session's unread mail for the agent.

#include <asio/awaitable.hpp>

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"
#include "ipc/records.hpp"

namespace zn::sessions {

asio::awaitable<ipc::HookReply> handle_hook(daemon::SharedPtr s, ipc::req::Hook hook);

}  // namespace zn::sessions
