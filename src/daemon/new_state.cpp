/*
 * Makes the shared state, installs its hooks, then optionally fills it from a store.
 */
#include "daemon/new_state.hpp"

#include "daemon/net_host.hpp"
#include "mail/deliver.hpp"

namespace zn::daemon {

SharedPtr new_state() {
  auto s = std::make_shared<Shared>(Shared::Made{});
  mail::install_wake_delivery(*s);
  install_net_host(*s);
  return s;
}

SharedPtr new_state(std::shared_ptr<store::Store> store) {
  auto s = new_state();
  s->person = store->person;
  s->machine = store->machine;
  s->started_at = store->started_at;
  // Moved last, because the lines above still read through `store`.
  s->store = std::move(store);
  return s;
}

}  // namespace zn::daemon
