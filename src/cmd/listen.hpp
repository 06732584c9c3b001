#pragma once
// The `listen` command: a session of the command line that waits for its mail and prints it.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <string>

namespace zn::cmd {

// `name` is the --as value as typed; `wait_secs` the --wait value.
asio::awaitable<void> run_listen(std::string name, std::uint64_t wait_secs);

}  // namespace zn::cmd
