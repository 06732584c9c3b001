// The hook command on the real program, with a real daemon in a throw-away state folder that the first
// hook run starts by itself.

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "crypto/ulid.hpp"
#include "left_running.hpp"
#include "rt/runtime.hpp"
#include "run_program.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kStartTail = ". Teammates' agents can message you; list_team and send_message reach them.";

class HookCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    env = testing::test_env(tmp.path());
    env["USER"] = "ann";
    state = tmp.path() + "/state";
    project = tmp.path() + "/proj";
    fs::create_directories(project);
  }
  // The daemon a hook started is no child of the test.
  void TearDown() override {
    EXPECT_TRUE(zn::test::end_daemon_of(state));
    zn::test::expect_none_left_running(tmp.path());
  }

  testing::Outcome hook(const std::string& agent, const std::string& event, const std::string& input,
                        std::vector<std::string> more = {}) {
    testing::RunOptions o;
    o.args = {"hook", agent, event};
    o.args.insert(o.args.end(), more.begin(), more.end());
    o.env = env;
    o.input = input;
    o.timeout_ms = 30000;
    return testing::run_program(o);
  }
  std::string input(const std::string& id) const {
    return R"({"session_id":")" + id + R"(","cwd":")" + project + R"(","hook_event_name":"x"})";
  }

  // Mail for `to`, stored as a teammate's send would store it.
  std::string mail(const std::string& to, bool wake, const std::string& body) {
    auto db = store::open_database(state + "/network.db", state + "/inbox");
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = "bob/app-claude";
    m.to = to;
    m.body = body;
    m.wake = wake;
    m.sent_at = util::now_ms();
    store::insert_message(db, m, false, std::nullopt);
    return m.id;
  }
  std::uint32_t unread(const std::string& to) {
    auto db = store::open_database(state + "/network.db", state + "/inbox");
    return store::count_unread(db, to);
  }

  testing::TempDir tmp;
  std::map<std::string, std::string> env;
  std::string state, project;
};

TEST_F(HookCommand, StartsTheDaemonAndPrintsTheRegistrationLine) {
  auto r = hook("claude-code", "session-start", input("c1"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zephanor-network: you are ann/proj-claude" + kStartTail + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(state + "/daemon.lock"));

  // Codex reads it inside its own answer, keys in their order.
  r = hook("codex", "session-start", input("x1"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":")"
                   "zephanor-network: you are ann/proj-codex" + kStartTail + "\"}}\n");
}

TEST_F(HookCommand, CodexToolShowsWakeMailOnceAndMarksItRead) {
  ASSERT_NE(hook("codex", "session-start", input("x1")).out, "");
  const std::string me = "ann/proj-codex";
  const std::string quiet = mail(me, false, "when you have a minute");
  auto r = hook("codex", "post-tool-use", input("x1"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");  // mail that does not ask to wake waits for the stop
  const std::string wake = mail(me, true, "the build is red, please look");

  r = hook("codex", "post-tool-use", input("x1"));
  EXPECT_EQ(r.status, 0);
  const std::string head = R"({"hookSpecificOutput":{"hookEventName":"PostToolUse","additionalContext":")";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_NE(r.out.find("the build is red, please look"), std::string::npos);
  EXPECT_EQ(r.out.find("when you have a minute"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one line
  // The hook confirmed what it printed before it ended: only the quiet one is left.
  EXPECT_EQ(unread(me), 1u);
  EXPECT_EQ(hook("codex", "post-tool-use", input("x1")).out, "");
}

TEST_F(HookCommand, CursorStopHandsMailAsFollowUp) {
  ASSERT_EQ(hook("cursor", "session-start", input("u1")).status, 0);
  mail("ann/proj-cursor", false, "lunch at noon?");
  // Cursor takes no text on a prompt, so none is asked for.
  auto r = hook("cursor", "user-prompt-submit", input("u1"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(unread("ann/proj-cursor"), 1u);
  r = hook("cursor", "stop", input("u1"));
  EXPECT_EQ(r.status, 0);
  const std::string head = R"({"followup_message":")";
  ASSERT_EQ(r.out.substr(0, head.size()), head) << r.out;
  EXPECT_NE(r.out.find("lunch at noon?"), std::string::npos);
  EXPECT_EQ(unread("ann/proj-cursor"), 0u);
}

TEST_F(HookCommand, NothingPrintedForWhatItCannotUse) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  std::string huge = R"({"session_id":"h1","tool_response":")" + std::string(20'000'000, 'x');  // cut short
  const std::vector<Case> cases = {
      {"unknown event", {"claude-code", "pre-compact"}, input("c1")},
      {"empty input", {"claude-code", "stop"}, ""},
      {"not JSON", {"claude-code", "stop"}, "session_id=c1"},
      {"not UTF-8", {"claude-code", "stop"}, "{\"session_id\":\"c\xff\"}"},
      {"huge and broken", {"claude-code", "stop"}, huge},
      {"no session id", {"codex", "session-start"}, R"({"cwd":"/tmp"})"},
      {"end", {"claude-code", "session-end"}, input("c1")},
      {"doing", {"opencode", "doing", "--session", "o1", "--doing", "reading"}, ""},
      {"status", {"opencode", "status", "--session", "o1", "--state", "busy"}, ""},
  };
  for (const auto& c : cases) {
    testing::RunOptions o;
    o.args = {"hook"};
    o.args.insert(o.args.end(), c.args.begin(), c.args.end());
    o.env = env;
    o.input = c.input;
    auto r = testing::run_program(o);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(HookCommand, UnreachableDaemonIsSilent) {
  // A state folder that cannot be made: no daemon can start.
  std::ofstream(tmp.path() + "/blocker") << "x";
  env["ZEPHANOR_NETWORK_HOME"] = tmp.path() + "/blocker/state";
  auto r = hook("claude-code", "session-start", input("c1"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST_F(HookCommand, CompanionSessionsAppearInTheWhoList) {
  // The companion tool lists one running session.
  const std::string tool = tmp.path() + "/sorvel";
  std::ofstream(tool) << "#!/bin/sh\n"
                         "echo '{\"items\":[{\"session_id\":\"s-42\",\"title\":\"Tidy the release notes\","
                         "\"status\":\"running\"}]}'\n";
  ::chmod(tool.c_str(), 0755);
  env["ZEPHANOR_NETWORK_SORVEL_BIN"] = tool;
  fs::create_directories(state);
  std::ofstream(state + "/config.toml") << "sorvel = true\n";

  // A hook run starts the daemon; the daemon finds the tool through the same setting.
  ASSERT_EQ(hook("claude-code", "session-start", input("c1")).status, 0);

  ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
  rt::Runtime runtime(2, 2);
  auto client = client::new_client(runtime.executor(), std::nullopt, false);
  std::optional<ipc::SessionInfo> found;
  // The daemon lists the tool's sessions on its first look, which comes after its start.
  ASSERT_TRUE(zn::test::eventually([&] {
    auto f = asio::co_spawn(runtime.executor(), client::who(client, ipc::Request{ipc::req::Who{}}), asio::use_future);
    for (const auto& s : f.get().sessions)
      if (s.agent == "sorvel") found = s;
    return found.has_value();
  })) << "no companion session";
  EXPECT_EQ(found->address, "ann/tidy-the-release-sorvel");
  EXPECT_EQ(found->doing, "Tidy the release notes");
  EXPECT_EQ(found->status, "busy");
  EXPECT_EQ(found->tier, ipc::DeliveryTier::Push);
  runtime.shutdown();
}

}  // namespace
}  // namespace zn
