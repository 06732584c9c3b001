// Serves the MCP mode on this process's standard input and output and exits like the `mcp` mode:
// status 0 when the client ends the connection, 1 with one line on standard error when the handshake
// never happened. Its daemon client never starts a daemon: this program is not one.

#include <csignal>
#include <cstdio>

#include "mcpserver/mode.hpp"
#include "rt/runtime.hpp"

int main() {
  // A client that goes away must end the server through a failed write, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  zn::rt::Runtime runtime(2, 2);
  try {
    auto [tx, rx] = zn::rt::channel<zn::ipc::Event>(runtime.executor());
    auto client = zn::client::new_client(runtime.executor(), std::move(tx), false);
    runtime.block_on(zn::mcpserver::serve_mode(std::move(client), std::move(rx)));
  } catch (const zn::Error& e) {
    std::fprintf(stderr, "Error: %s\n", e.short_form().c_str());
    return 1;
  }
  return 0;
}
