#pragma once
// Building reply and request values (shared by the request and record writers).

#include <optional>
#include <string>
#include <vector>

#include "ipc/protocol.hpp"

namespace zn::ipc::build {

template <typename T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value(nullptr);
}

inline Value texts(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace zn::ipc::build
