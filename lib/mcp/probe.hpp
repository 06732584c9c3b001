#pragma once
// The client's side of an MCP handshake as the agent hosts open it: what a client requires of the
// server's first answer, and a probe that starts a server program and opens a connection the way a
// host does, to see it complete the handshake and list its tools. A wiring that names a program
// proves nothing until that program has answered so.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"
#include "proc/process.hpp"

namespace zn::mcp {

// The first request a host sends: "server/discover" naming the stateless version in its "_meta" (a
// client of both eras, which falls back to initialize when the server answers with an error), or
// "initialize" asking for an older version.
struct Opening {
  std::string method;
  std::string version;
};

// Why a client of the stateless version would not read `result` as a discovery result; none when it
// would.
std::optional<std::string> discover_result_problem(const Json& result);
// Why a client that asked initialize for a version would not take `result`; none when it would.
std::optional<std::string> initialize_result_problem(const Json& result);

struct ProbeOptions {
  // For the whole exchange, the server's start included.
  std::chrono::milliseconds limit{15000};
  // A longer line from the server ends the probe unread.
  std::size_t max_line = 1u << 20;
};

// Runs `command` (its standard streams are set here; it runs in a process group of its own, killed
// if it outlives the exchange), opens as `opening` says, then lists the tools and closes its input.
// Returns the tools' names, in the server's order. Throws Error saying what the server did not do.
// Blocks: call it on a blocking worker.
std::vector<std::string> probe_server(proc::Command command, const Opening& opening,
                                      const ProbeOptions& options = {});

}  // namespace zn::mcp
