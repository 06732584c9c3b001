// Serves the MCP handler on this process's standard input and output and exits like the `mcp` mode:
// status 0 when the client ends the connection, 1 with one line on standard error when the handshake
// never happened.

#include <csignal>
#include <cstdio>

#include "mcpserver/mode.hpp"
#include "rt/runtime.hpp"

int main() {
  // A client that goes away must end the server through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  zn::rt::Runtime runtime(2, 2);
  try {
    runtime.block_on(zn::mcp::serve_stdio(zn::mcp::new_server()));
  } catch (const zn::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.short_form().c_str());
    return 1;
  }
  return 0;
}
