#pragma once
// The network's log line: "[{ms}] net: {text}" on standard error (the daemon's log).

#include <string_view>

namespace zn::net {

void log(std::string_view text);

}  // namespace zn::net
