#pragma once
// `doctor`: what is wrong with this installation, in a fixed order of checks. Changes nothing (but
// starts the daemon when it is not running, as every client command does, and opens each wired host's
// MCP server for its handshake and tool list, closing it at once).

#include <asio/awaitable.hpp>
#include <map>
#include <string>

#include "ipc/records.hpp"
#include "rt/error.hpp"

namespace zn::cmd {

// Its only error is that the program's own path cannot be found.
asio::awaitable<void> run_doctor();

// The lines about the team, given the team or the failed request's error.
std::string doctor_team_lines(const ipc::TeamInfo* team, const Error* error);
// The lines about the [folders] table.
std::string doctor_folder_lines(const std::map<std::string, std::string>& folders);

}  // namespace zn::cmd
