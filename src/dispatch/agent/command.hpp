#pragma once
// The `agent` command: picks the agent folder and runs one subcommand in it.

#include <filesystem>
#include <optional>

#include <asio/awaitable.hpp>

#include "cli/command.hpp"

namespace zn::dispatch::agent {

asio::awaitable<void> run_agent_command(std::optional<std::filesystem::path> home, cli::AgentCommand command);

}  // namespace zn::dispatch::agent
