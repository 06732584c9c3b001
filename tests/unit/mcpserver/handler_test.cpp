/*
 * Drives the tool server with no daemon behind it, so the answers come from environment variables,
 * client information, request arguments and saved configuration. The fixture gives each test its
 * own folder tree and a known environment. Tests then set variables, build a server and compare
 * its answers exactly, calling the mcpserver functions directly; the last one sends requests
 * through pipes to a running server loop. A server remembers the agent and messaging endpoint it
 * has found, so a case needing a clean start builds a new server after setting its variables.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "../mcp/pipe_client.hpp"
#include "config/config.hpp"
#include "mcp/server.hpp"
#include "mcpserver/server.hpp"
#include "mcpserver/session.hpp"
#include "rt/runtime.hpp"
#include "wait.hpp"

using namespace zn;
using namespace zn::mcptest;
namespace fs = std::filesystem;

namespace {

// A throw-away home, state folder, Claude folder and project folder; none of the settings that would
// change what the server does.
class McpHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mcpserver-test-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"home", "state", "claude", "project"}) fs::create_directories(root / d);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("ZEPHANOR_NETWORK_HOME", (root / "state").c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    setenv("CLAUDE_PROJECT_DIR", (root / "project").c_str(), 1);
    // The environment belongs to the whole process: this clears what the shell passed in and what
    // an earlier test in the same run left set.
    for (const char* v : {"ZEPHANOR_NETWORK_HOST_DELIVERY", "VANTOR_HOST_DELIVERY", "CLAUDE_CODE_MESSAGING_SOCKET",
                          "CLAUDE_CODE_MESSAGING_TOKEN", "ZEPHANOR_NETWORK_AGENT", "VANTOR_AGENT", "CLAUDECODE",
                          "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID", "CURSOR_AGENT", "OPENCODE", "CLAUDE_PID"})
      unsetenv(v);
  }
  // Removes only the folders. The variables stay as they are until the next SetUp replaces or
  // unsets them.
  void TearDown() override { fs::remove_all(root); }

  // Keeps the order of the answer, so comparing with an expected list checks the order of the
  // tools as well as their presence.
  static std::vector<std::string> names(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& t : answer["tools"]) out.push_back(t["name"]);
    return out;
  }
  // Blocks the test thread until the tool's coroutine ends, and an exception from it reaches the
  // caller. The connection is new and has seen no initialize, so a client name can come only from
  // `meta`.
  Json call(const mcpserver::McpServer& server, const std::string& tool, Json args, Json meta = nullptr) {
    mcp::RequestContext ctx{1, std::make_shared<mcp::Cancellation>(), std::move(meta),
                               std::make_shared<mcp::Connection>(), ""};
    return runtime.block_on(mcpserver::call_tool(server, tool, std::move(args), std::move(ctx)));
  }

  // A server whose client finds no daemon and starts none.
  mcpserver::McpServer new_server() { return mcpserver::new_server(client::new_client(runtime.executor(), std::nullopt, false)); }

  fs::path root;
  // A fixture member, so it outlives the servers and clients that a test body creates on its
  // executor.
  rt::Runtime runtime{2, 2};
};

const std::vector<std::string> all_four = {"ask_user", "check_inbox", "list_team", "send_message"};
// The list without check_inbox, expected when a Claude client has a messaging socket and the host
// delivery variable is unset.
const std::vector<std::string> pushed = {"ask_user", "list_team", "send_message"};

TEST_F(McpHandlerTest, ToolListFilter) {
  struct Case {
    const char* client;  // clientInfo name given at initialize; null for none
    // nullopt unsets the variable, while "" leaves it set but empty. The two differ: without a
    // socket, cursor gets four tools for nullopt and none for "".
    std::optional<const char*> host_delivery;
    // Decides only whether the variable is set; nothing listens at that path, and the tool list
    // doesn't need it to.
    bool socket;
    std::vector<std::string> tools;
  } cases[] = {
      {"cursor", std::nullopt, false, all_four},
      {"cursor", "", false, {}},
      {"cursor", "1", true, {}},
      {"claude-code", "1", true, all_four},
      {"claude-code", "", true, all_four},
      {"claude-code", std::nullopt, true, pushed},
      {"Claude Code", std::nullopt, true, pushed},
      {"claude-code", std::nullopt, false, all_four},
      {"mystery", std::nullopt, true, all_four},
      {nullptr, std::nullopt, true, all_four},
  };
  for (const auto& c : cases) {
    if (c.host_delivery)
      setenv("ZEPHANOR_NETWORK_HOST_DELIVERY", *c.host_delivery, 1);
    else
      unsetenv("ZEPHANOR_NETWORK_HOST_DELIVERY");
    if (c.socket)
      setenv("CLAUDE_CODE_MESSAGING_SOCKET", (root / "cc.sock").c_str(), 1);
    else
      unsetenv("CLAUDE_CODE_MESSAGING_SOCKET");
    // Built anew for each row, after the variables are set, so that no agent or endpoint found for
    // an earlier row is carried over.
    auto server = new_server();
    mcp::Connection conn;
    if (c.client) conn.note_initialize(Json{{"clientInfo", {{"name", c.client}, {"version", "1"}}}}, "2025-06-18");
    EXPECT_EQ(names(mcpserver::tool_list(server, &conn)), c.tools)
        << (c.client ? c.client : "(none)") << " " << c.host_delivery.value_or("(unset)") << " " << c.socket;
  }
}

// Here the client's name arrives in request metadata through note_meta, with no initialize, and
// must select the same tools as a name given at initialize.
TEST_F(McpHandlerTest, StatelessClientIsKnownByItsMetaInformation) {
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", (root / "cc.sock").c_str(), 1);
  auto server = new_server();
  mcp::Connection conn;
  conn.note_meta(modern_meta(), "2026-07-28");
  EXPECT_EQ(names(mcpserver::tool_list(server, &conn)), all_four);  // "modern-client" is no known agent

  auto claude = new_server();
  mcp::Connection claude_conn;
  Json meta = modern_meta();
  meta["io.modelcontextprotocol/clientInfo"]["name"] = "claude-code";
  claude_conn.note_meta(meta, "2026-07-28");
  EXPECT_EQ(names(mcpserver::tool_list(claude, &claude_conn)), pushed);
}

// The variable supplies the agent until a request names a known client. "mystery" leaves "codex"
// in place, "cursor-agent" turns it into "cursor", and a later "mystery" no longer changes it.
TEST_F(McpHandlerTest, ClientAgentIsCachedOnlyOnceRecognised) {
  setenv("ZEPHANOR_NETWORK_AGENT", "codex", 1);
  auto server = new_server();
  EXPECT_EQ(server.agent, "codex");
  mcp::Connection none;
  Json unknown = {{"io.modelcontextprotocol/clientInfo", {{"name", "mystery"}}}};
  EXPECT_EQ(mcpserver::client_agent(server, &none, &unknown), "codex");  // not cached
  Json cursor = {{"io.modelcontextprotocol/clientInfo", {{"name", "cursor-agent"}}}};
  EXPECT_EQ(mcpserver::client_agent(server, &none, &cursor), "cursor");
  EXPECT_EQ(mcpserver::client_agent(server, &none, &unknown), "cursor");  // cached for good
  unsetenv("ZEPHANOR_NETWORK_AGENT");
  // With no variable, connection or metadata to go by, the name falls back to "agent".
  EXPECT_EQ(mcpserver::client_agent(new_server(), nullptr, nullptr), "agent");
}

TEST_F(McpHandlerTest, MessagingEndpointFromTheEnvironment) {
  setenv("CLAUDE_CODE_MESSAGING_TOKEN", "t0k", 1);
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", "", 1);  // empty counts as unset
  auto server = new_server();
  EXPECT_FALSE(mcpserver::claude_messaging_endpoint(server));
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", "/tmp/x.sock", 1);
  // The same server that found nothing a moment ago: the variables are read at the call, and a
  // failed lookup isn't remembered.
  EXPECT_EQ(mcpserver::claude_messaging_endpoint(server), (agents::MessagingEndpoint{"/tmp/x.sock", "t0k"}));
  // Once found it stays, even when the setting goes.
  unsetenv("CLAUDE_CODE_MESSAGING_SOCKET");
  EXPECT_TRUE(mcpserver::claude_messaging_endpoint(server));
  setenv("CLAUDE_CODE_MESSAGING_TOKEN", "", 1);
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", "/tmp/y.sock", 1);
  // Needs a new server, since the first one keeps /tmp/x.sock. An empty token becomes nullopt but
  // doesn't prevent the endpoint from being found.
  EXPECT_EQ(mcpserver::claude_messaging_endpoint(new_server()), (agents::MessagingEndpoint{"/tmp/y.sock", std::nullopt}));
}

// A value that isn't a string is passed over, so sessionId 5 yields "t1". An empty string ends the
// search instead: sessionId "" yields no id although threadId is there.
TEST_F(McpHandlerTest, SessionIdFromMeta) {
  struct Case {
    Json meta;
    std::optional<std::string> id;
  } cases[] = {
      {nullptr, std::nullopt},
      {Json::object(), std::nullopt},
      {{{"sessionId", "s1"}, {"threadId", "t1"}}, "s1"},
      {{{"sessionId", 5}, {"threadId", "t1"}}, "t1"},
      {{{"sessionId", ""}, {"threadId", "t1"}}, std::nullopt},
      {{{"ai.opencode/sessionID", "o1"}, {"threadId", "t1"}}, "o1"},
      {{{"threadId", nullptr}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpserver::session_id_from_meta(c.meta), c.id) << c.meta.dump();
}

TEST_F(McpHandlerTest, WithoutADaemonEveryToolSaysSoWithoutGuidance) {
  auto server = new_server();
  for (const char* tool : {"list_team", "check_inbox", "ask_user", "send_message"}) {
    // send_message needs its required fields here, because missing ones are reported before the
    // absent daemon is noticed.
    Json args = Json::object();
    if (std::string(tool) == "ask_user") args = Json{{"question", "q"}};
    if (std::string(tool) == "send_message") args = Json{{"to", "bob/web"}, {"message", "m"}};
    Json r = call(server, tool, args);
    // Comparing the whole dump also proves that no second content item follows the error text.
    EXPECT_EQ(r.dump(),
              R"({"content":[{"type":"text","text":"the network daemon isn't running"}],"isError":true})")
        << tool;
  }
}

// Both refusals must appear in place of the "daemon isn't running" text, which shows that the
// session is checked first.
TEST_F(McpHandlerTest, SessionRefusalsComeBeforeTheDaemon) {
  setenv("ZEPHANOR_NETWORK_HOST_DELIVERY", "", 1);
  auto server = new_server();
  Json r = call(server, "send_message", Json{{"to", "a"}, {"message", "m"}},
                Json{{"io.modelcontextprotocol/clientInfo", {{"name", "codex-mcp-client"}}}});
  std::string off_text = r["content"][0]["text"];
  EXPECT_EQ(off_text,
            "zephanor-network is off in this session: the zephanor app runs it, and team messages reach only its Claude "
            "conversations.");
  EXPECT_EQ(off_text.size(), 121u);
  EXPECT_EQ(r["isError"], true);
  // Otherwise the variable would still be set for the second half, which is about the folder
  // setting alone.
  unsetenv("ZEPHANOR_NETWORK_HOST_DELIVERY");

  config::Config cfg;
  // The key is the full path that SetUp put in CLAUDE_PROJECT_DIR; the configuration is saved
  // before the server that must obey it is built.
  cfg.folders[(root / "project").string()] = "off";
  config::save_config(cfg);
  Json off = call(new_server(), "list_team", Json::object());
  EXPECT_EQ(off["content"][0]["text"], "Your user turned zephanor-network off for this folder");
}

// Bad arguments come back as an ordinary result with isError set, while an unknown tool throws
// RpcError. Names are case-sensitive, so "Check_inbox" is unknown too.
TEST_F(McpHandlerTest, BadArgumentsAreToolErrorsAndUnknownToolsProtocolErrors) {
  auto server = new_server();
  Json r = call(server, "send_message", Json::object());
  EXPECT_EQ(r.dump(),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: missing field `to`"}],"isError":true})");
  for (const char* name : {"Check_inbox", "nope", ""}) {
    try {
      call(server, name, Json::object());
      // Reached only if nothing was thrown; it records the failure and lets the loop try the
      // remaining names.
      ADD_FAILURE() << name;
    } catch (const mcp::RpcError& e) {
      EXPECT_EQ(e.code(), -32602);
      EXPECT_EQ(e.message(), "tool not found");
    }
  }
}

// The handler inside the real server loop, over pipes.
TEST_F(McpHandlerTest, ServesOverPipes) {
  PipeClient pipes;
  mcp::ServerOptions options;
  options.in_fd = pipes.server_in;
  options.out_fd = pipes.server_out;
  // Atomic because the start hook runs on the runtime while the test thread reads the count.
  std::atomic<int> started{0};
  auto handler = std::make_shared<mcpserver::McpHandler>(new_server(), [&](auto) { ++started; });
  mcp::Server server(runtime.executor(), handler, options);
  std::promise<std::exception_ptr> ended;
  // The completion handler receives a null exception pointer when run() returns normally, which
  // the last check relies on.
  asio::co_spawn(runtime.executor(), server.run(), [&](std::exception_ptr e) { ended.set_value(e); });

  Json init = pipes.call(request(0, "initialize",
                                 {{"protocolVersion", "2025-06-18"},
                                  {"capabilities", Json::object()},
                                  {"clientInfo", {{"name", "claude-code"}, {"version", "2.0"}}}}));
  const Json& res = init["result"];
  EXPECT_EQ(res["protocolVersion"], "2025-06-18");
  EXPECT_EQ(res["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(res["serverInfo"].dump(), R"({"name":"zephanor-network","version":"0.12.11"})");
  EXPECT_EQ(res["instructions"].get<std::string>().size(), 1107u);
  // The start hook runs once the answer is on its way.
  EXPECT_TRUE(zn::test::eventually([&] { return started != 0; }));
  EXPECT_EQ(started.load(), 1);
  pipes.send(notification("notifications/initialized"));

  Json list = pipes.call(request(1, "tools/list", {{"cursor", "ignored"}}));
  // The client is claude-code, yet check_inbox is listed, because SetUp left the messaging socket
  // unset.
  EXPECT_EQ(names(list["result"]), all_four);
  EXPECT_FALSE(list["result"].contains("nextCursor"));

  Json bad = pipes.call(request(2, "tools/call", {{"name", "check_inbox"}, {"arguments", {{"wait_secs", -1}}}}));
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["content"][0]["text"], "failed to deserialize parameters: invalid value: integer `-1`, expected u64");

  // Over the wire the thrown RpcError becomes the reply's "error" member, whereas the bad argument
  // above came inside "result".
  Json unknown = pipes.call(request(3, "tools/call", {{"name", "CHECK_INBOX"}}));
  EXPECT_EQ(unknown["error"].dump(), R"({"code":-32602,"message":"tool not found"})");

  Json discover = pipes.call(request(4, "server/discover"));
  EXPECT_EQ(discover["result"]["serverInfo"]["name"], "zephanor-network");
  EXPECT_EQ(discover["result"]["supportedVersions"].size(), 5u);

  // The end of input is what lets the server loop finish.
  pipes.close_input();
  auto f = ended.get_future();
  // ASSERT leaves the test here on a timeout; going on to get() would block until the loop ended.
  ASSERT_EQ(f.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(f.get(), nullptr);
}

}  // namespace
