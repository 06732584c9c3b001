/*
 * Puts Claude session files into a temporary config folder and checks what the readers make of
 * them, from the parser on bare text to the listing, the socket lookup, the display name and the
 * .claude.json check. The fixture points CLAUDE_CONFIG_DIR at its folder before each test, so what
 * a test writes there is what the listing and the lookup read. A session is live only while its
 * process is, so live ones borrow this process's id.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "sessions/directory.hpp"
#include "sessions/claude.hpp"
#include "temp_dir.hpp"

namespace zn::sessions {
namespace {

// The child exits at once and waitpid reaps it, so the id names no process, not even a zombie.
// _exit keeps the child from running the exit handlers and flushing the output buffers it
// inherited from the test.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

class Claude : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1); }
  void file(const std::string& name, const std::string& text) { dir.write("claude/sessions/" + name, text); }
  test::TempDir dir;
  const std::string me = std::to_string(::getpid());
};

TEST(ClaudeSessionFile, ParseTable) {
  // Null counts as absent and unknown members are skipped, but a wrong type, a repeated member or
  // text after the object refuses the whole file. 4294967296 is 2^32, one more than a 32-bit id
  // can hold.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"pid":12})", true},
      {R"({"pid":12,"sessionId":null,"cwd":"/w","extra":{"a":1},"startedAt":-5})", true},
      {R"({"sessionId":"x"})", false},
      {R"({"pid":-1})", false},
      {R"({"pid":4294967296})", false},
      {R"({"pid":12,"cwd":5})", false},
      {R"({"pid":12,"startedAt":1.5})", false},
      {R"({"pid":12,"pid":13})", false},
      {R"({"pid":12} x)", false},
      {R"({"pid":12}  )", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claude_session(c.text).has_value(), c.ok) << c.text;
}

TEST_F(Claude, ListsLiveSessionsOfJsonFilesOnly) {
  file("a.json", R"({"pid":)" + me + R"(,"sessionId":"s-a","messagingSocketPath":"/tmp/a.sock"})");
  file("b.txt", R"({"pid":)" + me + "}");
  file("c.JSON", R"({"pid":)" + me + "}");
  file(".json", R"({"pid":)" + me + "}");
  file("dead.json", R"({"pid":)" + std::to_string(dead_pid()) + "}");
  file("bad.json", R"({"pid":"12"})");
  std::filesystem::create_directories(dir.path / "claude/sessions/folder.json");
  auto list = list_claude_sessions();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].session_id, "s-a");
}

TEST_F(Claude, SocketLookup) {
  file("a.json", R"({"pid":)" + me + R"(,"sessionId":"s-a","messagingSocketPath":null})");
  EXPECT_EQ(claude_socket_for(std::string("s-a"), std::nullopt), std::nullopt);
  EXPECT_EQ(claude_socket_for(std::nullopt, std::nullopt), std::nullopt);
  // Both files carry this process's id, so the first must go before the lookup by process below
  // can have a single answer.
  std::filesystem::remove(dir.path / "claude/sessions/a.json");
  file("b.json", R"({"pid":)" + me + R"(,"sessionId":"s-b","messagingSocketPath":"/tmp/b.sock"})");
  auto ep = claude_socket_for(std::string("s-b"), std::nullopt);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->socket_path, "/tmp/b.sock");
  EXPECT_FALSE(ep->token);
  EXPECT_EQ(claude_socket_for(std::nullopt, static_cast<std::uint32_t>(::getpid()))->socket_path, "/tmp/b.sock");
  EXPECT_EQ(claude_socket_for(std::string("../b"), std::nullopt), std::nullopt);
}

// An "auto" name is cut to its first three words and a "user" name is kept whole; one without a
// usable character gives no name, not an empty one.
TEST(ClaudeDisplayName, Table) {
  struct Case {
    std::optional<std::string> name, source;
    std::optional<std::string> want;
  } cases[] = {
      {"Fix the flaky login test now", "auto", "fix-the-flaky"},
      {"Fix the flaky login test now", "user", "fix-the-flaky-login-test-now"},
      {"  !!  ", "user", std::nullopt},
      {std::nullopt, "user", std::nullopt},
  };
  for (const auto& c : cases) {
    ClaudeSession s;
    s.name = c.name;
    s.name_source = c.source;
    EXPECT_EQ(sessions::claude_display_name(s), c.want);
  }
}

TEST(ClaudeWired, OnlyAnObjectUnderOurNameCounts) {
  test::TempDir dir;
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {R"({"mcpServers":{"zephanor-network":{"command":"x"}}})", true},
      {R"({"mcpServers":{"zephanor-network":"x"}})", false},
      {R"({"mcpServers":{"other":{}}})", false},
      {R"([1])", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto p = dir.write(".claude.json", c.text);
    EXPECT_EQ(sessions::claude_json_lists_us(p.string()), c.want) << c.text;
  }
  // A file that cannot be found is an ordinary "no", not an error.
  EXPECT_FALSE(sessions::claude_json_lists_us((dir.path / "missing").string()));
}

}  // namespace
}  // namespace zn::sessions
