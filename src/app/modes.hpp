#pragma once
// The mode switch: one process runs exactly one mode, chosen by its command.

#include <asio/awaitable.hpp>

#include "cli/command.hpp"

namespace zn::main {

// The async main: re-exec under the new name, parse, move an old install, run the mode.
asio::awaitable<void> run(int argc, char** argv);

// The run without a command.
asio::awaitable<void> run_without_command();

// The hook mode's shell around the hook command; always ends the process with status 0.
[[noreturn]] void run_hook_mode(const CliCommand::Hook& hook);

// `endpoint`: make sure the state folder and machine key exist; print the endpoint id.
void run_endpoint();

}  // namespace zn::main
