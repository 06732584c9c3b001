#pragma once
// The `status` command: sets what the calling agent session is doing, and optionally its name.

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

namespace zn::cmd {

// Fails with "run this from inside an agent session's shell" outside an agent session (nothing is
// sent). With no words the doing text is sent as none.
asio::awaitable<void> run_status(std::vector<std::string> doing, std::optional<std::string> name);

}  // namespace zn::cmd
