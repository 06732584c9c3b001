#pragma once
// `setup` without questions: wire (or unwire, or preview) every detected agent host and the login
// service, and the silent wiring after `init` and `join`.

#include <asio/awaitable.hpp>
#include <string>
#include <vector>

#include "setup/service.hpp"

namespace zn::setup {

// Prints its report on standard output. Its only error is that of canonical_exe.
asio::awaitable<void> run_setup_command(bool dry_run, bool remove, bool no_service, StopDaemon stop = {});

// Wires every detected host and installs the login service; prints nothing; returns the display names
// of the rows that answered with a change.
asio::awaitable<std::vector<std::string>> wire_detected_agents(StopDaemon stop = {});

}  // namespace zn::setup
