#pragma once
// Reading a delivery tier word through the strict reader (the socket protocol's records and requests,
// and the peer protocol's presence).

#include "json/reader.hpp"
#include "tier/tier.hpp"

namespace zn::json {
template <>
struct Read<tier::DeliveryTier> {
  static tier::DeliveryTier read(const Value& v) {
    return static_cast<tier::DeliveryTier>(v.variant({"push", "turn", "pull", "none"}));
  }
};
}  // namespace zn::json
