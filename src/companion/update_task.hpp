#pragma once
// The daemon's self-update task: a first wait, then a check every six hours until one installs a newer
// release, on which the daemon exits so that the new program takes over.

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>

#include "daemon/state/state.hpp"

namespace zn::companion {

struct Waits {
  std::chrono::steady_clock::duration first = std::chrono::seconds(90);
  std::chrono::steady_clock::duration between = std::chrono::hours(6);
};

// Whether the daemon runs the task: auto_update on, not a development build, not the installed copy the
// app manages, and no ZEPHANOR_NETWORK_NO_UPDATE.
bool should_run(bool auto_update);

// `target`: the program file to keep current; none: zephanor-network beside the running executable.
asio::awaitable<void> run_update_task(daemon::SharedPtr shared, Waits waits = {},
                                      std::optional<std::filesystem::path> target = std::nullopt);

}  // namespace zn::companion
