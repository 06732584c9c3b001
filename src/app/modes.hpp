#pragma once
// The mode switch: one process runs exactly one mode, chosen by its command.

#include <asio/awaitable.hpp>

#include "cli/command.hpp"

namespace zn::app {

// Start-up before the runtime exists, while this is the only thread: re-exec under the new name and
// parse the command line. Help, the version and a refused command line end the process here.
cli::Cli start(int argc, char** argv);

// How many worker threads the runtime needs for the mode `cli` runs. The long-running servers get one
// per processor; a short-lived command awaits one thing at a time; the hook needs none.
unsigned workers_for(const cli::Cli& cli);

// The async main: move an old install, run the mode.
asio::awaitable<void> run(cli::Cli cli);

// The run without a command.
asio::awaitable<void> run_without_command();

// The hook mode's shell around the hook command; always ends the process with status 0.
[[noreturn]] void run_hook_mode(const cli::CliCommand::Hook& hook);

// `endpoint`: make sure the state folder and machine key exist; print the endpoint id.
void run_endpoint();

}  // namespace zn::app
