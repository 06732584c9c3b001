// In-process figures of the MCP server: building the tool list, and round trips of initialize and
// tools/list through the real server loop over pipes.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>

#include "mcp/server.hpp"
#include "mcpserver/server.hpp"
#include "rt/runtime.hpp"

using namespace zn;

namespace {

// Times the MCP server within the benchmark's own process: one benchmark calls tool_list directly,
// the others push a JSON line through pipes and wait for the answering line. PipeServer holds the
// runtime, the server loop and the four pipe ends it talks over. Each benchmark sets the
// environment first, before it builds a client or server.
void quiet_environment() {
  // Keep the figures about the server: no real home, no Claude Code lookups.
  setenv("HOME", "/tmp", 1);
  setenv("ZEPHANOR_NETWORK_HOME", "/tmp/zn-bench-mcp-state", 1);
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", "/tmp/zn-bench-mcp.sock", 1);
}

// A server on pipes, for round trips.
struct PipeServer {
  PipeServer() {
    int a[2], b[2];
    if (pipe2(a, O_CLOEXEC) != 0 || pipe2(b, O_CLOEXEC) != 0) abort();
    to_server = a[1];
    from_server = b[0];
    server_in = a[0];
    server_out = b[1];
    mcp::ServerOptions options;
    options.in_fd = server_in;
    options.out_fd = server_out;
    auto handler = std::make_shared<mcpserver::McpHandler>(mcpserver::new_server(client::new_client(runtime.executor(), std::nullopt, false)));
    server = std::make_unique<mcp::Server>(runtime.executor(), handler, options);
    // The completion handler writes to this object, so the object has to outlive the loop; the
    // destructor waits for done for that reason.
    asio::co_spawn(runtime.executor(), server->run(), [this](std::exception_ptr) { done = true; });
  }
  // Closing the write end gives the server loop its end of input. The other descriptors are closed
  // only once done is set, since the loop may use them until then.
  ~PipeServer() {
    ::close(to_server);
    while (!done) usleep(1000);
    for (int fd : {from_server, server_in, server_out}) ::close(fd);
  }
  // Sends one line and waits for one line back.
  std::size_t round_trip(const std::string& line) {
    if (::write(to_server, line.data(), line.size()) != static_cast<ssize_t>(line.size())) abort();
    for (;;) {
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        // Returns the line's length without its newline: "abc\n" gives 3. Bytes after the newline
        // stay in buffer for the next call.
        buffer.erase(0, nl + 1);
        return nl;
      }
      char chunk[65536];
      ssize_t n = ::read(from_server, chunk, sizeof chunk);
      if (n <= 0) abort();
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Declared before server so that it is destroyed after it; the server runs on this runtime's
  // executor.
  rt::Runtime runtime{2, 2};
  int to_server, from_server, server_in, server_out;
  std::unique_ptr<mcp::Server> server;
  std::atomic<bool> done{false};
  std::string buffer;
};

void BM_ToolList(benchmark::State& state) {
  quiet_environment();
  rt::Runtime runtime{1, 1};
  auto server = mcpserver::new_server(client::new_client(runtime.executor(), std::nullopt, false));
  mcp::Connection conn;
  conn.note_initialize({{"clientInfo", {{"name", "claude-code"}}}}, "2025-06-18");
  for (auto _ : state) benchmark::DoNotOptimize(mcpserver::tool_list(server, &conn));
}
BENCHMARK(BM_ToolList);

void BM_InitializeRoundTrip(benchmark::State& state) {
  quiet_environment();
  PipeServer s;
  const std::string line =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})"
      "\n";
  for (auto _ : state) benchmark::DoNotOptimize(s.round_trip(line));
}
// The server works on the runtime's threads while this one blocks in read, so this thread's CPU
// time would miss most of the round trip.
BENCHMARK(BM_InitializeRoundTrip)->UseRealTime();

void BM_ToolsListRoundTrip(benchmark::State& state) {
  quiet_environment();
  PipeServer s;
  // Initializes the connection outside the timed loop, so only tools/list is measured.
  s.round_trip(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2"}}})"
               "\n");
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})" "\n";
  for (auto _ : state) benchmark::DoNotOptimize(s.round_trip(line));
}
BENCHMARK(BM_ToolsListRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
