#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/new_state.hpp"
#include "daemon/server.hpp"
#include "ipc/lines.hpp"
#include "rt/runtime.hpp"
#include "stderr_file.hpp"
#include "wait.hpp"

using namespace zn;
using namespace std::chrono_literals;

namespace {

struct ServerTest : ::testing::Test {
  rt::Runtime runtime{2, 2};
  daemon::SharedPtr shared = daemon::new_state();
  int client_fd = -1;
  std::future<void> served;

  void SetUp() override {
    shared->person = "ann";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_fd = sv[1];
    // A connection lives on one thread in the daemon (its writer is aborted from there): a strand here.
    const asio::any_io_executor home = asio::make_strand(runtime.executor());
    ipc::Socket sock(home);
    sock.assign(asio::local::stream_protocol(), sv[0]);
    served = asio::co_spawn(home, daemon::serve_connection(std::move(sock), shared), asio::use_future);
    // the connection registers itself before it reads
    zn::test::eventually([&] { return connections() != 0; });
  }
  void TearDown() override {
    // the connection ends before the runtime does
    if (client_fd >= 0) ::close(client_fd);
    if (served.valid()) served.get();
  }
  std::size_t connections() {
    daemon::StateLock lock(*shared);
    return shared->connections.size();
  }
  void add_session(const std::string& key, const std::string& name, std::optional<std::int64_t> last_hook,
                   std::optional<std::uint32_t> pid) {
    daemon::LiveSession s;
    s.key = key;
    s.name = name;
    s.connection = 1;
    s.last_hook = last_hook;
    s.pid = pid;
    daemon::StateLock lock(*shared);
    shared->live_sessions[key] = s;
  }
  // The next line from the daemon; what came before the end of the stream (or a 30 s silence), when
  // that comes first.
  std::string read_line() {
    for (;;) {
      if (auto nl = pending.find('\n'); nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{client_fd, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return std::exchange(pending, {});
      char buf[65536];
      ssize_t n = ::read(client_fd, buf, sizeof buf);
      if (n <= 0) return std::exchange(pending, {});
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string pending;
};

TEST_F(ServerTest, ConnectionNumbersCountUpAndSessionsLeaveWithTheirConnection) {
  {
    daemon::StateLock lock(*shared);
    EXPECT_EQ(shared->connection_counter, 1u);
  }
  add_session("codex:1", "plain", std::nullopt, std::nullopt);
  add_session("codex:2", "hooked-alive", 1000, static_cast<std::uint32_t>(::getpid()));
  add_session("codex:3", "hooked-gone", 1000, 0x7ffffff0u);
  daemon::LiveSession other;
  other.key = "codex:4";
  other.name = "other-connection";
  other.connection = 99;
  {
    daemon::StateLock lock(*shared);
    shared->live_sessions["codex:4"] = other;
  }

  std::string bad = "\n";
  ASSERT_EQ(::write(client_fd, bad.data(), bad.size()), 1);
  EXPECT_EQ(read_line(), R"({"id":0,"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 0"})");

  ::testing::internal::CaptureStderr();
  ::close(client_fd);
  client_fd = -1;
  served.get();
  std::string log = ::testing::internal::GetCapturedStderr();

  daemon::StateLock lock(*shared);
  EXPECT_TRUE(shared->connections.empty());
  EXPECT_EQ(shared->live_sessions.count("codex:1"), 0u);
  EXPECT_EQ(shared->live_sessions.count("codex:3"), 0u);
  ASSERT_EQ(shared->live_sessions.count("codex:2"), 1u);
  EXPECT_FALSE(shared->live_sessions["codex:2"].connection);  // kept, unbound
  EXPECT_EQ(shared->live_sessions["codex:4"].connection, 99u);
  EXPECT_NE(log.find("] session ann/plain left\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] session ann/hooked-gone left\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("hooked-alive"), std::string::npos) << log;
}

// Ids beyond pid_t's range would probe a process group (or, as -1, every process) and always look
// alive: a hooked session with such a pid leaves with its connection like any other.
TEST_F(ServerTest, AHookedSessionWithAnImpossiblePidLeavesWithItsConnection) {
  const std::vector<std::uint32_t> pids = {0u, 4294967295u, 2147483648u, 4294967294u};
  for (std::size_t i = 0; i < pids.size(); ++i)
    add_session("codex:" + std::to_string(i), "s" + std::to_string(i), 1000, pids[i]);
  ::close(client_fd);
  client_fd = -1;
  ::testing::internal::CaptureStderr();
  served.get();
  (void)::testing::internal::GetCapturedStderr();
  daemon::StateLock lock(*shared);
  for (std::size_t i = 0; i < pids.size(); ++i)
    EXPECT_EQ(shared->live_sessions.count("codex:" + std::to_string(i)), 0u) << pids[i];
}

TEST_F(ServerTest, PipelinedRequestsAreAllAnsweredByIdAndCarriageReturnsAreDropped) {
  std::string lines;
  for (int i = 1; i <= 20; ++i) lines += "{\"id\":" + std::to_string(i) + ",\"op\":\"hello\",\"nonce\":\"x\"}\r\n";
  ASSERT_EQ(::write(client_fd, lines.data(), lines.size()), (ssize_t)lines.size());
  std::set<std::string> got;
  for (int i = 1; i <= 20; ++i) got.insert(read_line());
  for (int i = 1; i <= 20; ++i)
    EXPECT_EQ(got.count("{\"id\":" + std::to_string(i) +
                        ",\"ok\":false,\"error\":\"hello: the nonce must be 16 to 128 hex characters\"}"),
              1u)
        << i;
}

// A line may fill the limit (and is read off the connection's loop); one byte more ends the connection,
// with one log line, and the connection leaves as at its end: its sessions go with it.
TEST_F(ServerTest, ALineOverTheLimitEndsTheConnectionAndItsSessions) {
  add_session("codex:1", "plain", std::nullopt, std::nullopt);
  const std::string head = R"({"id":5,"op":"hello","nonce":")", tail = "\"}";
  const std::string full = head + std::string(ipc::kMaxRequestLine - head.size() - tail.size(), 'a') + tail + "\n";
  const std::string over = std::string(ipc::kMaxRequestLine + 1, ' ');
  ::testing::internal::CaptureStderr();
  std::thread writer([&] {
    for (const std::string* bytes : {&full, &over}) {
      std::string_view rest = *bytes;
      while (!rest.empty()) {
        ssize_t n = ::send(client_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the daemon has closed the connection
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  });
  EXPECT_EQ(read_line(), R"({"id":5,"ok":false,"error":"hello: the nonce must be 16 to 128 hex characters"})");
  EXPECT_EQ(read_line(), "");  // the end of the stream
  writer.join();
  ASSERT_EQ(served.wait_for(zn::test::kHangGuard), std::future_status::ready);
  served.get();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] closed a connection: a line is longer than 16777216 bytes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] session ann/plain left\n"), std::string::npos) << log;
  daemon::StateLock lock(*shared);
  EXPECT_TRUE(shared->connections.empty());
  EXPECT_TRUE(shared->live_sessions.empty());
}

// A client that sends requests but reads no replies gets no more requests read once its replies pile
// up; they all arrive once it reads. (Each reply here is large, as its request names a long unknown op:
// the replies fill the socket after a few requests.)
TEST_F(ServerTest, AClientThatReadsNoRepliesIsReadNoFurther) {
  constexpr int kRequests = 1000;
  const std::string op(4000, 'o');
  std::string lines;
  for (int i = 1; i <= kRequests; ++i) lines += "{\"id\":" + std::to_string(i) + ",\"op\":\"" + op + "\"}\n";
  std::string_view rest = lines;
  zn::test::StderrFile err;  // where the daemon says that it stops reading
  while (!rest.empty()) {
    ssize_t n = ::send(client_fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    // The socket is full: for good once the daemon has stopped reading, else until it reads on.
    if (err.count("] a client reads no replies: ") > 0) break;
    pollfd p{client_fd, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
  const std::size_t taken = lines.size() - rest.size();
  EXPECT_LT(taken, lines.size() / 2) << "the daemon read on while nobody read its replies";

  std::thread writer([&] {
    while (!rest.empty()) {
      ssize_t n = ::send(client_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  });
  int answered = 0;
  for (std::string line; answered < kRequests && !(line = read_line()).empty(); ++answered)
    EXPECT_EQ(line.rfind("{\"id\":" + std::to_string(answered + 1) + ",\"ok\":false,\"error\":\"bad request: unknown variant `" + op, 0), 0u);
  writer.join();
  EXPECT_EQ(answered, kRequests);
}

// Several connections at once on several workers, each with many requests in flight: every request is
// answered once, on its own connection, as a whole line.
TEST(Server, ParallelConnectionsEachGetAllTheirOwnReplies) {
  rt::Runtime runtime{4, 1};
  auto shared = daemon::new_state();
  constexpr int connections = 6, requests = 300;
  std::vector<int> fds;
  std::vector<std::future<void>> served;
  for (int c = 0; c < connections; ++c) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    const asio::any_io_executor home = asio::make_strand(runtime.executor());
    ipc::Socket sock(home);
    sock.assign(asio::local::stream_protocol(), sv[0]);
    served.push_back(asio::co_spawn(home, daemon::serve_connection(std::move(sock), shared), asio::use_future));
    fds.push_back(sv[1]);
  }
  std::vector<std::multiset<std::string>> got(connections);
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&, c] {
      std::string lines;
      for (int i = 1; i <= requests; ++i)
        lines += "{\"id\":" + std::to_string(c * 1000 + i) + ",\"op\":\"hello\",\"nonce\":\"x\"}\n";
      std::thread writer([&] { (void)!::write(fds[c], lines.data(), lines.size()); });
      std::string in;
      char buf[4096];
      int lines_in = 0;
      while (lines_in < requests) {
        ssize_t n = ::read(fds[c], buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t k = 0; k < n; ++k) {
          if (buf[k] != '\n') {
            in.push_back(buf[k]);
            continue;
          }
          got[c].insert(in);
          in.clear();
          ++lines_in;
        }
      }
      writer.join();
    });
  for (auto& t : clients) t.join();
  for (int fd : fds) ::close(fd);
  for (auto& f : served) f.get();
  for (int c = 0; c < connections; ++c) {
    ASSERT_EQ(got[c].size(), static_cast<std::size_t>(requests)) << "connection " << c;
    for (int i = 1; i <= requests; ++i)
      EXPECT_EQ(got[c].count("{\"id\":" + std::to_string(c * 1000 + i) +
                             ",\"ok\":false,\"error\":\"hello: the nonce must be 16 to 128 hex characters\"}"),
                1u)
          << "connection " << c << " request " << i;
  }
}

// An accepted connection that cannot be split in two (out of descriptors, usually) is closed, and the
// log says so. A descriptor closed underneath makes the same failure without starving the process.
TEST(Server, AConnectionThatCannotBeSplitIsDroppedWithALogLine) {
  rt::Runtime runtime{1, 1};
  auto shared = daemon::new_state();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const asio::any_io_executor home = asio::make_strand(runtime.executor());
  ipc::Socket sock(home);
  sock.assign(asio::local::stream_protocol(), sv[0]);
  ::testing::internal::CaptureStderr();  // before the close: its file must not take the closed number
  ::close(sv[0]);
  auto served = asio::co_spawn(home, daemon::serve_connection(std::move(sock), shared), asio::use_future);
  const bool ended = served.wait_for(zn::test::kHangGuard) == std::future_status::ready;
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_NO_THROW(served.get());
  EXPECT_NE(log.find("] dropped a new connection: splitting the connection: Bad file descriptor\n"), std::string::npos)
      << log;
  {
    daemon::StateLock lock(*shared);
    EXPECT_TRUE(shared->connections.empty());
  }
  ::close(sv[1]);
}

TEST(WriteLines, QueuedLinesGoOutWholeAndInOrderPastAFullSocket) {
  rt::Runtime runtime{2, 1};
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ipc::Socket sock(runtime.executor());
  sock.assign(asio::local::stream_protocol(), sv[0]);
  auto [tx, rx] = rt::channel<std::string>(runtime.executor());
  // Queued before the writer starts, so they leave together; the long one cannot fit the socket's
  // buffer while nobody reads, so the rest of that write has to wait for room.
  const std::vector<std::string> early = {"first", std::string(3 << 20, 'b'), "", "fourth"};
  for (const auto& l : early) tx.send(l);
  auto written = asio::co_spawn(runtime.executor(), ipc::write_lines(std::move(sock), std::move(rx)), asio::use_future);
  tx.send("late");
  tx.reset();  // the writer ends once the queue is empty, and the socket closes with it

  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(sv[1]);
  written.get();
  std::string want;
  for (const auto& l : early) want += l + "\n";
  want += "late\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the lines came out changed or out of order";
}

// Fed a byte at a time, a line just at the limit still comes out; one byte more is refused as soon as it
// is held, before any line feed arrives.
TEST(LineBuffer, HoldsALineUpToTheLimitAndRefusesOneByteMore) {
  struct Case {
    std::string bytes;
    bool ended;
    std::vector<std::string> lines;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"12345678\n", false, {"12345678"}, false},
      {"1234567\r\n", false, {"1234567"}, false},  // the carriage return counts while held
      {"abc\n12345678", true, {"abc", "12345678"}, false},
      {"abc\n123456789", false, {"abc"}, true},
      {"123456789\n", false, {}, true},
      {"", true, {}, false},
  };
  for (const auto& c : cases) {
    ipc::LineBuffer buf(8);
    std::vector<std::string> got;
    bool refused = false;
    auto drain = [&] {
      std::string line;
      for (;;) {
        const auto cut = buf.next(line);
        if (cut != ipc::LineBuffer::Cut::line) return cut;
        got.push_back(line);
      }
    };
    try {
      for (char ch : c.bytes) {
        *buf.room(1) = ch;
        buf.filled(1);
        EXPECT_EQ(drain(), ipc::LineBuffer::Cut::more);
      }
      if (c.ended) {
        buf.ended();
        EXPECT_EQ(drain(), ipc::LineBuffer::Cut::end);
      }
    } catch (const Error& e) {
      refused = true;
      EXPECT_EQ(e.short_form(), "a line is longer than 8 bytes");
    }
    EXPECT_EQ(got, c.lines) << c.bytes;
    EXPECT_EQ(refused, c.refused) << c.bytes;
  }
}

TEST(LineReader, CutsAtLineFeedsKeepsTheLastLineAndStopsAtBadUtf8) {
  rt::Runtime runtime{1, 1};
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  for (const auto& c : std::vector<Case>{
           {"a\nb\r\n\r\nlast", {"a", "b", "", "last"}},
           {"a\r\r\n", {"a\r"}},
           {"one\n", {"one"}},
           {"ok\n\xc3\x28\nnever\n", {"ok"}},
           {"caf\xc3\xa9\n", {"caf\xc3\xa9"}},
           {std::string(100000, 'x') + "\n", {std::string(100000, 'x')}},
       }) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::thread w([&] {
      (void)!::write(sv[1], c.bytes.data(), c.bytes.size());
      ::close(sv[1]);
    });
    ipc::Socket sock(runtime.executor());
    sock.assign(asio::local::stream_protocol(), sv[0]);
    auto got = asio::co_spawn(
                   runtime.executor(),
                   [&sock]() -> asio::awaitable<std::vector<std::string>> {
                     ipc::LineReader in(sock);
                     std::vector<std::string> out;
                     while (auto l = co_await in.next()) out.push_back(*l);
                     co_return out;
                   },
                   asio::use_future)
                   .get();
    w.join();
    EXPECT_EQ(got, c.lines) << c.bytes.substr(0, 40);
  }
}

}  // namespace
