#include <gtest/gtest.h>
#include <sys/file.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "rt/runtime.hpp"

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
    for (int i = 0; i < 500; ++i) {
      if (auto l = sent->try_recv()) return *l;
      std::this_thread::sleep_for(2ms);
    }
    return "<none>";
  }
  std::future<ipc::Value> start(ipc::Request r, std::chrono::milliseconds limit = 5s) {
    return asio::co_spawn(runtime.executor(), client::request_within(*c, conn, std::move(r), limit), asio::use_future);
  }
  void answer(const std::string& line) { client::handle_line(*conn.pending, *conn.said, line, nullptr); }
};

std::string error_of(std::future<ipc::Value>& f) {
  try {
    f.get();
  } catch (const Error& e) {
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

TEST_F(ClientTest, FailureRepliesGiveTheirTextAndDropTheCode) {
  auto a = start(ipc::req::Held{});
  next_sent();
  answer(R"({"id":1,"ok":false,"error":"'x' is already in this team","code":"name_taken"})");
  EXPECT_EQ(error_of(a), "'x' is already in this team");
  auto b = start(ipc::req::Held{});
  next_sent();
  answer(R"({"id":2,"ok":false,"code":"whatever"})");
  EXPECT_EQ(error_of(b), "unknown error");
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
  std::lock_guard lock(conn.said->mu);
  EXPECT_EQ(conn.said->text, "");
}

TEST_F(ClientTest, TheEndOfTheConnectionEndsWaitingRequests) {
  auto a = start(ipc::req::Inbox{"k", 600});
  next_sent();
  {
    std::lock_guard lock(conn.pending->mu);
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
  EXPECT_FALSE(said.text);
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

}  // namespace
