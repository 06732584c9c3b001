#pragma once
// Temporary endpoints that serve one four-word code: keyed by the code's derived key, they answer only
// the join protocol and end at the code's expiry or after one machine joined through them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "peer/network.hpp"

namespace zn::peer {

// The delay until `expires` (ms since the epoch) from `now`: 0 when past, clamped so that a timer's
// deadline cannot overflow.
std::uint64_t listener_delay_ms(std::int64_t expires, std::int64_t now);

asio::awaitable<void> start_invite_listener(std::shared_ptr<TeamNetwork> network, quic::SecretKey key,
                                            std::optional<std::string> relay, bool mdns, std::int64_t expires);
void stop_invite_listener(TeamNetwork& network, const quic::EndpointId& id);

}  // namespace zn::peer
