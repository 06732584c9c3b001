#pragma once
// The daemon's half of the move from the old install: rewire agents that still run the old-named copy
// of the program, replace the old login service, and turn the old copy into a link once unused.

#include <asio/awaitable.hpp>
#include <functional>
#include <string_view>

namespace zn::migrate {

using LogFn = std::function<void(std::string_view)>;

asio::awaitable<void> move_old_install(LogFn log);

}  // namespace zn::migrate
