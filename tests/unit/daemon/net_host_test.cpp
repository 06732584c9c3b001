// The team network's hold on the daemon: a handle to the host keeps the state alive while a call is
// under way, and nothing else does, so a stopped daemon is never kept alive by its network.
#include <gtest/gtest.h>

#include <memory>

#include "daemon/net_host.hpp"
#include "daemon/new_state.hpp"
#include "rt/error.hpp"

using namespace zn;

namespace {

TEST(NetHost, TheNetworksHandleSharesTheStatesLifetimeAndKeepsNoOtherHold) {
  auto state = daemon::new_state();
  std::weak_ptr<daemon::Shared> state_seen = state;
  std::weak_ptr<peer::Host> held_by_network = state->host_handle();
  ASSERT_FALSE(held_by_network.expired());
  {
    std::shared_ptr<peer::Host> call = held_by_network.lock();  // a call under way
    state.reset();
    EXPECT_FALSE(state_seen.expired()) << "the state went while the network was using its host";
    EXPECT_EQ(call.get(), static_cast<peer::Host*>(state_seen.lock()->net_host.get()));
  }
  EXPECT_TRUE(state_seen.expired()) << "the network's hold kept a stopped daemon's state alive";
  EXPECT_TRUE(held_by_network.expired());
}

}  // namespace
