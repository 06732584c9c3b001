#pragma once
// The two ops outside clients use about agent wiring: the report and the pruning of stale entries.

#include <asio/awaitable.hpp>

#include "ipc/protocol.hpp"

namespace zn::companion {

// The wiring report as its JSON object. Fails for a folder field that is not an absolute local path.
asio::awaitable<ipc::Value> op_wiring(ipc::req::Wiring r);
// {"removed": [commands]}.
asio::awaitable<ipc::Value> op_prune_stale(ipc::req::PruneStale r);

}  // namespace zn::companion
