/*
 * Runs the MCP server as a separate process and checks what a client sees over its pipes: answers,
 * diagnostics and exit status. Each test starts one or two servers on a fresh temporary root,
 * sends the handshake or per-request metadata its client style needs, and then ends the server by
 * closing one of its pipes. Closing the server's input is the normal end, while closing its output
 * tests the failed write.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mcp_process.hpp"
#include "proc/process.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using zn::testing::request;
constexpr auto& initialize = zn::testing::initialize_request;

// The MCP server in a process of its own, spoken to over its standard streams.
class StdioServer : public zn::testing::McpProcess {
 public:
  // The command builder is static because it runs before the base class, and so this object, has
  // been constructed.
  explicit StdioServer(const fs::path& root, std::vector<std::pair<std::string, std::string>> extra = {})
      : McpProcess(command(root, extra)) {}

  // The very next message is the answer.
  Json call(const Json& msg) {
    // Answers are not matched by id: whatever message arrives first is returned. Call this only
    // when no earlier answer is still unread, or the results shift by one.
    send(msg);
    auto r = next(zn::test::kHangGuard);
    if (!r) throw std::runtime_error("no answer to " + msg.dump());
    return *r;
  }
  // Closes the server's input and waits for its exit status.
  int finish() {
    // Dropping the write end gives the server end of input, which it takes as the client ending
    // the connection.
    child.stdin_pipe().reset();
    return exit_status();
  }
  // The exit status once it has ended (-1 when it has not, past the hang guard).
  int exit_status() {
    // A death by signal is reported as 128 plus the signal number, as shells do. SIGPIPE, number
    // 13 on Linux, would give 141, so it can't be mistaken for a normal exit with 0 or 1.
    int status = -1;
    zn::test::eventually([&] {
      auto e = child.try_wait();
      if (e) status = e->code.value_or(128 + e->signal.value_or(0));
      return e.has_value();
    });
    return status;
  }
  // Resident memory in kB, read from Linux's /proc, or -1 when the line can't be found. The server
  // must still be running, so call this before finish().
  long rss_kb() {
    std::ifstream status("/proc/" + std::to_string(child.pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
  }

 private:
  static zn::proc::Command command(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& extra) {
    zn::proc::Command cmd(MCP_STDIO_HOST);
    // Starts from an empty environment so that the developer's own settings can't change the
    // outcome. An inherited CLAUDE_CODE_MESSAGING_SOCKET, for example, can take check_inbox off
    // the tool list.
    cmd.clear_env = true;
    cmd.env = {{"HOME", (root / "home").string()},
               {"ZEPHANOR_NETWORK_HOME", (root / "state").string()},
               {"CLAUDE_CONFIG_DIR", (root / "claude").string()},
               {"CLAUDE_PROJECT_DIR", root.string()},
               {"ASAN_OPTIONS", "detect_leaks=0"}};
    for (auto& [k, v] : extra) cmd.env.emplace_back(k, v);
    return cmd;
  }
};

class McpStdioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/mcp-stdio-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root / "home");
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

std::vector<std::string> names(const Json& result) {
  std::vector<std::string> out;
  for (const auto& t : result["tools"]) out.push_back(t["name"]);
  return out;
}

TEST_F(McpStdioTest, LegacySessionFromHandshakeToCleanExit) {
  StdioServer s(root);
  Json init = s.call(initialize("2025-06-18", "codex-mcp-client"));
  // Taken straight after the first answer, so it covers process start plus handshake and none of
  // the later calls.
  auto answered = std::chrono::steady_clock::now() - s.started;
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"].dump(), R"({"name":"zephanor-network","version":"0.12.11"})");
  s.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  Json list = s.call(request(1, "tools/list"));
  EXPECT_EQ(names(list["result"]), (std::vector<std::string>{"ask_user", "check_inbox", "list_team", "send_message"}));

  // No daemon, and this host starts none: the agent is told so.
  Json call = s.call(request(2, "tools/call", {{"name", "list_team"}, {"arguments", Json::object()}}));
  EXPECT_EQ(call["result"]["isError"], true);
  EXPECT_EQ(call["result"]["content"][0]["text"], "the network daemon isn't running");

  // An unknown method gets the JSON-RPC code for "method not found", with the method's name as the
  // message, and the session carries on.
  Json unknown = s.call(request(3, "resources/subscribe"));
  EXPECT_EQ(unknown["error"].dump(), R"({"code":-32601,"message":"resources/subscribe"})");

  long rss = s.rss_kb();
  EXPECT_EQ(s.finish(), 0);
  // Read after the exit, so output written during shutdown is included.
  EXPECT_EQ(s.stderr_text(), "");
  std::printf("start to answered initialize: %.1f ms; idle RSS: %ld kB (sanitized debug build)\n",
              std::chrono::duration<double, std::milli>(answered).count(), rss);
}

TEST_F(McpStdioTest, UnknownVersionAndStatelessClient) {
  StdioServer s(root);
  // A version the server doesn't know is not refused: it answers with 2025-11-25 and leaves the
  // client to decide.
  EXPECT_EQ(s.call(initialize("1999-01-01", "mystery"))["result"]["protocolVersion"], "2025-11-25");
  StdioServer modern(root);
  // This client never sends initialize. Each request carries its version, capabilities and client
  // info in `_meta` instead.
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()},
               {"io.modelcontextprotocol/clientInfo", {{"name", "claude-code"}, {"version", "2"}}}};
  Json discover = modern.call(request("d", "server/discover", {{"_meta", meta}}));
  EXPECT_EQ(discover["result"]["supportedVersions"].size(), 5u);
  Json list = modern.call(request("l", "tools/list", {{"_meta", meta}}));
  EXPECT_EQ(list["result"]["resultType"], "complete");
  EXPECT_EQ(modern.finish(), 0);
  EXPECT_EQ(s.finish(), 0);
}

TEST_F(McpStdioTest, ClaudeCodeWithItsSocketIsNotOfferedCheckInbox) {
  StdioServer s(root, {{"CLAUDE_CODE_MESSAGING_SOCKET", (root / "cc.sock").string()}});
  s.call(initialize("2025-06-18", "claude-code"));
  EXPECT_EQ(names(s.call(request(1, "tools/list"))["result"]),
            (std::vector<std::string>{"ask_user", "list_team", "send_message"}));
  StdioServer off(root, {{"ZEPHANOR_NETWORK_HOST_DELIVERY", ""}});
  off.call(initialize("2025-06-18", "cursor"));
  EXPECT_TRUE(off.call(request(1, "tools/list"))["result"]["tools"].empty());
}

TEST_F(McpStdioTest, InputEndingBeforeTheHandshakeFails) {
  StdioServer s(root);
  EXPECT_EQ(s.finish(), 1);
  EXPECT_FALSE(s.next(100ms));  // nothing on standard output
  EXPECT_TRUE(s.stderr_text().starts_with("Error: "));
}

TEST_F(McpStdioTest, AClientThatStopsReadingEndsTheServer) {
  StdioServer s(root);
  // The handshake has to finish first, because a connection that ends before it gives status 1
  // instead of 0.
  s.call(initialize("2025-06-18", "codex"));
  // With the only reader gone, the server's next write fails with a broken pipe. The ping is
  // therefore sent with send(), as call() would wait for an answer on the closed pipe.
  s.child.stdout_pipe().reset();
  // The answer cannot be written: the server ends on the failed write, not through a signal.
  s.send(request(1, "ping"));
  EXPECT_EQ(s.exit_status(), 0);
  // One diagnostic, on standard error, about the output only.
  EXPECT_EQ(s.stderr_text(), "zephanor-network: writing standard output: Broken pipe\n");
}

}  // namespace
