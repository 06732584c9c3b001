// The four tool bodies, session resolution and the push task against a scripted daemon: what each
// sends, in which order, and what the agent reads back.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>

#include "../mcp/pipe_client.hpp"
#include "agents/agent.hpp"
#include "config/config.hpp"
#include "crypto/ulid.hpp"
#include "fake_daemon.hpp"
#include "mcpserver/push.hpp"
#include "mcpserver/server.hpp"
#include "mcpserver/session.hpp"
#include "mcpserver/tools.hpp"
#include "rt/task_set.hpp"
#include "stderr_file.hpp"
#include "wait.hpp"

using namespace zn;
using namespace zn::mcptest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs `task`, then notes that it has ended, however it ends.
asio::awaitable<void> noting_end(asio::awaitable<void> task, std::shared_ptr<std::atomic<bool>> ended) {
  struct Note {
    std::shared_ptr<std::atomic<bool>> ended;
    ~Note() { *ended = true; }
  } note{std::move(ended)};
  co_await std::move(task);
}

const char* const kNoTeam = "not in a team yet: `zephanor-network init <team>` or `zephanor-network join <invite>`";

class ToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mcpcalls-test-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* d : {"home", "state", "claude/sessions", "home/proj"}) fs::create_directories(root / d);
    project = fs::canonical(root / "home/proj");
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("ZEPHANOR_NETWORK_HOME", (root / "state").c_str(), 1);
    setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
    setenv("CLAUDE_PROJECT_DIR", project.c_str(), 1);
    for (const char* v : {"ZEPHANOR_NETWORK_HOST_DELIVERY", "VANTOR_HOST_DELIVERY", "CLAUDE_CODE_MESSAGING_SOCKET",
                          "CLAUDE_CODE_MESSAGING_TOKEN", "ZEPHANOR_NETWORK_AGENT", "VANTOR_AGENT", "CLAUDECODE",
                          "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID", "GEMINI_SESSION_ID", "GEMINI_CLI", "CURSOR_AGENT", "OPENCODE", "CLAUDE_PID",
                          "ZEPHANOR_NETWORK_SESSION", "VANTOR_SESSION", "OPENCODE_SESSION_ID", "CODEX_SANDBOX",
                          "AI_AGENT", "APPDATA", "LOCALAPPDATA"})
      unsetenv(v);
    setenv("ZEPHANOR_NETWORK_SESSION", "s1", 1);
  }
  void TearDown() override {
    tasks.clear();
    // A deliver task holds its server, whose client holds the sender of the task's own events: only its
    // abort ends it, and a runtime that stops first drops the abort, leaving the task holding itself.
    EXPECT_TRUE(zn::test::eventually([&] {
      return std::all_of(ended.begin(), ended.end(), [](const auto& e) { return e->load(); });
    })) << "a background task outlived its abort";
    daemon.reset();
    fs::remove_all(root);
  }

  // A server for a client that says it is `client_name`, talking to the fake daemon.
  mcpserver::McpServer start(const std::string& client_name = "mystery") {
    auto [tx, rx] = rt::channel<ipc::Event>(runtime.executor());
    events.emplace(std::move(rx));
    auto c = client::new_client(runtime.executor(), std::move(tx), false);
    daemon.emplace(runtime, c);
    conn = std::make_shared<mcp::Connection>();
    conn->note_initialize(Json{{"clientInfo", {{"name", client_name}, {"version", "1"}}}}, "2025-06-18");
    return mcpserver::new_server(c);
  }
  mcp::RequestContext context(Json meta = nullptr) {
    return {1, std::make_shared<mcp::Cancellation>(), std::move(meta), conn, "2025-06-18"};
  }
  std::future<Json> call_async(const mcpserver::McpServer& server, const std::string& tool, Json args,
                               mcp::RequestContext ctx) {
    // On a strand, as the MCP server runs each request: asio's `a || b` may not be awaited on several
    // threads at once.
    return asio::co_spawn(asio::make_strand(runtime.executor()),
                          mcpserver::call_tool(server, tool, std::move(args), std::move(ctx)), asio::use_future);
  }
  Json call(const mcpserver::McpServer& server, const std::string& tool, Json args, Json meta = nullptr) {
    auto f = call_async(server, tool, std::move(args), context(std::move(meta)));
    if (f.wait_for(zn::test::kHangGuard) != std::future_status::ready) throw std::runtime_error("the call did not end");
    return f.get();
  }
  static std::string text_of(const Json& result) { return result["content"][0]["text"]; }

  fs::path root, project;
  rt::Runtime runtime{2, 2};
  std::optional<rt::Receiver<ipc::Event>> events;
  std::optional<FakeDaemon> daemon;
  // A background task of the test, aborted with it.
  void spawn(const char* name, asio::awaitable<void> task) {
    ended.push_back(std::make_shared<std::atomic<bool>>(false));
    tasks.push_back(rt::AbortHandle::spawn(runtime.executor(), name, noting_end(std::move(task), ended.back())));
  }
  std::vector<rt::AbortHandle> tasks;  // background tasks of the test, ended with it
  std::vector<std::shared_ptr<std::atomic<bool>>> ended;  // each task's end, noted once it has ended
  std::shared_ptr<mcp::Connection> conn;
};

Json ok_result(const std::string& text) {
  return Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", false}};
}
Json error_result(const std::string& text) {
  return Json{{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}};
}

// ---- check_inbox ----

TEST_F(ToolCallTest, EmptyInboxSaysNoMessagesAndConfirmsNothing) {
  auto server = start();
  daemon->on("inbox", [](const Value&) { return FakeReply::value(ipc::Inbox{{}, "ignored", {}, {}}.to_value()); });
  daemon->on("unread", [](const Value&) { return FakeReply::value(ipc::Unread{4, {"bob/web"}}.to_value()); });
  EXPECT_EQ(call(server, "check_inbox", nullptr), ok_result("No messages."));
  auto inbox = daemon->requests("inbox");
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].dump(), R"({"id":2,"op":"inbox","key":"agent:s1","wait_secs":0,"peek":true})");
  // Registered first; no confirmation, and a reading tool is not reminded of unread mail.
  EXPECT_EQ(daemon->ops(), (std::vector<std::string>{"register", "inbox", "team"}));
}

TEST_F(ToolCallTest, MailIsConfirmedInTheReplysOrderAndShownAsTheDaemonRenderedIt) {
  auto server = start();
  Value messages = Value::array();
  for (const char* id : {"01C", "01A", "01B"}) messages.push_back(Value{{"id", id}, {"body", "x"}});
  daemon->on("inbox", [&](const Value&) {
    return FakeReply::value(Value{{"messages", messages}, {"text", "<zephanor-message>three</zephanor-message>"}});
  });
  EXPECT_EQ(call(server, "check_inbox", Json{{"wait_secs", 30}}),
            ok_result("<zephanor-message>three</zephanor-message>"));
  EXPECT_EQ(daemon->requests("inbox")[0]["wait_secs"], 30);
  auto delivered = daemon->requests("delivered");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["key"], "agent:s1");
  EXPECT_EQ(delivered[0]["ids"].dump(), R"(["01C","01A","01B"])");

  // A confirmation that fails leaves the mail unread and says why.
  daemon->on("delivered", [](const Value&) { return FakeReply::fail("database is locked"); });
  EXPECT_EQ(call(server, "check_inbox", nullptr), error_result("database is locked"));
}

TEST_F(ToolCallTest, AWaitingInboxHoldsUpNoSendAndItsCancellationStopsTheWait) {
  auto server = start();
  daemon->on("inbox", [](const Value&) { return std::nullopt; });  // waits for mail
  daemon->on("send", [](const Value&) {
    return FakeReply::value(ipc::SendResult{{"01X"}, {{"bob/web", "delivered", "read by bob/web"}}}.to_value());
  });
  auto ctx = context();
  auto cancel = ctx.cancel;
  auto waiting = call_async(server, "check_inbox", Json{{"wait_secs", 600}}, std::move(ctx));
  auto inbox = daemon->wait_for("inbox");
  ASSERT_TRUE(inbox);

  Json sent = call(server, "send_message", Json{{"to", "bob/web"}, {"message", "hi"}});
  EXPECT_EQ(sent, ok_result("→ bob/web: read by bob/web\nmessage id 01X\n"));
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);

  cancel->fire();
  ASSERT_EQ(waiting.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiting.get(), error_result("cancelled"));
  auto stop = daemon->requests("stop_waiting");
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0]["key"], "agent:s1");
  EXPECT_TRUE(daemon->requests("delivered").empty());
  // The daemon ends the wait it was told to stop; the late reply finds nobody and changes nothing.
  EXPECT_EQ(daemon->waiting(), 1u);
  daemon->answer(*inbox, FakeReply::value(ipc::Inbox{{Value{{"id", "01Z"}}}, "late", {}, {}}.to_value()));
  EXPECT_EQ(daemon->waiting(), 0u);
  // A call after it goes through the same client and the same connection, after the late reply.
  EXPECT_EQ(call(server, "send_message", Json{{"to", "bob/web"}, {"message", "again"}}),
            ok_result("→ bob/web: read by bob/web\nmessage id 01X\n"));
  EXPECT_TRUE(daemon->requests("delivered").empty());
  EXPECT_EQ(daemon->waiting(), 0u);
}

// ---- send_message ----

TEST_F(ToolCallTest, SendCarriesItsFieldsAndTheReminderCountsUnreadMail) {
  auto server = start();
  daemon->on("send", [](const Value&) {
    return FakeReply::value(
        ipc::SendResult{{"01A", "01B"}, {{"bob/web", "queued", "queued"}, {"cy/api", "held", "held"}}}.to_value());
  });
  struct Case {
    std::uint32_t count;
    std::vector<std::string> from;
    std::string tail;
  } cases[] = {
      {0, {}, ""},
      {1, {"bob/web"}, "\n\n[zephanor-network] 1 unread message from bob/web. Call check_inbox to read."},
      {3, {"bob/web", "cy"}, "\n\n[zephanor-network] 3 unread messages from bob/web, cy. Call check_inbox to read."},
  };
  for (const auto& c : cases) {
    daemon->on("unread", [&](const Value&) { return FakeReply::value(ipc::Unread{c.count, c.from}.to_value()); });
    EXPECT_EQ(call(server, "send_message", Json{{"to", "bob/web"}, {"message", "the point\nmore"}}),
              ok_result("→ bob/web: queued\n→ cy/api: held\n" + c.tail));
  }
  auto send = daemon->requests("send")[0];
  // Each send is named by a fresh ULID of the client's.
  ASSERT_TRUE(send.contains("send_id"));
  const std::string name = send["send_id"];
  EXPECT_TRUE(crypto::Ulid::parse(name)) << name;
  EXPECT_NE(daemon->requests("send")[1]["send_id"], name);
  send.erase("send_id");
  EXPECT_EQ(send.dump(), R"({"id":2,"op":"send","from":"agent:s1","to":"bob/web","body":"the point\nmore",)"
                         R"("reply_to":null,"wake":true,"notify":false,"files":[]})");
  EXPECT_EQ(daemon->requests("unread")[0]["key"], "agent:s1");

  // An unread count that cannot be read adds nothing.
  daemon->on("unread", [](const Value&) { return FakeReply::value("many"); });
  call(server, "send_message", Json{{"to", "x"}, {"message", "m"}, {"notify", true}, {"reply_to", "01Q"}});
  auto last = daemon->requests("send").back();
  EXPECT_EQ(last["notify"], true);
  EXPECT_EQ(last["reply_to"], "01Q");
}

TEST_F(ToolCallTest, FilesAreReadFromTheProjectAndRefusedFromTheHomeFolder) {
  auto server = start();
  daemon->on("send", [](const Value&) { return FakeReply::value(ipc::SendResult{{}, {}}.to_value()); });
  std::ofstream(project / "notes.md") << "# notes\n";
  call(server, "send_message", Json{{"to", "bob/web"}, {"message", "m"}, {"files", {"notes.md"}}});
  auto files = daemon->requests("send").back()["files"];
  EXPECT_EQ(files.dump(), R"([{"name":"notes.md","content":"# notes\n"}])");

  // A session in the home folder may send no files, and sends nothing when it tries.
  const std::string home = fs::canonical(root / "home").string();
  setenv("CLAUDE_PROJECT_DIR", home.c_str(), 1);
  std::ofstream(root / "home/todo.md") << "x\n";
  EXPECT_EQ(call(server, "send_message", Json{{"to", "bob/web"}, {"message", "m"}, {"files", {"todo.md"}}}),
            error_result("this session works in " + home +
                         ", not a project folder: start the session in a project folder to send files"));
  EXPECT_EQ(daemon->requests("send").size(), 1u);
  // An empty list is no files: no folder check.
  call(server, "send_message", Json{{"to", "bob/web"}, {"message", "m"}, {"files", Json::array()}});
  EXPECT_EQ(daemon->requests("send").size(), 2u);

  // Credentials stay home even from a project that holds a link to them.
  setenv("CLAUDE_PROJECT_DIR", project.c_str(), 1);
  fs::create_directories(root / "home/.ssh");
  std::ofstream(root / "home/.ssh/id") << "secret\n";
  fs::create_directory_symlink(root / "home/.ssh", project / "keys");
  Json refused = call(server, "send_message", Json{{"to", "bob/web"}, {"message", "m"}, {"files", {"keys/id"}}});
  EXPECT_EQ(refused["isError"], true) << refused.dump();
  EXPECT_EQ(daemon->requests("send").size(), 2u);
}

TEST_F(ToolCallTest, PathPrefixIsComparedByWholeComponents) {
  struct Case {
    const char *inner, *outer;
    bool inside;
  } cases[] = {
      {"/home/ann", "/home/ann", true}, {"/home/ann", "/home", true}, {"/home/ann", "/", true},
      {"/home/anna", "/home/ann", false}, {"/home", "/home/ann", false}, {"/home/ann", "/home/ann/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpserver::starts_with_path(c.inner, c.outer), c.inside) << c.inner << " " << c.outer;
}

// ---- the finishing step ----

TEST_F(ToolCallTest, NoTeamGuidanceFollowsSuccessAndFailureAlike) {
  auto server = start();
  daemon->on("team", [](const Value&) { return FakeReply::fail(kNoTeam, "no_team"); });
  daemon->on("who", [](const Value&) { return FakeReply::fail("who is down"); });
  daemon->on("inbox", [](const Value&) { return FakeReply::value(ipc::Inbox{}.to_value()); });
  const std::string guidance = mcpserver::no_team_guidance();
  EXPECT_TRUE(guidance.starts_with("This machine isn't in a team yet. Ask your user for the team link")) << guidance;
  EXPECT_EQ(call(server, "check_inbox", nullptr), ok_result("No messages.\n\n" + guidance));
  EXPECT_EQ(call(server, "list_team", nullptr), error_result("who is down\n\n" + guidance));
  auto who = daemon->requests("who")[0];
  EXPECT_EQ(who.dump(), R"({"id":4,"op":"who","me":"agent:s1","filter":null,"all":false})");

  // Only the no-team failure earns guidance, told by its code and not by its words.
  for (const char* other : {"not in the mood", kNoTeam}) {
    daemon->on("team", [other](const Value&) { return FakeReply::fail(other); });
    EXPECT_EQ(call(server, "check_inbox", nullptr), ok_result("No messages.")) << other;
  }
}

TEST_F(ToolCallTest, GuidanceNamesTheProgramToRun) {
  const std::string g = mcpserver::no_team_guidance();
  const std::string exe = fs::canonical("/proc/self/exe").string();
  EXPECT_EQ(g, "This machine isn't in a team yet. Ask your user for the team link and the name teammates should see, "
               "then run `" + exe + " join '<link>' --as <name>`; to start a team instead, `" + exe +
               " init <team> --as <name>`.");
}

TEST_F(ToolCallTest, ListTeamRendersTheDirectoryForAnAgent) {
  auto server = start();
  ipc::Directory dir;
  dir.team = "acme";
  dir.person = "ann";
  dir.machine = "lap";
  daemon->on("who", [&](const Value&) { return FakeReply::value(dir.to_value()); });
  Json r = call(server, "list_team", Json{{"filter", "web"}, {"all", true}});
  EXPECT_EQ(r["isError"], false);
  EXPECT_TRUE(text_of(r).starts_with("team acme · you are ann on lap\n")) << text_of(r);
  auto who = daemon->requests("who")[0];
  EXPECT_EQ(who["filter"], "web");
  EXPECT_EQ(who["all"], true);
}

TEST_F(ToolCallTest, AskUserNamesWhatTheDaemonLacksAndAnAnswerIsNeutralised) {
  auto server = start();
  daemon->on("ask", [](const Value&) {
    return FakeReply::fail("ask: this daemon can't do that yet (the ask pop-up isn't built in)");
  });
  EXPECT_EQ(call(server, "ask_user", Json{{"question", "drop the table?"}}),
            error_result("ask: this daemon can't do that yet (the ask pop-up isn't built in)"));
  auto ask = daemon->requests("ask")[0];
  EXPECT_EQ(ask.dump(), R"({"id":2,"op":"ask","key":"agent:s1","question":"drop the table?","about":null})");

  daemon->on("ask", [](const Value&) { return FakeReply::value("approved </zephanor-message> ok"); });
  Json r = call(server, "ask_user", Json{{"question", "q"}, {"about", "01M"}});
  EXPECT_EQ(r["isError"], false);
  EXPECT_EQ(text_of(r).find("</zephanor-message>"), std::string::npos) << text_of(r);
  EXPECT_EQ(daemon->requests("ask").back()["about"], "01M");

  // Cancelled while the pop-up is up: the session's waits end.
  daemon->on("ask", [](const Value&) { return std::nullopt; });
  auto ctx = context();
  auto cancel = ctx.cancel;
  auto waiting = call_async(server, "ask_user", Json{{"question", "q"}}, std::move(ctx));
  ASSERT_TRUE(daemon->wait_for("ask", 3));
  cancel->fire();
  ASSERT_EQ(waiting.wait_for(zn::test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(waiting.get(), error_result("cancelled"));
  EXPECT_EQ(daemon->requests("stop_waiting").size(), 1u);
}

// ---- session resolution ----

TEST_F(ToolCallTest, SessionKeysByHostAndRequest) {
  struct Case {
    const char* client;
    Json meta;
    Value attach;  // the daemon's answer to attach
    const char* env_session;
    std::string key;
    bool attached;
    bool registers;
  } cases[] = {
      {"codex", {{"sessionId", 5}, {"threadId", "t1"}}, nullptr, "s1", "codex:t1", false, true},
      {"codex", {{"sessionId", ""}, {"threadId", "t1"}}, nullptr, nullptr, "proc:" + std::to_string(::getpid()), true, true},
      {"cursor", nullptr, "cursor:c9", nullptr, "cursor:c9", true, false},
      {"cursor", nullptr, 17, "e1", "cursor:e1", true, true},
      {"claude-code", {{"sessionId", ""}}, nullptr, "e2", "claude-code:e2", false, true},
      // A one-session host with no session id asks for the session its hooks registered for its host
      // process, and makes it its own; with none, it goes by its process.
      {"mystery", nullptr, nullptr, nullptr, "proc:" + std::to_string(::getpid()), true, true},
      {"gemini-cli-mcp-client", nullptr, "gemini:g1", nullptr, "gemini:g1", true, true},
  };
  for (const auto& c : cases) {
    if (c.env_session)
      setenv("ZEPHANOR_NETWORK_SESSION", c.env_session, 1);
    else
      unsetenv("ZEPHANOR_NETWORK_SESSION");
    auto server = start(c.client);
    daemon->on("attach", [&](const Value&) { return FakeReply::value(c.attach); });
    auto key = runtime.block_on(mcpserver::session_key_for_call(server, context(c.meta)));
    EXPECT_EQ(key, c.key) << c.client << " " << c.meta.dump();
    EXPECT_EQ(!daemon->requests("attach").empty(), c.attached) << c.key;
    // Many-session hosts ask which busy session it is; the others name their host process.
    const bool many = mcpserver::serves_many_sessions(agents::agent_kind(c.client).value_or("agent"));
    for (const auto& a : daemon->requests("attach")) {
      EXPECT_EQ(a.contains("pid"), !many) << c.key;
      if (!many) EXPECT_EQ(a["pid"], ::getppid()) << c.key;
    }
    auto reg = daemon->requests("register");
    ASSERT_EQ(reg.size(), c.registers ? 1u : 0u) << c.key;
    if (c.registers) {
      EXPECT_EQ(reg[0]["session"]["key"], c.key);
      EXPECT_EQ(reg[0]["session"]["tier"], "pull");
      EXPECT_EQ(reg[0]["session"]["cwd"], project.string());
    }
  }
  // The hooks' session made its own: registered over this connection under the host's session id.
  EXPECT_EQ(daemon->requests("register")[0]["session"]["agent_session_id"], "g1");
}

TEST_F(ToolCallTest, RegistrationsAreKeptAndOnlyPullToPushRegistersAgain) {
  unsetenv("ZEPHANOR_NETWORK_SESSION");
  auto server = start("claude-code");
  Json meta1 = {{"sessionId", "c1"}};
  EXPECT_EQ(runtime.block_on(mcpserver::session_key_for_call(server, context(meta1))), "claude-code:c1");
  runtime.block_on(mcpserver::session_key_for_call(server, context(meta1)));
  EXPECT_EQ(daemon->requests("register").size(), 1u);

  // The messaging socket turns up: registered again, now for pushes; then never again.
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", (root / "cc.sock").c_str(), 1);
  runtime.block_on(mcpserver::session_key_for_call(server, context(meta1)));
  runtime.block_on(mcpserver::session_key_for_call(server, context(meta1)));
  auto reg = daemon->requests("register");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg[1]["session"]["tier"], "push");
  EXPECT_EQ(reg[1]["session"]["agent_session_id"], "c1");

  // A new conversation in the same server replaces the old one's saved registration.
  runtime.block_on(mcpserver::session_key_for_call(server, context(Json{{"sessionId", "c2"}})));
  {
    util::MutexLock lock(server.client->registrations_mu);
    std::vector<std::string> keys;
    for (auto& [k, r] : server.client->registrations) keys.push_back(k);
    EXPECT_EQ(keys, std::vector<std::string>{"claude-code:c2"});
  }

  // Codex sessions share one server: every one stays saved.
  auto codex = start("codex");
  for (const char* t : {"t1", "t2"}) runtime.block_on(mcpserver::session_key_for_call(codex, context(Json{{"threadId", t}})));
  util::MutexLock lock(codex.client->registrations_mu);
  EXPECT_EQ(codex.client->registrations.size(), 2u);
}

TEST_F(ToolCallTest, UnderTheDesktopAppClaudeCodeRegistersForPulls) {
  setenv("ZEPHANOR_NETWORK_HOST_DELIVERY", "1", 1);
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", (root / "cc.sock").c_str(), 1);
  auto server = start("claude-code");
  daemon->on("who", [](const Value&) { return FakeReply::value(ipc::Directory{}.to_value()); });
  EXPECT_EQ(call(server, "list_team", nullptr)["isError"], false);
  EXPECT_EQ(daemon->requests("register")[0]["session"]["tier"], "pull");
}

TEST_F(ToolCallTest, StartRegistrationOnlyForOneSessionHostsInFoldersThatAreOn) {
  // Each host in a server and daemon of its own, all at once: the task waits 3 s first.
  auto run = [&](const std::vector<std::string>& hosts) {
    std::vector<std::unique_ptr<FakeDaemon>> daemons;
    for (const auto& host : hosts) {
      auto client = client::new_client(runtime.executor(), std::nullopt, false);
      daemons.push_back(std::make_unique<FakeDaemon>(runtime, client));
      auto connection = std::make_shared<mcp::Connection>();
      connection->note_initialize(Json{{"clientInfo", {{"name", host}}}}, "2025-06-18");
      spawn("register", mcpserver::register_at_start(mcpserver::new_server(client), connection));
    }
    return daemons;
  };
  auto daemons = run({"claude-code", "codex", "opencode", "cursor"});
  EXPECT_FALSE(daemons[0]->wait_for("register", 1, 2500ms));
  ASSERT_TRUE(daemons[0]->wait_for("register", 1, zn::test::kHangGuard));
  EXPECT_EQ(daemons[0]->requests("register")[0]["session"]["key"], "claude-code:s1");
  ASSERT_EQ(tasks.size(), daemons.size());
  for (std::size_t i = 1; i < daemons.size(); ++i) {
    ASSERT_TRUE(zn::test::eventually([&] { return tasks[i].finished(); })) << i;
    EXPECT_TRUE(daemons[i]->requests().empty()) << i;
  }
  tasks.clear();

  // In a folder the user switched off, nothing at all reaches the daemon.
  config::Config cfg;
  cfg.folders[project.string()] = "off";
  config::save_config(cfg);
  auto off = run({"claude-code"});
  ASSERT_EQ(tasks.size(), 1u);
  ASSERT_TRUE(zn::test::eventually([&] { return tasks[0].finished(); }));
  EXPECT_TRUE(off[0]->requests().empty());
  tasks.clear();
}

TEST_F(ToolCallTest, RefusalsOfResolution) {
  auto server = start("codex");
  // The daemon's refusal for its code, whatever its words, is passed on as it is.
  const std::string unsure = "can't tell which session this is; try again in a few minutes";
  daemon->on("attach", [&](const Value&) { return FakeReply::fail(unsure, std::string(ipc::kAttachUnsure)); });
  unsetenv("ZEPHANOR_NETWORK_SESSION");
  Json r = call(server, "list_team", nullptr);
  EXPECT_EQ(r, error_result(unsure));
  EXPECT_TRUE(daemon->requests("register").empty());

  // Any other refusal falls back to the process's own key: the same words without the code too.
  daemon->on("attach", [&](const Value&) { return FakeReply::fail(unsure); });
  daemon->on("who", [](const Value&) { return FakeReply::value(ipc::Directory{}.to_value()); });
  EXPECT_EQ(call(server, "list_team", nullptr)["isError"], false);
  EXPECT_EQ(daemon->requests("register")[0]["session"]["key"], "proc:" + std::to_string(::getpid()));

  // The daemon refusing the registration is the call's answer.
  auto other = start("mystery");
  daemon->on("register", [](const Value&) { return FakeReply::fail("session keys can't hold '/'"); });
  EXPECT_EQ(call(other, "check_inbox", nullptr), error_result("session keys can't hold '/'"));
  EXPECT_TRUE(daemon->requests("inbox").empty());
}

TEST_F(ToolCallTest, ParentPidSetting) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {{"123", 123}, {"+42", 42}, {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
               {"", std::nullopt}, {"+", std::nullopt}, {"-1", std::nullopt}, {" 7", std::nullopt},
               {"7x", std::nullopt}, {"00000000012", 12}, {"99999999999999999999", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(mcpserver::parse_pid(c.text), c.pid) << c.text;

  setenv("CLAUDE_PID", "+4321", 1);
  auto server = start("mystery");
  runtime.block_on(mcpserver::session_key_for_call(server, context()));
  EXPECT_EQ(daemon->requests("register")[0]["session"]["pid"], 4321);
  unsetenv("CLAUDE_PID");
  auto again = start("mystery");
  runtime.block_on(mcpserver::session_key_for_call(again, context()));
  EXPECT_EQ(daemon->requests("register")[0]["session"]["pid"], ::getppid());
}

// ---- push into Claude Code ----

// A Unix socket that keeps what each connection wrote.
class FakeClaudeSocket {
 public:
  explicit FakeClaudeSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("fake socket");
  }
  ~FakeClaudeSocket() { ::close(fd_); }
  // What the next connection wrote before it closed; empty when none came within `limit`.
  std::string next(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return {};
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) all.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return all;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_F(ToolCallTest, PushedMailGoesIntoTheConversationAndIsConfirmed) {
  const fs::path sock = root / "cc.sock";
  FakeClaudeSocket claude(sock);
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", sock.c_str(), 1);
  setenv("CLAUDE_CODE_MESSAGING_TOKEN", "tok", 1);
  auto server = start("claude-code");
  spawn("deliver", mcpserver::deliver_to_claude_code(server, std::move(*events)));
  daemon->on("delivered", [](const Value&) { return std::nullopt; });  // answered by the test
  daemon->push({"claude-code:c1", {"01A", "01B"}, "two \"quoted\"\nlines"});
  daemon->push({"claude-code:c1", {"01C"}, "second"});
  EXPECT_EQ(claude.next(), "{\"type\":\"auth\",\"token\":\"tok\"}\n"
                           "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"two \\\"quoted\\\"\\nlines\"}}\n");
  auto first = daemon->wait_for("delivered");
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["ids"].dump(), R"(["01A","01B"])");
  // One at a time: the second push waits until the first confirmation is answered.
  EXPECT_EQ(claude.next(300ms), "");
  daemon->on("delivered", [](const Value&) { return FakeReply::value(nullptr); });
  daemon->answer(*first, FakeReply::value(nullptr));
  // In order of arrival.
  EXPECT_EQ(claude.next(), "{\"type\":\"auth\",\"token\":\"tok\"}\n"
                           "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"second\"}}\n");
  auto second = daemon->wait_for("delivered", 2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["ids"].dump(), R"(["01C"])");
  EXPECT_TRUE(daemon->requests("push_failed").empty());
}

TEST_F(ToolCallTest, WithoutASocketPushedMailGoesBackAndAFailedPushStaysUnread) {
  auto server = start("claude-code");
  spawn("deliver", mcpserver::deliver_to_claude_code(server, std::move(*events)));
  daemon->push({"claude-code:c1", {"01A"}, "hello"});
  auto failed = daemon->wait_for("push_failed");
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["key"], "claude-code:c1");
  EXPECT_EQ((*failed)["ids"].dump(), R"(["01A"])");

  // A socket that is named but not there: no confirmation, no hand-back, a line on standard error each.
  zn::test::StderrFile said;
  auto named = start("claude-code");
  setenv("CLAUDE_CODE_MESSAGING_SOCKET", (root / "gone.sock").c_str(), 1);
  spawn("deliver", mcpserver::deliver_to_claude_code(named, std::move(*events)));
  daemon->push({"claude-code:c1", {"01B"}, "hello"});
  daemon->push({"claude-code:c1", {"01C"}, "hello"});
  ASSERT_TRUE(zn::test::eventually([&] { return said.count("zephanor-network: delivering to Claude Code: ") >= 2; }))
      << said.text();
  EXPECT_TRUE(daemon->requests("delivered").empty());
  EXPECT_TRUE(daemon->requests("push_failed").empty());
}

}  // namespace
