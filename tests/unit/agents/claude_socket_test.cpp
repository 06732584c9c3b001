/*
 * Checks the JSON lines meant for an agent's Unix socket, first as text and then as sent over a
 * real connection. The push tests listen in a temporary folder, where a reader thread or an
 * unserved queue plays the peer. A push that cannot be delivered must surface as Error.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "agents/claude_socket.hpp"
#include "temp_dir.hpp"
#include "rt/error.hpp"
#include "unix_socket.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

TEST(ClaudeSocket, LinesWithAndWithoutToken) {
  EXPECT_EQ(agents::claude_socket_lines({"/s", std::nullopt}, ""),
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"\"}}\n");
  EXPECT_EQ(agents::claude_socket_lines({"/s", "k\"1"}, "a \"q\"\nb\x01 é"),
            "{\"type\":\"auth\",\"token\":\"k\\\"1\"}\n"
            "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"a \\\"q\\\"\\nb\\u0001 é\"}}\n");
}

TEST(ClaudeSocket, WritesTheLinesToAListenerAndFailsOnAMissingPath) {
  TempDir dir;
  const auto path = (dir.path / "s.sock").string();
  int lfd = listen_unix(path, 1);
  ASSERT_GE(lfd, 0);
  std::string got;
  std::thread reader([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    char buf[256];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(c);
  });
  // The listener exists before the push, so connecting does not depend on the reader having
  // reached accept. The reader loops until end of file, so join returns only once the pushing side
  // has closed its connection.
  agents::push_to_claude_code({path, "tok"}, "hello");
  reader.join();
  ::close(lfd);
  EXPECT_EQ(got, agents::claude_socket_lines({path, "tok"}, "hello"));
  EXPECT_THROW(agents::push_to_claude_code({(dir.path / "none.sock").string(), std::nullopt}, "x"), Error);
}

// A listener that stops accepting (its queue full) must not hold the pushing thread past the time limit.
TEST(ClaudeSocket, AListenerThatNeverAcceptsFailsWithinTheTimeLimit) {
  TempDir dir;
  const auto path = (dir.path / "s.sock").string();
  // Linux still queues one connection at backlog 0, so the single client below is enough to make a
  // further connect wait.
  int lfd = listen_unix(path, 0);
  ASSERT_GE(lfd, 0);
  int queued = connect_unix(path);  // fills the queue
  ASSERT_GE(queued, 0);
  auto push = std::async(std::launch::async, [path] { agents::push_to_claude_code({path, std::nullopt}, "hello"); });
  const bool ended = push.wait_for(zn::test::kHangGuard) == std::future_status::ready;
  ::close(lfd);  // frees a push still stuck in connect
  ::close(queued);
  EXPECT_TRUE(ended);
  EXPECT_THROW(push.get(), Error);
}

}  // namespace
}  // namespace zn::test
