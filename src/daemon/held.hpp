#pragma once
// The `held` op: every held message, oldest first, in the messages' reply form.

#include "daemon/state.hpp"
#include "ipc/protocol.hpp"

namespace zn::daemon {

ipc::Value held_messages(Shared& s);

}  // namespace zn::daemon
