/*
 * Runs an MCP server inside the test process and checks what a client on the other end of two
 * pipes gets back for each line it writes. The fixture spawns the server's run on a runtime, the
 * test thread talks to it through the pipes, and a scripted handler supplies the tools and counts
 * what reaches it. How the run ended comes back through a promise as an exception pointer, null
 * for a clean end. Handler state is shared between the runtime's threads and the test thread, so
 * it is atomic or kept under a mutex. Covered are the handshakes, the checks on requests,
 * cancellation, malformed input and the ways a run ends.
 */
#include "mcp/server.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <future>
#include <mutex>

#include "mcp/probe.hpp"
#include "mcp/protocol.hpp"
#include "pipe_client.hpp"
#include "rt/error.hpp"
#include "rt/notify.hpp"
#include "rt/runtime.hpp"
#include "unread.hpp"
#include "wait.hpp"

using namespace zn;
using namespace zn::mcptest;
using mcp::RequestContext;

namespace {

// Tools: "echo" answers its arguments at once; "wait" waits until the test releases it or the call is
// cancelled; anything else is unknown.
class FakeHandler : public mcp::Handler {
 public:
  // The tests compare these values with the answers to initialize and server/discover, so a change
  // here must be made there too. The version named is the stateless one, which initialize does not
  // settle on even when a client asks for it.
  mcp::ServerInfo server_info() override {
    mcp::ServerInfo info;
    info.server_info = {{"name", "fake"}, {"version", "1.2.3"}};
    info.protocol_version = "2026-07-28";
    info.capabilities = {{"tools", Json::object()}};
    info.instructions = "be brief";
    return info;
  }

  asio::awaitable<Json> list_tools(RequestContext ctx) override {
    remember(ctx);
    co_return Json{{"tools", Json::array({{{"name", "echo"}}, {{"name", "wait"}}})}};
  }

  // Tests drive "wait" from outside: they poll waits_started until the call is inside its wait,
  // then notify `release` or have the server fire the request's cancel.
  asio::awaitable<Json> call_tool(std::string name, Json arguments, RequestContext ctx) override {
    using namespace asio::experimental::awaitable_operators;
    remember(ctx);
    if (name == "echo") co_return text_result(arguments.dump(), false);
    if (name == "wait") {
      // The listener exists before the call is counted as started. A test that sees the count may
      // notify at once, and that notification has to find this listener.
      auto listener = release.listen(co_await asio::this_coro::executor);
      waiting.notify_all();
      ++waits_started;
      // The first of the two to finish ends the wait and the other is dropped. The index follows
      // the operand order, so 0 is the cancellation and 1 the release; swapping the operands would
      // swap the answers.
      auto which = co_await (ctx.cancel->wait() || listener.wait());
      ++waits_ended;
      if (which.index() == 0) co_return text_result("cancelled", true);
      co_return text_result("released", false);
    }
    // A thrown RpcError reaches the client as a JSON-RPC error object, unlike the "cancelled" text
    // above, which is a normal result with isError set.
    throw mcp::RpcError(mcp::code::invalid_params, "tool not found");
  }

  void on_initialized(std::shared_ptr<mcp::Connection>) override { ++initialized; }
  void diagnostic(std::string_view text) override {
    // The text is copied under the lock because the view need not outlive the call, and a test may
    // read the list from its own thread.
    std::lock_guard lock(mu);
    diagnostics.emplace_back(text);
  }

  static Json text_result(const std::string& text, bool error) {
    return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", error}};
  }
  // Both vectors grow together under one lock, so the last entry of each belongs to the same
  // request.
  void remember(const RequestContext& ctx) {
    std::lock_guard lock(mu);
    versions.push_back(ctx.protocol_version);
    metas.push_back(ctx.meta);
  }

  std::mutex mu;
  std::vector<std::string> versions;
  std::vector<Json> metas;
  std::vector<std::string> diagnostics;
  // Atomic because the test thread polls these counters without taking `mu`.
  std::atomic<int> initialized{0};
  std::atomic<int> waits_started{0};
  std::atomic<int> waits_ended{0};
  // One notify_all ends every "wait" call that is listening at that moment.
  rt::Notify release;
  rt::Notify waiting;
};

class McpServerTest : public ::testing::Test {
 protected:
  // Options passed in keep their other settings, such as max_line, but the descriptors and the
  // grace period are overwritten here.
  void start(mcp::ServerOptions options = {}) {
    options.in_fd = pipes.server_in;
    options.out_fd = pipes.server_out;
    options.shutdown_grace = std::chrono::milliseconds(500);
    server = std::make_unique<mcp::Server>(runtime.executor(), handler, options);
    // The completion handler runs on the runtime and touches `ended`, so the fixture has to
    // outlive the run; TearDown sees to that.
    asio::co_spawn(runtime.executor(), server->run(), [this](std::exception_ptr e) { ended.set_value(e); });
  }
  // Closes the server's input and returns what run() ended with (throws when it does not end).
  std::exception_ptr finish(std::chrono::milliseconds limit = zn::test::kHangGuard) {
    // A test may have closed the input itself, which leaves to_server at -1; closing it again is
    // skipped.
    if (pipes.to_server >= 0) pipes.close_input();
    // A promise hands out its future once, so a second call here would throw. `finished` keeps
    // TearDown from making that call after a test that has already finished the run.
    auto f = ended.get_future();
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("server did not end");
    finished = true;
    return f.get();
  }
  // Ends a run the test left going before the members it uses are destroyed. The error it may
  // return is dropped, so a test without a handshake has to call finish() itself to check for one.
  // `server` is null in a test that never called start().
  void TearDown() override {
    if (server && !finished) finish();
  }
  // Sends only the request and returns its answer. No notifications/initialized follows, so the
  // tests that use this rely on the answer alone to complete the handshake.
  Json initialize(const std::string& version = "2025-06-18") {
    return pipes.call(request(0, "initialize",
                              {{"protocolVersion", version},
                               {"capabilities", Json::object()},
                               {"clientInfo", {{"name", "legacy-client"}, {"version", "1"}}}}));
  }
  // The handshake's hook runs right after the answer that completes it is queued, before the next line
  // is read: once a later ping is answered, every run that was coming has been counted.
  int initialized_once() {
    EXPECT_EQ(pipes.call(request("after", "ping"))["id"], "after");
    return handler->initialized.load();
  }
  // Waits for at least n calls and then requires exactly n, so a stray extra call fails too. The
  // count covers the whole test, not only the calls waiting now. A failed ASSERT leaves just this
  // helper, and the test body goes on.
  void wait_until_waiting(int n) {
    zn::test::eventually([&] { return handler->waits_started >= n; });
    ASSERT_EQ(handler->waits_started.load(), n);
  }

  // Declared first and so destroyed last, after the server, handler and pipes that work on its
  // executor.
  rt::Runtime runtime{2, 2};
  PipeClient pipes;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  std::unique_ptr<mcp::Server> server;
  std::promise<std::exception_ptr> ended;
  bool finished = false;
};

TEST_F(McpServerTest, InitializeAnswersTheAskedVersionAndKeepsTheClientInfo) {
  start();
  Json r = initialize("2025-06-18");
  // Compared as text, so the order of the members counts as well as their values.
  EXPECT_EQ(r.dump(),
            R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"fake","version":"1.2.3"},"instructions":"be brief"}})");
  EXPECT_EQ(initialized_once(), 1);
  auto info = server->connection()->client_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "legacy-client");
  EXPECT_EQ(server->connection()->protocol_version(), "2025-06-18");
  EXPECT_EQ(finish(), nullptr);
}

TEST_F(McpServerTest, InitializeSettlesOnlyTheFourHandshakeVersions) {
  start();
  struct Case {
    // Held as Json, not as a string, so that a case can ask for something that is not a version at
    // all, here the number 42.
    Json asked;
    std::string settled;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"}, {"2025-06-18", "2025-06-18"},
               {"2025-11-25", "2025-11-25"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"},
               {42, "2025-11-25"}};
  int id = 1;
  // The four handshake versions come back as asked. The stateless 2026-07-28, the unknown
  // 1999-01-01 and the number 42 all settle on 2025-11-25, the newest of the four. Each request
  // goes to the same connection, so a repeated initialize is answered afresh and not refused.
  for (const auto& c : cases) {
    Json r = pipes.call(request(id++, "initialize", {{"protocolVersion", c.asked}, {"capabilities", Json::object()}}));
    EXPECT_EQ(r["result"]["protocolVersion"], c.settled) << c.asked.dump();
  }
  // The hook runs once, however often a client initializes.
  EXPECT_EQ(initialized_once(), 1);
}

TEST_F(McpServerTest, DiscoverListsTheVersionsAndCompletesTheHandshake) {
  start();
  Json r = pipes.call(request("d", "server/discover", {{"_meta", modern_meta()}}));
  const Json& res = r["result"];
  EXPECT_EQ(res["resultType"], "complete");
  EXPECT_EQ(res["supportedVersions"],
            Json::array({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(res["capabilities"], Json({{"tools", Json::object()}}));
  EXPECT_EQ(res["serverInfo"], Json({{"name", "fake"}, {"version", "1.2.3"}}));
  // The server info is given twice, as a member of the result and again under _meta, and the two
  // must agree.
  EXPECT_EQ(res["_meta"]["io.modelcontextprotocol/serverInfo"], res["serverInfo"]);
  EXPECT_EQ(res["instructions"], "be brief");
  // The discovery alone has completed the handshake: no initialize was sent, and the hook has run.
  EXPECT_EQ(initialized_once(), 1);
  // A bare probe, without _meta, is answered the same way.
  Json bare = pipes.call(request("e", "server/discover"));
  EXPECT_EQ(bare["result"]["supportedVersions"].size(), 5u);
  EXPECT_EQ(finish(), nullptr);
}

// Whatever version a discovery names, or none, its answer is one a client of the stateless version
// reads as a discovery result: without the cache hints such a client gives up on the server.
TEST_F(McpServerTest, DiscoverAnswersWhatItsClientsRequireUnderEveryVersion) {
  start();
  // The first case sends empty params, so the request names no version at all.
  std::vector<std::pair<std::string, Json>> cases = {{"none", Json::object()}};
  // Adds one case per supported version, the legacy ones included, each named in _meta as a
  // stateless client would.
  for (auto v : mcp::supported_versions) cases.emplace_back(std::string(v), Json{{"_meta", modern_meta(std::string(v))}});
  int id = 0;
  for (const auto& [version, params] : cases) {
    SCOPED_TRACE(version);
    Json r = pipes.call(request(++id, "server/discover", params));
    const Json& res = r["result"];
    // nullopt means that nothing a client requires is missing; otherwise the text names the
    // problem.
    EXPECT_EQ(mcp::discover_result_problem(res), std::nullopt) << r.dump();
    // value() turns a missing member into null, which fails the comparison. Plain [] on a const
    // Json must not be used for a key that is absent.
    EXPECT_EQ(res.value("ttlMs", Json()), 0);
    EXPECT_EQ(res.value("cacheScope", Json()), "private");
  }
  // After a legacy handshake too.
  initialize("2025-06-18");
  Json r = pipes.call(request("late", "server/discover"));
  EXPECT_EQ(mcp::discover_result_problem(r["result"]), std::nullopt) << r.dump();
  EXPECT_EQ(finish(), nullptr);
}

TEST_F(McpServerTest, StatelessClientNeedsNoInitialize) {
  start();
  Json r = pipes.call(request(1, "tools/list", {{"_meta", modern_meta()}}));
  // The handler's list holds only "tools"; the server adds resultType for a request under the
  // stateless version.
  EXPECT_EQ(r["result"]["resultType"], "complete");
  EXPECT_EQ(r["result"]["tools"].size(), 2u);
  EXPECT_EQ(handler->initialized.load(), 1);
  // With no initialize sent, the client info can only come from the _meta of the request itself.
  auto info = server->connection()->client_info();
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["name"], "modern-client");
  {
    std::lock_guard lock(handler->mu);
    // The last entry is the tools/list call just answered, the only request so far that reached
    // the handler's record.
    EXPECT_EQ(handler->versions.back(), "2026-07-28");
    EXPECT_EQ(handler->metas.back()["io.modelcontextprotocol/clientInfo"]["name"], "modern-client");
  }
  Json call = pipes.call(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"a", 1}}}, {"_meta", modern_meta()}}));
  // Echo writes out the arguments it was given, so this also shows that _meta is not mixed into
  // them.
  EXPECT_EQ(call["result"]["content"][0]["text"], R"({"a":1})");
  EXPECT_EQ(call["result"]["resultType"], "complete");
  // Closing the input after that is a clean end, not a failed handshake.
  EXPECT_EQ(finish(), nullptr);
}

TEST_F(McpServerTest, InputEndingBeforeAnyHandshakeFailsTheRun) {
  start();
  // A request without a protocol version does not complete the handshake.
  Json r = pipes.call(request(1, "tools/list"));
  // The request is still served; a missing handshake shows only in how the run ends.
  EXPECT_TRUE(r.contains("result"));
  auto e = finish();
  // An ASSERT, because rethrowing a null exception pointer on the next line would be undefined.
  ASSERT_NE(e, nullptr);
  EXPECT_THROW(std::rethrow_exception(e), Error);
  EXPECT_EQ(handler->initialized.load(), 0);
}

TEST_F(McpServerTest, StatelessMetaIsChecked) {
  start();
  Json no_caps = modern_meta();
  no_caps.erase("io.modelcontextprotocol/clientCapabilities");
  Json bad_caps = modern_meta();
  bad_caps["io.modelcontextprotocol/clientCapabilities"] = "all";
  // Two faults at once, a version that is not a string and no capabilities, to show that one
  // message names both fields.
  Json bad_version = modern_meta();
  bad_version["io.modelcontextprotocol/protocolVersion"] = 7;
  bad_version.erase("io.modelcontextprotocol/clientCapabilities");
  Json no_info = modern_meta();
  no_info.erase("io.modelcontextprotocol/clientInfo");
  const std::string prefix = "request _meta is missing or has malformed required fields: ";
  struct Case {
    Json meta;
    // Empty where the request must be served: leaving out clientInfo is allowed, while the version
    // and the capabilities are required.
    std::optional<std::string> error;
  } cases[] = {
      {no_caps, prefix + "io.modelcontextprotocol/clientCapabilities"},
      {bad_caps, prefix + "io.modelcontextprotocol/clientCapabilities"},
      {bad_version, prefix + "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},
      {no_info, std::nullopt},
  };
  int id = 1;
  for (const auto& c : cases) {
    Json r = pipes.call(request(id++, "tools/list", {{"_meta", c.meta}}));
    if (c.error) {
      EXPECT_EQ(r["error"]["code"], -32602) << c.meta.dump();
      EXPECT_EQ(r["error"]["message"], *c.error);
    } else {
      EXPECT_TRUE(r.contains("result")) << r.dump();
    }
  }
  // A version that is not served: -32022 with what is supported and what was asked.
  Json r = pipes.call(request(9, "tools/list", {{"_meta", modern_meta("2027-01-01")}}));
  EXPECT_EQ(r["error"]["code"], -32022);
  EXPECT_EQ(r["error"]["data"]["requested"], "2027-01-01");
  // The error lists all five versions, the four legacy ones and the stateless one.
  EXPECT_EQ(r["error"]["data"]["supported"].size(), 5u);
}

TEST_F(McpServerTest, LibraryAnswersForMethodsTheHandlerLeaves) {
  start();
  initialize();
  struct Case {
    std::string method;
    // Written without "jsonrpc" and "id", which the loop puts in front.
    std::string answer;  // the result, or the error object
  } cases[] = {
      {"ping", R"({"result":{}})"},
      {"prompts/list", R"({"result":{"prompts":[]}})"},
      {"resources/list", R"({"result":{"resources":[]}})"},
      {"resources/templates/list", R"({"result":{"resourceTemplates":[]}})"},
      {"completion/complete", R"({"result":{"completion":{"values":[]}}})"},
      {"resources/subscribe", R"({"error":{"code":-32601,"message":"resources/subscribe"}})"},
      {"prompts/get", R"({"error":{"code":-32601,"message":"prompts/get"}})"},
      {"logging/setLevel", R"({"error":{"code":-32601,"message":"logging/setLevel"}})"},
      {"tasks/get", R"({"error":{"code":-32601,"message":"tasks/get"}})"},
      {"no/such/method", R"({"error":{"code":-32601,"message":"no/such/method"}})"},
  };
  int id = 10;
  for (const auto& c : cases) {
    Json r = pipes.call(request(id, c.method));
    // Dropping the answer's opening brace splices it into the envelope: for ping and id 10,
    // {"jsonrpc":"2.0","id":10, is followed by "result":{}}. The id moves on here, after the
    // request above has used it.
    std::string want = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + "," + c.answer.substr(1);
    EXPECT_EQ(r.dump(), want) << c.method;
  }
  // Under the stateless version ping is gone, and results carry their type.
  Json ping = pipes.call(request(50, "ping", {{"_meta", modern_meta()}}));
  EXPECT_EQ(ping["error"], Json({{"code", -32601}, {"message", "ping"}}));
  Json prompts = pipes.call(request(51, "prompts/list", {{"_meta", modern_meta()}}));
  // The same empty list as before, now with resultType after it, because the request named the
  // stateless version.
  EXPECT_EQ(prompts["result"], Json({{"prompts", Json::array()}, {"resultType", "complete"}}));
}

TEST_F(McpServerTest, AWaitingCallDoesNotHoldUpAnother) {
  start();
  initialize();
  pipes.send(request(1, "tools/call", {{"name", "wait"}}));
  // Without this the echo could be answered before the first call had begun to wait, which would
  // prove nothing.
  wait_until_waiting(1);
  // call() takes whichever message comes next, so the id checked below shows that the echo
  // overtook the waiting call. If it were held up, no answer would come before the hang guard.
  Json quick = pipes.call(request(2, "tools/call", {{"name", "echo"}, {"arguments", {{"x", true}}}}));
  EXPECT_EQ(quick["id"], 2);
  EXPECT_EQ(quick["result"]["content"][0]["text"], R"({"x":true})");
  handler->release.notify_all();
  auto slow = pipes.message();
  ASSERT_TRUE(slow);
  EXPECT_EQ((*slow)["id"], 1);
  EXPECT_EQ((*slow)["result"]["content"][0]["text"], "released");
}

TEST_F(McpServerTest, CancelledNotificationFiresTheNamedRequestOnly) {
  start();
  initialize();
  // One id is a string and the other a number, since ids are matched by type as well as by value.
  pipes.send(request("a", "tools/call", {{"name", "wait"}}));
  pipes.send(request(7, "tools/call", {{"name", "wait"}}));
  wait_until_waiting(2);
  // An id of the other type, and an unknown id, cancel nothing.
  pipes.send(notification("notifications/cancelled", {{"requestId", "7"}}));
  pipes.send(notification("notifications/cancelled", {{"requestId", 99}}));
  pipes.send(notification("notifications/cancelled", {{"requestId", 7}, {"reason", "user"}}));
  // Nothing has been released yet, so an answer here can only come from a cancellation.
  auto r = pipes.message();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["id"], 7);
  EXPECT_EQ((*r)["result"]["content"][0]["text"], "cancelled");
  EXPECT_EQ((*r)["result"]["isError"], true);
  // An answer that must not come can only be given time to appear, so this spends the full 200 ms
  // when all is well.
  EXPECT_FALSE(pipes.line(std::chrono::milliseconds(200)));  // "a" still waits
  handler->release.notify_all();
  auto a = pipes.message();
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], "a");
}

TEST_F(McpServerTest, ClosedInputEndsWaitingCallsAndTheRun) {
  start();
  initialize();
  pipes.send(request(1, "tools/call", {{"name", "wait"}}));
  wait_until_waiting(1);
  // `release` is not notified in this test, so finish() returns in time only if the end of input
  // cancels the call.
  EXPECT_EQ(finish(), nullptr);  // the call waits for nothing but its release or its cancellation
  EXPECT_EQ(handler->waits_ended.load(), 1);
}

// A server on pipes, run on `runtime` and initialised: the tests of how a run ends.
struct RunningServer {
  // Returns once initialize has been answered, so the server is already serving. The owner must
  // wait for `ended` before this object goes, as the run uses its pipes, handler and promise.
  explicit RunningServer(rt::Runtime& runtime) : server(runtime.executor(), handler, options_for(pipes)) {
    asio::co_spawn(runtime.executor(), server.run(), [this](std::exception_ptr e) { ended.set_value(e); });
    pipes.call(request(0, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()}}));
  }
  // Static because it runs while the members are still being initialised. Unlike the fixture it
  // leaves shutdown_grace at its default.
  static mcp::ServerOptions options_for(const PipeClient& pipes) {
    mcp::ServerOptions options;
    options.in_fd = pipes.server_in;
    options.out_fd = pipes.server_out;
    return options;
  }
  PipeClient pipes;
  std::shared_ptr<FakeHandler> handler = std::make_shared<FakeHandler>();
  // Has to stay below pipes and handler: members are initialised in the order of declaration, and
  // the server is built from both.
  mcp::Server server;
  std::promise<std::exception_ptr> ended;
};

// The answer of a call that ends because the input ended still goes out before the output closes.
TEST(McpServerEnd, AWaitCutShortByTheEndOfInputIsAnswered) {
  rt::Runtime runtime{2, 2};
  // Whether the answer gets out before the output closes is a matter of timing, so one round would
  // say little.
  for (int round = 0; round < 100; ++round) {
    RunningServer run(runtime);
    auto& pipes = run.pipes;
    auto& handler = run.handler;
    auto& ended = run.ended;
    pipes.send(request(1, "tools/call", {{"name", "wait"}}));
    // The call must be inside its wait before the input closes, so that it is the end of input
    // that cuts it short.
    ASSERT_TRUE(zn::test::eventually([&] { return handler->waits_started >= 1; }));
    pipes.close_input();
    auto answer = pipes.message();
    ASSERT_TRUE(answer) << "round " << round;
    EXPECT_EQ((*answer)["result"]["content"][0]["text"], "cancelled");
    // The run has to be over before `run` leaves scope at the end of the round and takes the pipes
    // and the promise with it.
    ASSERT_EQ(ended.get_future().wait_for(zn::test::kHangGuard), std::future_status::ready);
  }
}

// A client that stops reading holds the writer in a write: the run ends that write before it ends, so
// the owner can close the output descriptor with nothing of the server still on it.
TEST(McpServerEnd, AWriteToAClientThatReadsNothingEndsBeforeTheRun) {
  rt::Runtime runtime{2, 2};
  RunningServer run(runtime);
  auto& pipes = run.pipes;
  auto& handler = run.handler;
  auto& ended = run.ended;
  // Far more answers than the pipe holds, none of them read.
  std::string pings;
  // An answer takes about 40 bytes with its line feed, so 5000 of them come to roughly 199,000
  // bytes, while a Linux pipe holds 65,536 by default.
  for (int i = 1; i <= 5000; ++i) pings += request(i, "ping").dump() + "\n";
  // The requests, some 219,000 bytes, overfill the input pipe too. This write therefore returns
  // only if the server goes on reading while its writer is stuck.
  pipes.send_raw(pings);
  pipes.close_input();
  auto run_ended = ended.get_future();
  ASSERT_EQ(run_ended.wait_for(zn::test::kHangGuard), std::future_status::ready);
  std::lock_guard lock(handler->mu);
  bool write_ended = false;
  // The diagnostic about standard output is the sign that the stuck write was ended and reported
  // before the run finished.
  for (const auto& d : handler->diagnostics) write_ended = write_ended || d.find("writing standard output") != std::string::npos;
  EXPECT_TRUE(write_ended) << "the run ended with its writer still in a write";
}

TEST_F(McpServerTest, MalformedLinesAreAnsweredAndServingGoesOn) {
  start();
  // A line that cannot be parsed gives -32700, JSON that is not a valid request -32600, and
  // unusable params -32602. The answer repeats the id where it could be read and is a string or a
  // whole number; 1.5 and null are answered with null. One byte of invalid UTF-8 makes the whole
  // line unreadable, so the last case gets null although it carries 12.
  struct Case {
    std::string line;
    Json id;
    int code;
  } cases[] = {
      {"this is not json", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", nullptr, -32700},
      {"[1,2]", nullptr, -32600},
      {"42", nullptr, -32600},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
      {R"({"id":4,"method":"ping"})", 4, -32600},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", 5, -32600},
      {R"({"jsonrpc":"2.0","id":6})", 6, -32600},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", 8, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{}})", 9, -32602},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":3}})", 10, -32602},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"echo","arguments":[1]}})", 11, -32602},
      {"{\"jsonrpc\":\"2.0\",\"id\":12,\"method\":\"p\xffing\"}", nullptr, -32700},
  };
  // No handshake comes first: bad lines are answered without one, and none of them ends the run.
  for (const auto& c : cases) {
    pipes.send_raw(c.line + "\n");
    auto r = pipes.message();
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ((*r)["id"], c.id) << c.line;
    EXPECT_EQ((*r)["error"]["code"], c.code) << c.line;
  }
  // Silently passed over: blank lines, unknown notifications, responses to nothing.
  pipes.send_raw("\n  \r\n");
  pipes.send(notification("notifications/whatever"));
  pipes.send_raw(R"({"jsonrpc":"2.0","id":99,"result":{}})" "\n");
  // An answer to any of the lines passed over would arrive first and be taken for this ping's, so
  // the id check also proves the silence.
  Json r = pipes.call(request(20, "ping"));
  EXPECT_EQ(r["id"], 20);
  EXPECT_EQ(r["result"], Json::object());
}

TEST_F(McpServerTest, LinesMayEndInCarriageReturnsOrArriveInPieces) {
  start();
  std::string line = request(1, "initialize", {{"protocolVersion", "2025-03-26"}}).dump();
  pipes.send_raw(line.substr(0, 10));
  // Waits until the server has taken the first ten bytes out of the pipe; otherwise both pieces
  // could arrive in one read.
  ASSERT_TRUE(zn::test::eventually([&] { return zn::test::unread_by_reader(pipes.to_server) == 0; }));
  // One write holds the rest of the first line, ended by a carriage return and line feed, a whole
  // second line, and a third without its line feed.
  pipes.send_raw(line.substr(10) + "\r\n" + request(2, "ping").dump() + "\n" + request(3, "ping").dump());
  EXPECT_EQ((*pipes.message())["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ((*pipes.message())["id"], 2);
  // The last line lacks its line feed: it is read once the input ends.
  pipes.close_input();
  auto last = pipes.message();
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["id"], 3);
}

TEST_F(McpServerTest, ALineOverTheLimitIsRefusedAndTheNextOneServed) {
  mcp::ServerOptions options;
  options.max_line = 100;
  start(options);
  // The rest of the long line must be thrown away up to its line feed, or what is left would bring
  // a second error in place of the ping's answer. The ping itself is 40 bytes and fits the limit
  // of 100.
  pipes.send_raw(std::string(250, 'x') + "\n");
  auto r = pipes.message();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["error"]["code"], -32700);
  // The line was refused unparsed, so there is no id to repeat.
  EXPECT_EQ((*r)["id"], nullptr);
  EXPECT_EQ(pipes.call(request(2, "ping"))["id"], 2);
}

// Nesting is refused before anything copies or walks the value, so no stack runs out; just under the
// limit, a call is served.
TEST_F(McpServerTest, DeeplyNestedLinesAreRefusedAsUnreadable) {
  start();
  initialize();
  // Builds that many arrays inside one another: nested(3) is [[[]]].
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string line;
    Json id;
    // Zero marks the case that is served. Its 124 arrays sit inside the message, params and
    // arguments objects, which makes 127 levels. The two refused lines are answered with a null id
    // although they carry 1 and 2.
    int code;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + nested(30000) +
           "}}}",
       nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":{"_meta":{"x":)" + nested(100000) + "}}}", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":)" + nested(124) +
           "}}}",
       3, 0},
  };
  for (const auto& c : cases) {
    pipes.send_raw(c.line + "\n");
    auto r = pipes.message();
    ASSERT_TRUE(r) << c.line.substr(0, 80);
    // Only the first 80 characters go into a failure message, since a line can be 200,000 long.
    EXPECT_EQ((*r)["id"], c.id) << c.line.substr(0, 80);
    if (c.code != 0)
      EXPECT_EQ((*r)["error"]["code"], c.code) << c.line.substr(0, 80);
    else
      EXPECT_EQ((*r)["result"]["content"][0]["text"], R"({"a":)" + nested(124) + "}");
  }
  EXPECT_EQ(pipes.call(request(4, "ping"))["id"], 4);
}

TEST_F(McpServerTest, AnIdInUseByARunningRequestIsRefused) {
  start();
  initialize();
  pipes.send(request(1, "tools/call", {{"name", "wait"}}));
  wait_until_waiting(1);
  // The refusal carries the same id as the call still running, so only its content tells the two
  // answers apart. The running call is not disturbed, as its own answer below shows.
  Json r = pipes.call(request(1, "tools/call", {{"name", "echo"}}));
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["error"]["code"], -32600);
  handler->release.notify_all();
  auto first = pipes.message();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["result"]["content"][0]["text"], "released");
  // Once it has answered, the id is free again.
  EXPECT_TRUE(pipes.call(request(1, "tools/call", {{"name", "echo"}})).contains("result"));
}

TEST_F(McpServerTest, HandlerProtocolErrorsReachTheClient) {
  start();
  initialize();
  Json r = pipes.call(request(3, "tools/call", {{"name", "nope"}}));
  // Compared as a whole object, so a data member that the handler did not give would fail the
  // test.
  EXPECT_EQ(r["error"], Json({{"code", -32602}, {"message", "tool not found"}}));
}

TEST_F(McpServerTest, RegularFilesServeAsInputAndOutput) {
  // Descriptors that cannot be waited on (a file) are read and written directly.
  char in_path[] = "/tmp/mcp-in-XXXXXX";
  // Arrays, not pointers to literals, because mkstemp writes the chosen name over the XXXXXX.
  char out_path[] = "/tmp/mcp-out-XXXXXX";
  int in = mkstemp(in_path), out = mkstemp(out_path);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  std::string text = request(1, "initialize", {{"protocolVersion", "2024-11-05"}}).dump() + "\n" +
                     request(2, "ping").dump() + "\n";
  // Writing leaves the file offset at the end, hence the rewind that follows; without it the
  // server would find no input.
  ASSERT_EQ(::write(in, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::lseek(in, 0, SEEK_SET);
  mcp::ServerOptions options;
  options.in_fd = in;
  options.out_fd = out;
  mcp::Server s(runtime.executor(), handler, options);
  // The end of the file counts as the end of input, so the run finishes by itself. This server is
  // local and the fixture's stays null, which leaves TearDown nothing to end.
  runtime.block_on(s.run());
  ::lseek(out, 0, SEEK_SET);
  char buf[4096];
  // The run is over, so both short answers are in the file and one read fetches them.
  ssize_t n = ::read(out, buf, sizeof buf);
  ASSERT_GT(n, 0);
  std::string written(buf, static_cast<std::size_t>(n));
  EXPECT_NE(written.find(R"("protocolVersion":"2024-11-05")"), std::string::npos);
  EXPECT_NE(written.find(R"({"jsonrpc":"2.0","id":2,"result":{}})"), std::string::npos);
  ::close(in);
  ::close(out);
  ::unlink(in_path);
  ::unlink(out_path);
}

}  // namespace
