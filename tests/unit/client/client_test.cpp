#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "ipc/lines.hpp"
#include "rt/runtime.hpp"
#include "unix_socket.hpp"
#include "util/paths.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using namespace zn;
using namespace std::chrono_literals;

namespace {

struct ClientTest : ::testing::Test {
  rt::Runtime runtime{2, 2};
  client::ClientPtr c = client::new_client(runtime.executor(), std::nullopt, false);
  std::optional<rt::Receiver<std::string>> sent;
  client::DaemonConnection conn;

  void SetUp() override {
    auto [tx, rx] = rt::channel<std::string>(runtime.executor());
    conn = {tx, std::make_shared<client::Pending>(), std::make_shared<std::atomic<bool>>(true),
            std::make_shared<client::Said>()};
    sent.emplace(std::move(rx));
  }
  // The line the request wrote, once it is queued.
  std::string next_sent() {
    std::optional<std::string> line;
    test::eventually([&] { return (line = sent->try_recv()).has_value(); });
    return line.value_or("<none>");
  }
  std::future<ipc::Value> start(ipc::Request r, std::chrono::milliseconds limit = 5s) {
    return asio::co_spawn(runtime.executor(), client::request_within(*c, conn, std::move(r), limit), asio::use_future);
  }
  void answer(const std::string& line) { client::handle_line(*conn.pending, *conn.said, line, nullptr); }
};

std::string error_of(std::future<ipc::Value>& f, std::string* code = nullptr) {
  try {
    f.get();
  } catch (const Error& e) {
    if (code) *code = e.code();
    return e.short_form();
  }
  return "(no error)";
}

TEST_F(ClientTest, RepliesReachTheirRequestsInAnyOrder) {
  auto a = start(ipc::req::Held{});
  EXPECT_EQ(next_sent(), R"({"id":1,"op":"held"})");
  auto b = start(ipc::req::Team{});
  EXPECT_EQ(next_sent(), R"({"id":2,"op":"team"})");
  answer(R"({"id":2,"ok":true,"result":{"x":1}})");
  answer(R"({"id":1,"ok":true})");
  EXPECT_EQ(b.get().dump(), R"({"x":1})");
  EXPECT_TRUE(a.get().is_null());  // no result reads as null
}

// The error a failure reply gives has the reply's text and its code, by which callers tell it.
TEST_F(ClientTest, FailureRepliesGiveTheirTextAndCode) {
  auto a = start(ipc::req::Held{});
  next_sent();
  answer(R"({"id":1,"ok":false,"error":"'x' is already in this team","code":"name_taken"})");
  std::string code;
  EXPECT_EQ(error_of(a, &code), "'x' is already in this team");
  EXPECT_EQ(code, "name_taken");
  auto b = start(ipc::req::Held{});
  next_sent();
  answer(R"({"id":2,"ok":false,"code":"whatever"})");
  EXPECT_EQ(error_of(b, &code), "unknown error");
  EXPECT_EQ(code, "whatever");
  auto c = start(ipc::req::Held{});
  next_sent();
  answer(R"({"id":3,"ok":false,"error":"'x' is already in this team"})");
  EXPECT_EQ(error_of(c, &code), "'x' is already in this team");
  EXPECT_EQ(code, "") << "a code is never read from the words";
}

TEST_F(ClientTest, ATimeOutTellsWhatAnUnmatchedFailureSaidOnce) {
  answer(R"({"id":0,"ok":false,"error":"bad request: trailing characters at line 1 column 3"})");
  answer(R"({"id":77,"ok":true,"result":1})");  // unmatched success: dropped
  auto a = start(ipc::req::Held{}, 1000ms);
  EXPECT_EQ(error_of(a),
            "no answer from the network daemon in 1s (it said: bad request: trailing characters at line 1 column 3); "
            "is it an older version?");
  auto b = start(ipc::req::Held{}, 1000ms);
  EXPECT_EQ(error_of(b), "no answer from the network daemon in 1s; is it an older version?");
  // a late reply to a timed-out request is unmatched: a failure becomes what the daemon said
  answer(R"({"id":1,"ok":false})");
  util::MutexLock lock(conn.said->mu);
  EXPECT_EQ(conn.said->text, "");
}

TEST_F(ClientTest, TheEndOfTheConnectionEndsWaitingRequests) {
  auto a = start(ipc::req::Inbox{"k", 600});
  next_sent();
  {
    util::MutexLock lock(conn.pending->mu);
    conn.pending->waiters.clear();  // what the reader does at the end of the stream
  }
  EXPECT_EQ(error_of(a), "network daemon connection closed");
  sent.reset();  // the writer is gone
  auto b = start(ipc::req::Held{});
  EXPECT_EQ(error_of(b), "network daemon connection closed");
}

TEST(HandleLine, EventsGoToTheSinkWhenThereIsOne) {
  rt::Runtime runtime{1, 1};
  auto [tx, rx] = rt::channel<ipc::Event>(runtime.executor());
  client::Pending pending;
  client::Said said;
  client::handle_line(pending, said, R"({"event":"deliver","key":"k","ids":["1"],"text":"hi"})", &tx);
  client::handle_line(pending, said, R"({"event":"other","key":"k","ids":["1"],"text":"hi"})", &tx);
  client::handle_line(pending, said, "garbage", &tx);
  client::handle_line(pending, said, R"({"event":"deliver","key":"k","ids":["2"],"text":"x"})", nullptr);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (ipc::Deliver{"k", {"1"}, "hi"}));
  EXPECT_FALSE(rx.try_recv());
  util::MutexLock lock(said.mu);
  EXPECT_FALSE(said.text);
}

// A reply resumes its request on the reading thread; the request goes on to lock the waiters again
// (another request on the connection, or its own clean-up), so the reader must have let go of them.
TEST(HandleLine, TheWaitingRequestResumesWithTheWaitersUnlocked) {
  asio::io_context io;  // one thread: the reply's receiver resumes inside handle_line
  client::Pending pending;
  client::Said said;
  auto [tx, rx] = rt::channel<ipc::Reply>(io.get_executor());
  {
    util::MutexLock lock(pending.mu);
    pending.waiters.emplace(7, std::move(tx));
  }
  std::optional<bool> unlocked;
  asio::co_spawn(
      io,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        auto reply = co_await rx.recv();
        EXPECT_TRUE(reply && reply->ok);
        unlocked = false;
        if (pending.mu.try_lock()) {
          unlocked = true;
          pending.mu.unlock();
        }
      },
      asio::detached);
  io.poll();  // the request waits
  asio::post(io, [&] { client::handle_line(pending, said, R"({"id":7,"ok":true})", nullptr); });
  io.run();
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_TRUE(*unlocked);
}

TEST(Timeouts, FollowTheOpTable) {
  using namespace ipc::req;
  const std::vector<std::pair<ipc::Request, unsigned>> cases = {
      {Register{}, 120}, {Who{}, 120},      {Inbox{}, 660},     {Unread{}, 120},   {Ask{}, 660},
      {Attach{}, 120},   {CreateTeam{}, 600}, {Join{}, 600},    {AutoJoin{}, 600}, {Proof{}, 600},
      {Invite{}, 600},   {Team{}, 120},     {Link{}, 600},      {Remove{}, 600},   {Leave{}, 600},
      {SetRelay{}, 600}, {Held{}, 120},     {Shutdown{}, 120},  {Hello{}, 120},    {StopWaiting{}, 120},
  };
  for (const auto& [request, secs] : cases) EXPECT_EQ(client::op_timeout_secs(request), secs) << ipc::op_word(request);
}

TEST(SendResult, PrintsOneLinePerRecipientAndASingleId) {
  ipc::SendResult r;
  r.recipients = {{"ann/x", "delivered", "line one\n\tline two"}, {"bob/y", "queued", std::string(400, 'n')}};
  r.ids = {"01J"};
  EXPECT_EQ(client::print_send_result(r),
            "→ ann/x: line one line two\n→ bob/y: " + std::string(300, 'n') + "\nmessage id 01J\n");
  r.ids = {"a", "b"};
  EXPECT_EQ(client::print_send_result(r).find("message id"), std::string::npos);
  EXPECT_EQ(client::print_send_result({{"z"}, {}}), "message id z\n");
}

struct LockProbe : ::testing::Test {
  fs::path dir;
  void SetUp() override {
    char tmpl[] = "/tmp/zn-client-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("ZEPHANOR_NETWORK_HOME", dir.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir); }
  int hold(const std::string& text) {
    std::ofstream(dir / "daemon.lock") << text;
    int fd = ::open((dir / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ::flock(fd, LOCK_EX);
    return fd;
  }
};

TEST_F(LockProbe, ReadsTheHoldersPid) {
  EXPECT_FALSE(client::daemon_running());  // no file
  std::ofstream(dir / "daemon.lock") << "123";
  EXPECT_FALSE(client::daemon_running());  // not locked
  struct Case {
    std::string text;
    std::optional<std::uint32_t> pid;
  };
  for (const auto& c : std::vector<Case>{{"123", 123},
                                         {" +4567\n", 4567},
                                         {"4294967295", 4294967295u},
                                         {"4294967296", std::nullopt},
                                         {"", std::nullopt},
                                         {"12a", std::nullopt},
                                         {"-1", std::nullopt}}) {
    int fd = hold(c.text);
    EXPECT_EQ(client::daemon_running(), c.pid) << "'" << c.text << "'";
    ::close(fd);
  }
}

// Whether this process holds an inotify descriptor: a client waiting for a daemon it did not start.
bool watching_a_folder() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(e.path(), link_ec).string() == "anon_inode:inotify") return true;
  }
  return false;
}

// A daemon started elsewhere (the login service, another client) holds the lock but does not listen
// yet: the client starts none of its own and connects as soon as that daemon's socket answers.
TEST_F(LockProbe, ADaemonStartedElsewhereIsMetWhenItListens) {
  const int lock = hold(std::to_string(::getpid()));
  rt::Runtime runtime{2, 2};
  auto c = client::new_client(runtime.executor(), std::nullopt, true);
  auto f = asio::co_spawn(runtime.executor(), client::connection(c), asio::use_future);
#ifdef __linux__
  ASSERT_TRUE(test::eventually(watching_a_folder)) << "the client never waited on the state folder";
#endif
  const int listener = test::listen_unix(util::socket_path(), 1);
  ASSERT_GE(listener, 0);
  ::chmod(util::socket_path().c_str(), 0600);  // as a daemon does once it listens
  const auto conn = f.get();
  EXPECT_EQ(conn.daemon_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(dir / "daemon.log")) << "the client started a daemon of its own";
  c.reset();
  ::close(listener);
  ::close(lock);
}

// Another client holds the start guard and its daemon takes longer than a client waits for others (a
// starved machine): this client waits on with it instead of failing, and connects once it listens.
TEST_F(LockProbe, AStartByAnotherClientIsWaitedForPastTheUsualLimit) {
  const int guard = ::open((dir / "daemon.start").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(guard, LOCK_EX), 0);
  rt::Runtime runtime{2, 2};
  auto c = client::new_client(runtime.executor(), std::nullopt, true);
  auto f = asio::co_spawn(runtime.executor(), client::connection(c), asio::use_future);
  // The other client's start outlasts the 5 s a client waits for a daemon it did not start. Time itself
  // must pass: that limit runs on the real clock, and nothing the client does shows it has passed.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const int lock = hold(std::to_string(::getpid()));
  const int listener = test::listen_unix(util::socket_path(), 1);
  ASSERT_GE(listener, 0);
  ::chmod(util::socket_path().c_str(), 0600);
  const auto conn = f.get();
  EXPECT_EQ(conn.daemon_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(fs::exists(dir / "daemon.log")) << "the client started a daemon of its own";
  c.reset();
  ::close(listener);
  ::close(lock);
  ::close(guard);
}

// One request line read from `fd` (what came before the end when no line end came).
std::string read_request_line(int fd) {
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

struct ReRegistration : LockProbe {};

// A daemon that refuses the re-registration of a saved session: the connection that failed to
// come up must end, not stay open with its reader running.
TEST_F(ReRegistration, AFailureClosesTheConnection) {
  const fs::path sock_path = util::socket_path();
  int listener = test::listen_unix(sock_path, 1);
  ASSERT_GE(listener, 0);
  std::atomic<bool> closed{false};
  std::thread daemon([&] {
    int c = ::accept(listener, nullptr, nullptr);
    read_request_line(c);
    char buf[4096];
    const std::string refusal = R"({"id":1,"ok":false,"error":"boom"})" "\n";
    (void)!::write(c, refusal.data(), refusal.size());
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 5000) == 1) {
      if (::read(c, buf, sizeof(buf)) <= 0) {
        closed = true;
        break;
      }
    }
    ::close(c);
  });
  {
    rt::Runtime runtime{2, 2};
    auto c = client::new_client(runtime.executor(), std::nullopt, false);
    ipc::SessionReg reg;
    reg.key = "k";
    reg.agent = "claude-code";
    reg.cwd = "/";
    {
      util::MutexLock lock(c->registrations_mu);
      c->registrations.emplace(reg.key, reg);
    }
    auto f = asio::co_spawn(runtime.executor(), client::connection(c), asio::use_future);
    try {
      f.get();
      ADD_FAILURE() << "the connection came up";
    } catch (const Error& e) {
      EXPECT_EQ(e.short_form(), "boom");
    }
    daemon.join();
  }
  ::close(listener);
  EXPECT_TRUE(closed);
}

}  // namespace

struct Repeat : LockProbe {};

// A daemon that ends a connection after reading a request, without answering (as one that is ending
// does): a request that is harmless to make twice goes once more on the next connection and gets that
// one's answer; any other fails with the closed connection and is never made again.
TEST_F(Repeat, OnlyHarmlessRequestsGoAgainAfterTheConnectionEnds) {
  const std::string name = "01JQ0000000000000000000000";
  struct Case {
    const char* what;
    ipc::Request request;
    bool again;
  };
  const std::vector<Case> cases = {
      {"a read", ipc::req::Held{}, true},
      {"an inbox peek", ipc::req::Inbox{"k", 0, true}, true},
      {"a named send", ipc::req::Send{"a", "b", "c", std::nullopt, true, false, {}, name}, true},
      {"a send without a name", ipc::req::Send{"a", "b", "c", std::nullopt, true, false, {}, std::nullopt}, false},
      {"an inbox read that marks mail read", ipc::req::Inbox{"k", 0, false}, false},
      {"leaving the team", ipc::req::Leave{true}, false},
      {"the team's link as it is", ipc::req::Link{false}, true},
      {"a new link, which ends the old one", ipc::req::Link{true}, false},
  };
  const fs::path sock_path = util::socket_path();
  rt::Runtime runtime{2, 2};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(sock_path);
    int listener = test::listen_unix(sock_path, 4);
    ASSERT_GE(listener, 0);
    std::vector<std::string> seen;
    std::thread daemon([&] {
      int first = ::accept(listener, nullptr, nullptr);
      seen.push_back(read_request_line(first));
      ::close(first);
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 500) != 1) return;
      int second = ::accept(listener, nullptr, nullptr);
      seen.push_back(read_request_line(second));
      const std::string reply = R"({"id":2,"ok":true,"result":"second"})" "\n";
      (void)!::write(second, reply.data(), reply.size());
      ::close(second);  // the answer is read before the end
    });
    auto client = client::new_client(runtime.executor(), std::nullopt, false);
    auto f = asio::co_spawn(runtime.executor(), client::request_json(client, c.request), asio::use_future);
    std::string outcome;
    try {
      outcome = f.get().dump();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    client.reset();
    daemon.join();
    ::close(listener);
    ASSERT_EQ(seen.size(), c.again ? 2u : 1u);
    EXPECT_EQ(outcome, c.again ? "\"second\"" : "network daemon connection closed");
    if (c.again) EXPECT_EQ(seen[1], std::string(seen[0]).replace(seen[0].find("\"id\":1"), 6, "\"id\":2"));
  }
}

struct Step : LockProbe {};

// A step of two requests whose daemon ends after answering the first (as one that restarts between a
// terminal's registration and its send): the second is not sent alone to the next daemon, where the
// first never happened; the whole step runs again there.
TEST_F(Step, ADaemonEndingMidwayRunsTheWholeStepAgainOnTheNext) {
  const fs::path sock_path = util::socket_path();
  fs::remove(sock_path);
  int listener = test::listen_unix(sock_path, 4);
  ASSERT_GE(listener, 0);
  std::vector<std::string> first_seen, second_seen;
  std::thread daemon([&] {
    auto reply = [](int fd, const std::string& line) {
      const std::string id = line.substr(line.find("\"id\":") + 5, line.find(',') - line.find("\"id\":") - 5);
      const std::string text = R"({"id":)" + id + R"(,"ok":true,"result":)" + id + "}\n";
      (void)!::write(fd, text.data(), text.size());
    };
    int first = ::accept(listener, nullptr, nullptr);
    first_seen.push_back(read_request_line(first));
    reply(first, first_seen.back());
    first_seen.push_back(read_request_line(first));
    ::close(first);  // ends before answering the second
    int second = ::accept(listener, nullptr, nullptr);
    for (int i = 0; i < 2; ++i) {
      second_seen.push_back(read_request_line(second));
      reply(second, second_seen.back());
    }
    ::close(second);  // the answers are read before the end
  });
  rt::Runtime runtime{2, 2};
  auto c = client::new_client(runtime.executor(), std::nullopt, false);
  int runs = 0;
  std::vector<std::string> answers;
  auto step = [&]() -> asio::awaitable<void> {
    co_await client::whole_step(c, [&]() -> asio::awaitable<void> {
      ++runs;
      answers.clear();
      answers.push_back((co_await client::request_json(c, ipc::req::Team{})).dump());
      answers.push_back((co_await client::request_json(c, ipc::req::Held{})).dump());
    });
  };
  asio::co_spawn(runtime.executor(), step(), asio::use_future).get();
  c.reset();
  daemon.join();
  ::close(listener);
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(first_seen.size(), 2u);
  EXPECT_EQ(first_seen[0], R"({"id":1,"op":"team"})");
  EXPECT_EQ(first_seen[1], R"({"id":2,"op":"held"})");
  ASSERT_EQ(second_seen.size(), 2u);
  EXPECT_EQ(second_seen[0], R"({"id":3,"op":"team"})");
  EXPECT_EQ(second_seen[1], R"({"id":4,"op":"held"})");
  EXPECT_EQ(answers, (std::vector<std::string>{"3", "4"}));
}

struct LongReply : LockProbe {};

// Reading 64 MiB under the sanitizers takes seconds, and on a loaded machine tens of them: the time limit
// is far beyond that, so only a reader that never gives up could fail this way.
asio::awaitable<ipc::Value> held_on_a_new_connection(client::ClientPtr c) {
  auto conn = co_await client::connection(c);
  co_return co_await client::request_within(*c, conn, ipc::req::Held{}, 240s);
}

// A reply line over the limit ends the connection: the waiting request fails at once instead of
// holding an ever-growing buffer until its time limit.
TEST_F(LongReply, ALineOverTheLimitEndsTheConnection) {
  const fs::path sock_path = util::socket_path();
  int listener = test::listen_unix(sock_path, 1);
  ASSERT_GE(listener, 0);
  std::thread daemon([&] {
    int c = ::accept(listener, nullptr, nullptr);
    char buf[4096];
    std::string got;
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof(buf));
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string chunk(1 << 20, 'x');
    std::size_t sent = 0;
    while (sent <= ipc::kMaxReplyLine) {
      ssize_t n = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    pollfd p{c, POLLIN, 0};
    while (::poll(&p, 1, 30000) == 1 && ::read(c, buf, sizeof(buf)) > 0) {
    }
    ::close(c);
  });
  {
    rt::Runtime runtime{2, 2};
    auto c = client::new_client(runtime.executor(), std::nullopt, false);
    auto f = asio::co_spawn(runtime.executor(), held_on_a_new_connection(c), asio::use_future);
    EXPECT_EQ(error_of(f), "network daemon connection closed");
  }
  daemon.join();
  ::close(listener);
}
