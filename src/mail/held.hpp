#pragma once
// The `held` op: every held message, oldest first, in the messages' reply form.

#include "daemon/state/state.hpp"
#include "ipc/protocol.hpp"

namespace zn::mail {

ipc::Value held_messages(daemon::Shared& s);

}  // namespace zn::mail
