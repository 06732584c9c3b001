// The hook's one-shot daemon connection against a stand-in daemon on a socket of the test's own.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "client/oneshot.hpp"
#include "rt/error.hpp"
#include "unix_socket.hpp"
#include "unread.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using namespace zn;
using namespace std::chrono_literals;

namespace {

// Runs client::OneShot against a thread that plays the daemon on a Unix socket in a temporary
// folder made for each test. serve() starts that thread, which takes one connection, records each
// request line in `requests` and lets the test's own function write the reply. `requests` has no
// lock, so a test reads it only after joining the thread. The thread ends when that function
// returns false or the client closes its end, and one of these must happen before a join.
struct OneShotTest : ::testing::Test {
  fs::path dir, sock;
  int listener = -1;
  std::thread daemon;
  std::vector<std::string> requests;  // the lines the stand-in read, in order

  void SetUp() override {
    // mkdtemp writes the chosen name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/zn-oneshot-XXXXXX";
    dir = ::mkdtemp(tmpl);
    sock = dir / "network.sock";
  }
  void TearDown() override {
    // The thread uses both the listener and `requests`, so it is joined before either is touched.
    if (daemon.joinable()) daemon.join();
    if (listener >= 0) ::close(listener);
    // TearDown can run more than once in a test; -1 keeps a later run from closing a descriptor
    // number that has been reused.
    listener = -1;
    requests.clear();
    fs::remove_all(dir);
  }

  // A stand-in daemon taking one connection: for each request line it reads, `answer` gets the line
  // and the descriptor to write to; it returns false to close the connection.
  void serve(std::function<bool(const std::string&, int)> answer) {
    // Listening starts before the thread does, so a client can connect as soon as serve returns
    // and waits in the queue until accept.
    listener = test::listen_unix(sock, 4);
    ASSERT_GE(listener, 0);
    daemon = std::thread([this, answer] {
      int c = ::accept(listener, nullptr, nullptr);
      std::string got;
      char buf[4096];
      for (;;) {
        // One read may bring several lines or part of one: "a\nb" gives "a" now, and "b" stays in
        // `got` until its line feed comes.
        const auto nl = got.find('\n');
        if (nl != std::string::npos) {
          requests.push_back(got.substr(0, nl));
          got.erase(0, nl + 1);
          if (!answer(requests.back(), c)) break;
          continue;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    });
  }
};

void say(int fd, const std::string& bytes) { (void)!::write(fd, bytes.data(), bytes.size()); }

// Turns a reply or an Error into one string, so a table can hold either as the expected value.
std::string outcome(client::OneShot& conn, std::chrono::milliseconds limit = 10s) {
  try {
    return conn.request(ipc::req::Held{}, std::chrono::steady_clock::now() + limit).dump();
  } catch (const Error& e) {
    return "error: " + e.short_form();
  }
}

TEST_F(OneShotTest, TheReplyToItsOwnIdIsTheOneTaken) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each written once the client has read the one before
    std::string want;
  };
  const std::vector<Case> cases = {
      {"past an event and another id's reply",
       {"{\"event\":\"deliver\",\"key\":\"k\",\"ids\":[\"m\"],\"text\":\"t\"}\n"
        "{\"id\":7,\"ok\":true,\"result\":1}\n{\"id\":1,\"ok\":true,\"result\":{\"x\":1}}\n"},
       R"({"x":1})"},
      {"a line cut in pieces, with a carriage return", {"{\"id\":1,\"ok\":", "true,\"result\":[2]}\r\n"}, "[2]"},
      {"no result reads as null", {"{\"id\":1,\"ok\":true}\n"}, "null"},
      {"a line that is not JSON is passed over", {"hello\n{\"id\":1,\"ok\":true,\"result\":3}\n"}, "3"},
      {"a failure gives its text", {"{\"id\":1,\"ok\":false,\"error\":\"boom\",\"code\":\"c\"}\n"}, "error: boom"},
      {"the end of the connection first", {"{\"id\":2,\"ok\":true}\n"}, "error: network daemon connection closed"},
      {"a line that is not UTF-8 ends the stream", {"\xc3\x28\n{\"id\":1,\"ok\":true}\n"},
       "error: network daemon connection closed"},
      {"a last line without its line feed", {"{\"id\":1,\"ok\":true,\"result\":4}"}, "4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already called SetUp once, so each round first clears the folder,
    // listener and thread of the one before.
    TearDown();
    SetUp();
    serve([&c](const std::string&, int fd) {
      for (const auto& w : c.writes) {
        say(fd, w);
        // Without this wait both pieces of the cut line could arrive in a single read, and joining
        // them would go untested.
        test::eventually([fd] { return test::unread_by_reader(fd) == 0; });
      }
      return false;
    });
    auto conn = client::OneShot::connect_to(sock);
    ASSERT_TRUE(conn);
    EXPECT_EQ(outcome(*conn), c.want);
    daemon.join();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], R"({"id":1,"op":"held"})");
  }
}

TEST_F(OneShotTest, TwoRequestsShareTheConnectionWithTheirOwnIds) {
  serve([](const std::string& line, int fd) {
    // The id starts after the six characters {"id": and ends at the first comma; with id 2 the
    // comma is at index 7, so one character is taken.
    const std::string id = line.substr(6, line.find(',') - 6);
    say(fd, "{\"id\":" + id + ",\"ok\":true,\"result\":" + id + "}\n");
    return true;
  });
  auto conn = client::OneShot::connect_to(sock);
  ASSERT_TRUE(conn);
  EXPECT_EQ(outcome(*conn), "1");
  EXPECT_EQ(outcome(*conn), "2");
  conn.reset();  // the stand-in reads the end and stops
  daemon.join();
  EXPECT_EQ(requests, (std::vector<std::string>{R"({"id":1,"op":"held"})", R"({"id":2,"op":"held"})"}));
}

TEST_F(OneShotTest, ADaemonThatSaysNothingIsGivenUpAtTheDeadline) {
  std::promise<void> release;
  // serve takes a std::function, which needs a copyable callable; a shared future can be copied
  // into the lambda, a plain one can't.
  auto released = release.get_future().share();
  serve([released](const std::string&, int) {
    released.wait();
    return false;
  });
  auto conn = client::OneShot::connect_to(sock);
  ASSERT_TRUE(conn);
  // Taken before outcome() works out its deadline, so a request that waits for the deadline can't
  // measure under 300ms.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(*conn, 300ms), "error: no answer from the network daemon in time");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // the daemon answers nothing until released
  release.set_value();
}

TEST_F(OneShotTest, NoConnectionWhereNoDaemonAnswers) {
  EXPECT_FALSE(client::OneShot::connect_to(sock));  // nothing there
  std::ofstream(sock) << "x";
  EXPECT_FALSE(client::OneShot::connect_to(sock));  // not a socket
  fs::remove(sock);
  ::close(test::listen_unix(sock, 1));  // a socket nobody listens on any more
  // Closing a listener leaves its socket file in place, so here the path exists but the connection
  // is refused.
  EXPECT_FALSE(client::OneShot::connect_to(sock));
}

}  // namespace
