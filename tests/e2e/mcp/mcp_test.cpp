// The `mcp` mode of the real program on pipes, as agent hosts run it: the handshake at old, unknown and
// stateless versions, the tool list, two servers as two sessions messaging each other through the
// daemon the first one starts, a cancelled wait, and mail pushed into a Claude Code messaging socket.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include "left_running.hpp"
#include "mcp/probe.hpp"
#include "proc/process.hpp"
#include "mcp_process.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using zn::testing::is_error;
using zn::testing::McpProcess;
using zn::testing::request;
using zn::testing::text_of;
using zn::testing::tool_call;

std::vector<std::string> names(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& t : answer["result"]["tools"]) out.push_back(t["name"]);
  return out;
}

// A Unix socket standing in for a live Claude Code conversation: keeps what one connection wrote.
class FakeClaudeSocket {
 public:
  explicit FakeClaudeSocket(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0)
      throw std::runtime_error("fake Claude Code socket");
  }
  ~FakeClaudeSocket() { ::close(fd_); }
  // What the next connection wrote before it closed; empty when none came within `limit`.
  std::string next(std::chrono::milliseconds limit) {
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
  int fd_ = -1;
};

class McpMode : public ::testing::Test {
 protected:
  void SetUp() override {
    env = zn::testing::test_env(tmp.path());
    env["USER"] = "ann";
    state = tmp.path() + "/state";
    home = tmp.path() + "/home";
    for (const char* p : {"alpha", "beta", "gamma"}) fs::create_directories(home / p);
  }
  // The daemon the first server started is no child of the test.
  void TearDown() override {
    EXPECT_TRUE(zn::test::end_daemon_of(state));
    zn::test::expect_none_left_running(tmp.path());
  }
  std::map<std::string, std::string> session_env(const std::string& id) {
    auto e = env;
    e["ZEPHANOR_NETWORK_SESSION"] = id;
    return e;
  }
  // Waits until the daemon has logged `count` inbox reads of `address` that wait for mail: each is
  // logged once it is registered as waiting, which nothing on the socket shows.
  void wait_for_waiting_reads(const std::string& address, std::size_t count) {
    const std::string needle = "] " + address + " waits up to ";
    ASSERT_TRUE(zn::test::eventually([&] {
      const std::string log = zn::test::slurp(fs::path(state) / "daemon.log");
      std::size_t seen = 0;
      for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++seen;
      return seen >= count;
    })) << zn::test::slurp(fs::path(state) / "daemon.log");
  }

  zn::testing::TempDir tmp;
  std::map<std::string, std::string> env;
  std::string state;
  fs::path home;
};

TEST_F(McpMode, HandshakesAndTheToolList) {
  McpProcess legacy(env, home / "alpha");
  Json init = legacy.initialize("2025-06-18", "codex-mcp-client");
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(init["result"]["serverInfo"].dump(), R"({"name":"zephanor-network","version":"0.12.11"})");
  EXPECT_EQ(init["result"]["instructions"].get<std::string>().size(), 1107u);

  Json list = legacy.call(request(1, "tools/list"));
  EXPECT_EQ(names(list), (std::vector<std::string>{"ask_user", "check_inbox", "list_team", "send_message"}));
  for (const auto& tool : list["result"]["tools"]) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : tool.items()) keys.push_back(k);
    const bool read_only = tool["name"] == "check_inbox" || tool["name"] == "list_team";
    std::vector<std::string> want = {"name", "description", "inputSchema"};
    if (read_only) want.push_back("annotations");
    EXPECT_EQ(keys, want);
    EXPECT_EQ(tool["inputSchema"]["$schema"], "https://json-schema.org/draft/2020-12/schema");
  }
  EXPECT_EQ(list["result"]["tools"][3]["inputSchema"]["required"].dump(), R"(["to","message"])");
  EXPECT_EQ(list["result"]["tools"][1]["inputSchema"]["properties"]["wait_secs"].dump(),
            R"({"type":["integer","null"],"format":"uint64","minimum":0,"description":"If nothing is waiting, wait )"
            R"(up to this many seconds for a message (max 600). Default 0.","default":null})");
  Json unknown_tool = legacy.call(tool_call(2, "Check_inbox"));
  EXPECT_EQ(unknown_tool["error"].dump(), R"({"code":-32602,"message":"tool not found"})");
  auto [status, ended] = legacy.finish();
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(ended);

  McpProcess odd(env, home / "alpha");
  EXPECT_EQ(odd.initialize("1999-01-01", "mystery")["result"]["protocolVersion"], "2025-11-25");
  EXPECT_EQ(odd.finish().first, 0);

  // A stateless client probes first, then names its version on every request.
  McpProcess modern(env, home / "alpha");
  Json meta = {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
               {"io.modelcontextprotocol/clientCapabilities", Json::object()},
               {"io.modelcontextprotocol/clientInfo", {{"name", "claude-code"}, {"version", "2"}}}};
  Json discover = modern.call(request("d", "server/discover", {{"_meta", meta}}));
  EXPECT_EQ(discover["result"]["supportedVersions"].dump(),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  EXPECT_EQ(discover["result"]["serverInfo"]["name"], "zephanor-network");
  EXPECT_EQ(modern.call(request("l", "tools/list", {{"_meta", meta}}))["result"]["tools"].size(), 4u);
  EXPECT_EQ(modern.finish().first, 0);

  // Claude Code with a messaging socket gets its mail pushed: no check_inbox on its list.
  auto claude_env = env;
  claude_env["CLAUDE_CODE_MESSAGING_SOCKET"] = tmp.path() + "/cc.sock";
  McpProcess claude(claude_env, home / "alpha");
  claude.initialize("2025-06-18", "claude-code");
  EXPECT_EQ(names(claude.call(request(1, "tools/list"))),
            (std::vector<std::string>{"ask_user", "list_team", "send_message"}));
  EXPECT_EQ(claude.finish().first, 0);
  EXPECT_EQ(claude.stderr_text(), "");
}

// Each way a host of this writing opens its servers, as the host does it: all get the four tools.
TEST_F(McpMode, EveryHostsOpeningGetsTheTools) {
  const std::vector<zn::mcp::Opening> openings = {
      {"server/discover", "2026-07-28"}, {"initialize", "2025-06-18"}, {"initialize", "2025-11-25"}};
  for (const auto& opening : openings) {
    SCOPED_TRACE(opening.method + " " + opening.version);
    zn::proc::Command cmd(ZN_BINARY, {"mcp"});
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
    cmd.cwd = home / "alpha";
    zn::mcp::ProbeOptions options;
    options.limit = zn::test::kHangGuard;
    EXPECT_EQ(zn::mcp::probe_server(cmd, opening, options),
              (std::vector<std::string>{"ask_user", "check_inbox", "list_team", "send_message"}));
  }
}

TEST_F(McpMode, TwoSessionsMessageEachOtherAndACancelledWaitLosesNothing) {
  McpProcess alpha(session_env("a1"), home / "alpha");
  McpProcess beta(session_env("b1"), home / "beta");
  alpha.initialize("2025-06-18", "claude-code");
  beta.initialize("2025-06-18", "claude-code");

  // The first call starts the daemon and registers the session; the machine is in no team.
  Json team = alpha.call(tool_call(1, "list_team"));
  ASSERT_FALSE(is_error(team)) << team.dump();
  EXPECT_NE(text_of(team).find("alpha-claude"), std::string::npos) << text_of(team);
  EXPECT_NE(text_of(team).find("\n\nThis machine isn't in a team yet. Ask your user for the team link"),
            std::string::npos);
  ASSERT_FALSE(is_error(beta.call(tool_call(1, "list_team"))));

  // alpha waits; its own other calls and beta's send go through meanwhile.
  alpha.send(tool_call(2, "check_inbox", {{"wait_secs", 60}}));
  wait_for_waiting_reads("ann/alpha-claude", 1);
  EXPECT_EQ(names(alpha.call(request(3, "tools/list"))).size(), 4u);
  EXPECT_FALSE(alpha.has_early(2));
  Json sent = beta.call(tool_call(2, "send_message", {{"to", "ann/alpha-claude"}, {"message", "is the build green?"}}));
  ASSERT_FALSE(is_error(sent)) << sent.dump();
  EXPECT_TRUE(text_of(sent).starts_with("→ ann/alpha-claude: delivered: the session was waiting for messages\n"))
      << text_of(sent);
  Json woke = alpha.answer(2);
  ASSERT_FALSE(is_error(woke)) << woke.dump();
  EXPECT_NE(text_of(woke).find("is the build green?"), std::string::npos) << text_of(woke);
  EXPECT_EQ(text_of(woke).find("unread message"), std::string::npos);  // a read is never reminded

  // A wait the host cancels answers "cancelled" at once and confirms nothing.
  alpha.send(tool_call(4, "check_inbox", {{"wait_secs", 600}}));
  wait_for_waiting_reads("ann/alpha-claude", 2);
  alpha.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 4}}}});
  Json cancelled = alpha.answer(4);
  EXPECT_EQ(cancelled["result"]["content"][0]["text"], "cancelled");
  EXPECT_EQ(cancelled["result"]["isError"], true);

  // The daemon's wait ended with it: mail sent now waits for alpha's next read, and is reminded of.
  Json queued = beta.call(tool_call(3, "send_message", {{"to", "ann/alpha-claude"}, {"message", "ping 2"}}));
  EXPECT_TRUE(text_of(queued).starts_with(
      "→ ann/alpha-claude: queued: this agent only sees it when it checks its inbox\nmessage id "))
      << text_of(queued);
  Json reminded = alpha.call(tool_call(5, "list_team"));
  EXPECT_NE(text_of(reminded).find("[zephanor-network] 1 unread message from ann/beta-claude. Call check_inbox to read."),
            std::string::npos)
      << text_of(reminded);
  Json later = alpha.call(tool_call(6, "check_inbox"));
  EXPECT_NE(text_of(later).find("ping 2"), std::string::npos) << text_of(later);
  EXPECT_TRUE(text_of(alpha.call(tool_call(7, "check_inbox"))).starts_with("No messages."));

  // The host going away mid-wait: the wait is answered, the server ends cleanly.
  alpha.send(tool_call(8, "check_inbox", {{"wait_secs", 600}}));
  wait_for_waiting_reads("ann/alpha-claude", 3);
  alpha.child.stdin_pipe().reset();
  EXPECT_EQ(text_of(alpha.answer(8)), "cancelled");

  // Standard output carried nothing but MCP messages, and no other process kept it open: the
  // auto-started daemon did not inherit it.
  auto [a_status, a_ended] = alpha.finish();
  EXPECT_EQ(a_status, 0);
  EXPECT_TRUE(a_ended);
  EXPECT_EQ(beta.finish().first, 0);
  EXPECT_EQ(alpha.stderr_text(), "");
}

// Gemini CLI runs its hooks and its MCP server as children of one process, and tells the server no
// session id: the server finds the session the hooks registered (here both are children of the test),
// so the agent is one session in `who`, and list_team marks the hooks' session as the caller's.
TEST_F(McpMode, AHostWhoseServerHasNoSessionIdIsOneSessionWithItsHooks) {
  auto gemini = env;
  gemini["GEMINI_CLI"] = "1";
  gemini["ZEPHANOR_NETWORK_AGENT"] = "gemini";
  const Json start = {{"session_id", "g1"}, {"cwd", (home / "alpha").string()}, {"hook_event_name", "SessionStart"}};
  zn::testing::RunOptions hook;
  hook.args = {"hook", "gemini", "session-start"};
  hook.env = gemini;
  hook.input = start.dump();
  auto hooked = zn::testing::run_program(hook);
  ASSERT_EQ(hooked.status, 0) << hooked.err;
  EXPECT_NE(hooked.out.find("ann/alpha-gemini"), std::string::npos) << hooked.out;

  McpProcess server(gemini, home / "alpha");
  server.initialize("2025-06-18", "gemini-cli-mcp-client");
  Json team = server.call(tool_call(1, "list_team"));
  ASSERT_FALSE(is_error(team)) << team.dump();
  EXPECT_NE(text_of(team).find("alpha-gemini"), std::string::npos) << text_of(team);
  EXPECT_NE(text_of(team).find("← you"), std::string::npos) << text_of(team);
  EXPECT_EQ(text_of(team).find("alpha-gemini-2"), std::string::npos) << text_of(team);

  zn::testing::RunOptions who;
  who.args = {"who", "--json"};
  who.env = env;
  auto listed = zn::testing::run_program(who);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const Json directory = Json::parse(listed.out);
  std::size_t sessions = 0;
  for (const auto& session : directory["sessions"]) sessions += session["agent"] == "gemini";
  EXPECT_EQ(sessions, 1u) << listed.out;
}

TEST_F(McpMode, MailIsPushedIntoTheClaudeCodeConversation) {
  const fs::path sock = tmp.path() + "/cc.sock";
  FakeClaudeSocket conversation(sock);
  auto claude_env = session_env("g1");
  claude_env["CLAUDE_CODE_MESSAGING_SOCKET"] = sock.string();
  claude_env["CLAUDE_CODE_MESSAGING_TOKEN"] = "secret-token";
  McpProcess gamma(claude_env, home / "gamma");
  McpProcess beta(session_env("b1"), home / "beta");
  gamma.initialize("2025-06-18", "claude-code");
  beta.initialize("2025-06-18", "claude-code");
  ASSERT_FALSE(is_error(gamma.call(tool_call(1, "list_team"))));

  Json sent = beta.call(tool_call(1, "send_message", {{"to", "ann/gamma-claude"}, {"message", "hello \"gamma\""}}));
  ASSERT_FALSE(is_error(sent)) << sent.dump();
  std::string lines = conversation.next(10s);
  const std::string auth = "{\"type\":\"auth\",\"token\":\"secret-token\"}\n";
  ASSERT_TRUE(lines.starts_with(auth)) << lines;
  std::string user = lines.substr(auth.size());
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(user.back(), '\n');
  EXPECT_EQ(user.find('\n'), user.size() - 1);  // one line
  Json message = Json::parse(user);
  EXPECT_EQ(message["type"], "user");
  EXPECT_EQ(message["message"]["role"], "user");
  EXPECT_NE(message["message"]["content"].get<std::string>().find("hello \"gamma\""), std::string::npos);
  EXPECT_TRUE(user.starts_with(R"({"type":"user","message":{"role":"user","content":")")) << user;

  // Confirmed by the server once written: the mail no longer counts as unread (no reminder).
  int call = 10;
  const bool confirmed = zn::test::eventually(
      [&] { return text_of(gamma.call(tool_call(call++, "list_team"))).find("unread message") == std::string::npos; });
  EXPECT_TRUE(confirmed) << "the pushed mail stayed unread";
  EXPECT_EQ(gamma.finish().first, 0);

  // A conversation whose socket is gone: one line on standard error (the daemon's lease on the mail runs
  // out later and offers it again).
  auto gone_env = session_env("d1");
  gone_env["CLAUDE_CODE_MESSAGING_SOCKET"] = tmp.path() + "/gone.sock";
  McpProcess delta(gone_env, home / "alpha");
  delta.initialize("2025-06-18", "claude-code");
  ASSERT_FALSE(is_error(delta.call(tool_call(1, "list_team"))));
  ASSERT_FALSE(is_error(beta.call(tool_call(2, "send_message", {{"to", "ann/alpha-claude"}, {"message", "hi"}}))));
  const std::string said = delta.stderr_line(10s);
  EXPECT_TRUE(said.starts_with("zephanor-network: delivering to Claude Code: ")) << said;
  EXPECT_EQ(delta.finish().first, 0);
  EXPECT_EQ(delta.stderr_text(), "");  // one line only
  EXPECT_EQ(beta.finish().first, 0);
}

// Mail that waited while a conversation was away reaches it when it registers again: the daemon's
// registration hands the wake mail to the session's route at once.
TEST_F(McpMode, MailSentWhileTheConversationWasAwayIsPushedWhenItRegisters) {
  const fs::path sock = tmp.path() + "/cc.sock";
  FakeClaudeSocket conversation(sock);
  auto claude_env = session_env("g1");
  claude_env["CLAUDE_CODE_MESSAGING_SOCKET"] = sock.string();
  {
    McpProcess gamma(claude_env, home / "gamma");
    gamma.initialize("2025-06-18", "claude-code");
    ASSERT_FALSE(is_error(gamma.call(tool_call(1, "list_team"))));
    EXPECT_EQ(gamma.finish().first, 0);
  }
  McpProcess beta(session_env("b1"), home / "beta");
  beta.initialize("2025-06-18", "claude-code");
  Json sent = beta.call(tool_call(1, "send_message", {{"to", "ann/gamma-claude"}, {"message", "waiting for you"}}));
  ASSERT_FALSE(is_error(sent)) << sent.dump();
  EXPECT_NE(text_of(sent).find("queued"), std::string::npos) << text_of(sent);

  McpProcess gamma(claude_env, home / "gamma");
  gamma.initialize("2025-06-18", "claude-code");
  ASSERT_FALSE(is_error(gamma.call(tool_call(1, "list_team"))));
  const std::string lines = conversation.next(std::chrono::duration_cast<std::chrono::milliseconds>(zn::test::kHangGuard));
  EXPECT_NE(lines.find("waiting for you"), std::string::npos) << lines;
  EXPECT_EQ(gamma.finish().first, 0);
  EXPECT_EQ(beta.finish().first, 0);
}

}  // namespace

namespace {

// A fake desktop application registered in app.json for "ask": it records its arguments, then does
// what the file "mode" says.
fs::path fake_desktop_app(const fs::path& dir) {
  const fs::path prog = dir / "desk";
  const std::string d = dir.string();
  std::ofstream(prog) << "#!/bin/sh\n"
                      << "for a in \"$@\"; do printf '%s|' \"$a\"; done > '" << d << "/args.tmp'; mv '" << d
                      << "/args.tmp' '" << d << "/args'\n"
                      << "case $(cat '" << d << "/mode') in\n"
                      << "print) cat '" << d << "/answer' ;;\n"
                      << "wait) while [ ! -f '" << d << "/go' ]; do sleep 0.05; done; cat '" << d << "/answer' ;;\n"
                      << "fail) echo 'no display' >&2; exit 1 ;;\n"
                      << "stuck) echo $$ > '" << d << "/stuck.pid'; echo 'Failed to show notification' >&2; "
                      << "exec sleep 600 ;;\n"
                      << "esac\n";
  ::chmod(prog.c_str(), 0755);
  return prog;
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ask_user end to end: no screen, an approve with a note through the registered pop-up, a second
// question refused while the first is up, an answer after the wait stopped arriving as mail, a failing
// pop-up, and one that reports a failure line and hangs, which is killed.
TEST_F(McpMode, AskUserGoesThroughTheDesktopPopUp) {
  env["ZEPHANOR_NETWORK_MACHINE"] = "box";
  McpProcess alpha(session_env("a1"), home / "alpha");
  alpha.initialize("2025-06-18", "claude-code");
  const fs::path dir = tmp.path();

  Json none = alpha.call(tool_call(1, "ask_user", {{"question", "May I deploy?"}}));
  EXPECT_TRUE(is_error(none));
  EXPECT_TRUE(text_of(none).starts_with("box has no screen to ask ann on: ask them in your own session\n"))
      << text_of(none);

  const fs::path prog = fake_desktop_app(dir);
  put(fs::path(state) / "app.json",
      "{\"pid\":" + std::to_string(::getpid()) + ",\"command\":[\"" + prog.string() + "\"]}");
  put(dir / "mode", "print");
  put(dir / "answer", "approve\n0\n13\nfine");
  Json approved = alpha.call(tool_call(2, "ask_user", {{"question", "May I deploy?"}}));
  ASSERT_FALSE(is_error(approved)) << approved.dump();
  EXPECT_TRUE(text_of(approved).starts_with("ann approved. Their note: fine")) << text_of(approved);
  EXPECT_EQ(slurp_file(dir / "args"), "ask|ann/alpha-claude asks||May I deploy?|3600|");

  // The pop-up waits for the person; a different question is refused with the first one's text.
  put(dir / "mode", "wait");
  alpha.send(tool_call(3, "ask_user", {{"question", "Ship it?"}}));
  zn::test::eventually([&] { return slurp_file(dir / "args").find("Ship it?") != std::string::npos; });
  Json refused = alpha.call(tool_call(4, "ask_user", {{"question", "Something else?"}}));
  EXPECT_TRUE(is_error(refused));
  EXPECT_TRUE(text_of(refused).starts_with(
      "your question \"Ship it?\" is still up for ann: ask it again to keep waiting for its answer\n"))
      << text_of(refused);

  // Another server of the same session stops the waits: the ask replies at once, the pop-up stays.
  McpProcess again(session_env("a1"), home / "alpha");
  again.initialize("2025-06-18", "claude-code");
  again.send(tool_call(1, "check_inbox", {{"wait_secs", 600}}));
  wait_for_waiting_reads("ann/alpha-claude", 1);
  again.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  Json stopped = alpha.answer(3);
  EXPECT_TRUE(text_of(stopped).starts_with(
      "ann hasn't answered yet; the pop-up stays up. Ask again to keep waiting: an answer after that comes to you as "
      "a message from them."))
      << stopped.dump();
  // The wait that was cancelled is answered too, once the stop has gone round.
  EXPECT_EQ(text_of(again.answer(1)), "cancelled");
  put(dir / "answer", "approve\n0\n8\n");
  put(dir / "go", "");
  std::string late;
  int call = 10;
  zn::test::eventually([&] {
    late = text_of(again.call(tool_call(call++, "check_inbox")));
    return late.find("Your question") != std::string::npos;
  });
  EXPECT_NE(late.find("ann/terminal"), std::string::npos) << late;
  EXPECT_NE(late.find("Your question \"Ship it?\" (ask_user): ann approved."), std::string::npos) << late;

  put(dir / "mode", "fail");
  Json failed = alpha.call(tool_call(5, "ask_user", {{"question", "Now?"}}));
  EXPECT_TRUE(is_error(failed));
  EXPECT_TRUE(
      text_of(failed).starts_with("couldn't ask ann with a pop-up (no display): ask them in your own session\n"))
      << text_of(failed);

  put(dir / "mode", "stuck");
  alpha.send(tool_call(6, "ask_user", {{"question", "Hello?"}}));
  Json stuck;
  try {
    stuck = alpha.answer(6);
  } catch (const std::exception&) {
    FAIL() << "no answer; daemon log:\n" << slurp_file(fs::path(state) / "daemon.log");
  }
  EXPECT_TRUE(text_of(stuck).starts_with(
      "couldn't ask ann with a pop-up (Failed to show notification): ask them in your own session\n"))
      << text_of(stuck);
  const pid_t pid = std::stoi(slurp_file(dir / "stuck.pid"));
  EXPECT_TRUE(zn::test::eventually([&] { return ::kill(pid, 0) != 0; })) << "the hanging pop-up still runs";

  // Every question ended: a new one puts a new pop-up up.
  put(dir / "mode", "print");
  put(dir / "answer", "deny\n0\n0\nnot today");
  EXPECT_TRUE(text_of(alpha.call(tool_call(7, "ask_user", {{"question", "Later?"}}))).starts_with(
      "ann said no. Their note: not today"));
  EXPECT_EQ(alpha.finish().first, 0);
  EXPECT_EQ(again.finish().first, 0);
}
