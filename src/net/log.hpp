#pragma once
// The network's log line: "[{ms}] net: {text}" on standard error.

#include <string_view>

namespace zn::net {

void log(std::string_view text);

}  // namespace zn::net
