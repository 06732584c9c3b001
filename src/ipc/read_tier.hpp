#pragma once
// Reading a delivery tier word through the strict reader (shared by the request and record readers).

#include "ipc/protocol.hpp"
#include "json/reader.hpp"

namespace zn::json {
template <>
struct Read<ipc::DeliveryTier> {
  static ipc::DeliveryTier read(const Value& v) {
    return static_cast<ipc::DeliveryTier>(v.variant({"push", "turn", "pull", "none"}));
  }
};
}  // namespace zn::json
