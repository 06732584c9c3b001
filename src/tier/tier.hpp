#pragma once
// How a session receives mail: the one tier type of the program, as the IPC records, the session rows
// and the registry all use it.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zn::tier {

// The order is the comparison order (smaller is more immediate): pushed at once, at the next turn,
// only when the session checks, or not at all.
enum class DeliveryTier : std::uint8_t { Push = 0, Turn = 1, Pull = 2, None = 3 };

// "push", "turn", "pull" or "none".
std::string_view tier_word(DeliveryTier t);
// The tier a word names; none for any other word.
std::optional<DeliveryTier> tier_from_word(std::string_view w);
// The better (more immediate) of two tiers.
inline DeliveryTier better_tier(DeliveryTier a, DeliveryTier b) { return a < b ? a : b; }

}  // namespace zn::tier
