/*
 * Checks how a hook call, its JSON input and a few environment folders become one request, and how
 * the reply to that request becomes the text given back to the agent. The fixture builds a
 * temporary home with an on and an off folder and passes its config to plan, so a test states only
 * the arguments, the input and at times the environment. Plans feed the last test too, where the
 * event and the off mark kept in a plan help decide whether a reply is answered at all.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "hook/hook.hpp"

namespace zn::hook {
namespace {

namespace fs = std::filesystem;

class HookPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps runs of this program side by side from sharing a folder.
    home_ = fs::temp_directory_path() / ("hook-plan-" + std::to_string(::getpid()));
    fs::create_directories(home_ / "off" / "deep");
    fs::create_directories(home_ / "on");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", (home_ / "state").c_str(), 1);
    config_.folders[(home_ / "off").string()] = "off";
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string on() const { return (home_ / "on").string(); }
  // A folder below the one marked off, so the tests that use it also need the mark to reach
  // subfolders.
  std::string off() const { return (home_ / "off" / "deep").string(); }

  std::optional<Plan> make(Args args, const std::string& input, Environment env = {}) {
    return plan(args, input, env, config_);
  }

  fs::path home_;
  config::Config config_;
};

TEST_F(HookPlan, EventTable) {
  struct Case {
    const char* agent;
    const char* event;
    std::optional<std::string> state;
    std::optional<std::string> word;  // none: nothing is sent
    bool mail;
  };
  // For opencode's status only the exact states busy and retry mean prompt; idle, BUSY and no
  // state at all give stop. A poll is sent as stop but asks for mail, which a status does not.
  // Event names are matched by case, so Stop gives no plan.
  const std::vector<Case> cases = {
      {"claude-code", "session-start", {}, "start", true},
      {"grok", "session-start", {}, "start", false},
      {"claude-code", "user-prompt-submit", {}, "prompt", true},
      {"grok", "user-prompt-submit", {}, "prompt", false},
      {"cursor", "user-prompt-submit", {}, "prompt", false},
      {"copilot", "user-prompt-submit", {}, "prompt", false},
      {"gemini", "user-prompt-submit", {}, "prompt", true},
      {"codex", "post-tool-use", {}, "tool", true},
      {"cursor", "stop", {}, "stop", true},
      {"opencode", "poll", {}, "stop", true},
      {"claude-code", "session-end", {}, "end", true},
      {"opencode", "doing", {}, "doing", false},
      {"opencode", "status", "busy", "prompt", false},
      {"opencode", "status", "retry", "prompt", false},
      {"opencode", "status", "idle", "stop", false},
      {"opencode", "status", "BUSY", "stop", false},
      {"opencode", "status", {}, "stop", false},
      {"claude-code", "pre-tool-use", {}, {}, false},
      {"claude-code", "", {}, {}, false},
      {"claude-code", "Stop", {}, {}, false},
  };
  for (const auto& c : cases) {
    // The fields are agent, event, session id, state and doing text; with the id given here, an
    // empty input is enough.
    Args a{c.agent, c.event, "sid", c.state, {}};
    auto p = make(a, "");
    if (!c.word) {
      EXPECT_FALSE(p) << c.agent << " " << c.event;
      continue;
    }
    ASSERT_TRUE(p) << c.agent << " " << c.event;
    EXPECT_EQ(p->event, *c.word) << c.agent << " " << c.event;
    EXPECT_EQ(p->request.event, *c.word);
    EXPECT_EQ(p->request.mail, c.mail) << c.agent << " " << c.event;
  }
}

TEST_F(HookPlan, CodexToolRequest) {
  // No session id is given as an argument, so it comes from the input, as do the folder and the
  // transcript; the unknown x is ignored.
  auto p = make({"codex", "post-tool-use", {}, {}, {}},
                R"({"session_id":"th-1","cwd":")" + on() + R"(","transcript_path":"/r/rollout.jsonl","x":1})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.agent, "codex");
  EXPECT_EQ(p->request.event, "tool");
  EXPECT_EQ(p->request.session_id, "th-1");
  EXPECT_EQ(p->request.cwd, on());
  EXPECT_TRUE(p->request.dirs.empty());
  EXPECT_EQ(p->request.transcript, "/r/rollout.jsonl");
  EXPECT_TRUE(p->request.mail);
  EXPECT_FALSE(p->request.keep);
  EXPECT_EQ(p->request.name, std::nullopt);
  EXPECT_EQ(p->request.doing, std::nullopt);
  EXPECT_EQ(p->request.pid, std::nullopt);
  EXPECT_EQ(p->key, "codex:th-1");
  EXPECT_FALSE(p->folder_off);
}

TEST_F(HookPlan, AgentKindAndOptions) {
  // The id argument abc wins over the one in the input, and the kind Claude Code is turned into
  // claude-code before it goes into the key.
  auto p = make({"Claude Code", "doing", "abc", {}, "fixing tests"}, R"({"session_id":"ignored"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.agent, "claude-code");
  EXPECT_EQ(p->key, "claude-code:abc");
  EXPECT_EQ(p->request.session_id, "abc");
  EXPECT_EQ(p->request.doing, "fixing tests");

  // An agent the program does not know keeps its name.
  p = make({"Foo-Agent", "stop", "x", {}, {}}, "");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->key, "Foo-Agent:x");

  // No session id anywhere: nothing is sent.
  EXPECT_FALSE(make({"codex", "stop", {}, {}, {}}, R"({"cwd":"/w"})"));
  // Input that is not JSON counts as holding no session id and does not throw.
  EXPECT_FALSE(make({"codex", "stop", {}, {}, {}}, "not json"));
}

TEST_F(HookPlan, GrokRules) {
  const std::string sid = R"("session_id":"g")";
  // A subagentType drops the call, even when it is the number 0, while null counts as absent.
  EXPECT_FALSE(make({"grok", "post-tool-use", {}, {}, {}}, "{" + sid + R"(,"subagentType":"task"})"));
  EXPECT_FALSE(make({"grok", "session-start", {}, {}, {}}, "{" + sid + R"(,"subagentType":0})"));
  EXPECT_TRUE(make({"grok", "post-tool-use", {}, {}, {}}, "{" + sid + R"(,"subagentType":null})"));
  // Of these stops only the one with the reason end_turn passes; a missing reason is refused like
  // max_tokens.
  EXPECT_FALSE(make({"grok", "stop", {}, {}, {}}, "{" + sid + "}"));
  EXPECT_FALSE(make({"grok", "stop", {}, {}, {}}, "{" + sid + R"(,"reason":"max_tokens"})"));
  auto p = make({"grok", "stop", {}, {}, {}}, "{" + sid + R"(,"reason":"end_turn"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.event, "stop");
  // The reason rule is for the stop event itself, not for poll; other agents are not bound by it.
  EXPECT_TRUE(make({"grok", "poll", {}, {}, {}}, "{" + sid + "}"));
  EXPECT_TRUE(make({"codex", "stop", {}, {}, {}}, "{" + sid + R"(,"subagentType":"task"})"));
}

TEST_F(HookPlan, Folders) {
  Environment env;
  env.cursor_project_dir = "/c";
  env.gemini_cwd = "/g";
  env.claude_project_dir = "/a";
  env.current_dir = "/here";

  auto p = make({"cursor", "stop", "s", {}, {}}, R"({"cwd":"/a","workspace_roots":["/r1","/a"]})", env);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.cwd, "/a");
  // Roots come first in their own order, then the cursor, gemini and claude folders. The second /a
  // shows that duplicates stay, even of the cwd, and /here is absent because the current folder is
  // a last resort.
  EXPECT_EQ(p->request.dirs, (std::vector<std::string>{"/r1", "/a", "/c", "/g", "/a"}));

  // Without any folder, the current folder; without that either, no folder at all.
  p = make({"cursor", "stop", "s", {}, {}}, "", Environment{{}, {}, {}, "/here"});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.cwd, "/here");
  EXPECT_TRUE(p->request.dirs.empty());
  p = make({"cursor", "stop", "s", {}, {}}, "", Environment{});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->request.cwd, std::nullopt);
}

TEST_F(HookPlan, OffFolderAsksForNoMail) {
  // Two roots, no cwd: the first is the cwd, the second a dir; the second is off.
  auto p = make({"cursor", "stop", "s", {}, {}}, R"({"workspace_roots":[")" + on() + R"(",")" + off() + R"("]})");
  ASSERT_TRUE(p);
  // The first root becomes the cwd and so does not appear again among the dirs; one off folder
  // among them is enough to turn mail off for the whole request.
  EXPECT_EQ(p->request.cwd, on());
  EXPECT_EQ(p->request.dirs, std::vector<std::string>{off()});
  EXPECT_TRUE(p->folder_off);
  EXPECT_FALSE(p->request.mail);

  // The current folder stands in for the cwd and is tested too.
  p = make({"claude-code", "stop", "s", {}, {}}, "", Environment{{}, {}, {}, off()});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->folder_off);
  EXPECT_FALSE(p->request.mail);

  p = make({"claude-code", "stop", "s", {}, {}}, R"({"cwd":")" + on() + R"("})");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->folder_off);
  EXPECT_TRUE(p->request.mail);
}

TEST_F(HookPlan, AnswerForReply) {
  auto start = *make({"codex", "session-start", "s", {}, {}}, "");
  auto stop = *make({"cursor", "stop", "s", {}, {}}, "");
  ipc::HookReply addressed{"ann/x", std::nullopt, {}};
  ipc::HookReply mail{"ann/x", "two messages", {"01A", "01B"}};
  ipc::HookReply empty{};

  EXPECT_EQ(answer_for(start, addressed),
            R"({"hookSpecificOutput":{"hookEventName":"SessionStart","additionalContext":"zephanor-network: you are )"
            R"(ann/x. Teammates' agents can message you; list_team and send_message reach them."}})");
  EXPECT_EQ(answer_for(start, empty), std::nullopt);
  // The address is told at the start of a session; a stop with nothing but an address stays
  // silent.
  EXPECT_EQ(answer_for(stop, addressed), std::nullopt);
  EXPECT_EQ(answer_for(stop, mail), R"({"followup_message":"two messages"})");

  // The off mark of the plan outweighs the reply, even one that carries mail.
  auto in_off = *make({"claude-code", "session-start", "s", {}, {}}, R"({"cwd":")" + off() + R"("})");
  EXPECT_EQ(answer_for(in_off, mail), std::nullopt);
  EXPECT_EQ(answer_for(in_off, addressed), std::nullopt);
}

}  // namespace
}  // namespace zn::hook
