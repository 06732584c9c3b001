#pragma once
// The `folder` command: switches the network off or on for a folder by editing config.toml directly.

#include <string>

#include <asio/awaitable.hpp>

namespace zn::cmd {

// What `folder` prints once the folder's state is recorded under `key`: the off line naming the undo
// command, the still-off line naming the enclosing rule, or the on line.
std::string folder_message(const std::string& key, bool off, const std::string& command);

// Records the choice (`state` "off" switches off, anything else on), restarts a running daemon when the
// setting changed so that it reads the file afresh, and prints the outcome. Throws zn::Error.
asio::awaitable<void> run_folder(std::string path, std::string state);

}  // namespace zn::cmd
