/*
 * Converts delivery tiers to words and back through one table, where a tier's enum value is its
 * index.
 */
#include "tier/tier.hpp"

#include <array>
#include <cstddef>

namespace zn::tier {

namespace {
// Keep this in DeliveryTier's value order: "pull" sits at index 2 because Pull is 2.
constexpr std::array<std::string_view, 4> kTierWords = {"push", "turn", "pull", "none"};
}  // namespace

std::string_view tier_word(DeliveryTier t) { return kTierWords[static_cast<std::size_t>(t)]; }

std::optional<DeliveryTier> tier_from_word(std::string_view w) {
  for (std::size_t i = 0; i < kTierWords.size(); ++i)
    if (kTierWords[i] == w) return static_cast<DeliveryTier>(i);
  return std::nullopt;
}

}  // namespace zn::tier
