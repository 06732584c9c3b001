#pragma once
// The one way a daemon state is built, by the daemon and by tests: with the hooks every state needs in
// place (the team network's host, and the delivery of a registering session's wake mail), so that no
// state runs with one silently missing.

#include <memory>

#include "daemon/state/state.hpp"
#include "store/store.hpp"

namespace zn::daemon {

// A state with its hooks and no store yet (the daemon opens its store while it starts).
SharedPtr new_state();
// A state with its hooks on `store`: person, machine and start time are the store's.
SharedPtr new_state(std::shared_ptr<store::Store> store);

}  // namespace zn::daemon
