/*
 * Runs fetch_relay_list against a shell script that stands in for curl, so no test touches the
 * network. A test writes the script, calls fetch(), and then reads what is left on disk: the
 * stored relays.json, the arguments the script got and the pid it ran under. fetch() drives the
 * coroutine to its end on an io_context of its own and turns the outcome into a string, "ok" or
 * the error's short form. The script is found through PATH, which belongs to the whole process, so
 * SetUp and TearDown must change and restore it in pairs.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "list_docs.hpp"
#include "relays/relay_list.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::relays {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

const std::string kUrl = "https://lists.example.com/network/relays.json";

// A file that can't be opened reads as an empty string; alive() and the polling in
// ADroppedFetchKillsCurl count on that while the pid file doesn't exist yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A state folder and a fake curl first on PATH whose behaviour each test writes.
struct FetchTest : ::testing::Test {
  fs::path root;
  std::string old_path;
  void SetUp() override {
    trust_test_key();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zn-relays-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "bin");
    fs::create_directories(root / "state");
    // Copied, since setenv may invalidate the pointer getenv gave. The old value stays behind the
    // fake's folder on PATH because the scripts still need cat and sleep.
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (root / "bin").string().append(":").append(old_path).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path.c_str(), 1);
    fs::remove_all(root);
  }
  fs::path state() const { return root / "state"; }

  // The fake curl records its arguments and pid, then runs `body` (shell).
  void curl(const std::string& body) {
    // `$$` is the shell's pid. A body that starts its last command with `exec` keeps that pid, so
    // the pid file then names the long-running command itself.
    std::ofstream f(root / "bin" / "curl");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (root / "args").string() << "\necho $$ > " << (root / "pid").string()
      << "\n" << body << "\n";
    // Closed before it is run: the text must be flushed, and Linux can refuse to execute a file
    // that is still open for writing.
    f.close();
    fs::permissions(root / "bin" / "curl", fs::perms::owner_all);
  }
  // Prints the file `name` (written here) and then `status`, exit status `code`.
  void curl_printing(const std::string& content, const std::string& status, int code = 0) {
    // The content goes through a file, so quotes and percent signs in it need no shell escaping.
    // The temporary stream closes at the end of this statement, before any script can read the
    // file.
    std::ofstream(root / "body") << content;
    // The status follows the body with no newline between them, just as `-w %{response_code}`
    // would print it.
    curl("cat " + (root / "body").string() + "; printf '" + status + "'; exit " + std::to_string(code));
  }

  std::string fetch(const FetchLimits& limits = {}) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, fetch_relay_list(state(), kUrl, limits), asio::use_future);
    // Must come before get(): the coroutine runs on this thread, so waiting on the future first
    // would block forever.
    io.run();
    try {
      // Rethrows what the coroutine threw. Only Error becomes a string; another exception type
      // escapes and fails the test.
      fut.get();
      return "ok";
    } catch (const Error& e) {
      return e.short_form();
    }
  }
};

std::int64_t now_s() { return util::now_ms() / 1000; }

// The expiry is an hour from now whatever `iat` is, so a list made with an old `iat` can be
// refused for its age but not for having expired.
std::string list(std::int64_t iat, std::vector<std::string> urls = {"https://r1.example.com"}) {
  return served(claims(iat, now_s() + 3600, entries(urls)));
}

TEST_F(FetchTest, StoresAGoodListWithExactlyTheseArguments) {
  const std::string doc = list(now_s());
  curl_printing(doc, "200");
  EXPECT_EQ(fetch(), "ok");
  EXPECT_EQ(slurp(state() / "relays.json"), doc);
  // One argument per line, in order: adding, dropping or moving an option of the curl call fails
  // here.
  EXPECT_EQ(slurp(root / "args"),
            "-q\n-fsS\n--proto\n=https\n--max-redirs\n0\n--max-time\n30\n-w\n%{response_code}\n" + kUrl + "\n");
  auto cached = load_cached_relay_list(state());
  ASSERT_TRUE(cached);
  // The url was served without a final slash; the parsed form has one.
  EXPECT_EQ(cached->relays.at(0).text(), "https://r1.example.com/");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : fs::directory_iterator(state())) files += e.path().filename() != "relays.json";
  EXPECT_EQ(files, 0);
}

TEST_F(FetchTest, FailuresLeaveTheCacheAsItWas) {
  // 100 seconds old, which leaves room for the "older list" case at 200 seconds to be older while
  // still unexpired.
  const std::string held = list(now_s() - 100);
  std::ofstream(state() / "relays.json") << held;
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string want;
  };
  // `want` is searched for inside the error text. In "curl fails" the leading space of stderr has
  // to be trimmed, or the text after "fetching ...: " would not match. In "too much" the 65,540
  // bytes exceed 65,536 even with three status digits allowed for.
  const std::vector<Case> cases = {
      {"404 with success", [&] { curl_printing("", "404"); }, "fetching " + kUrl + ": HTTP 404"},
      {"short output", [&] { curl_printing("", "20"); }, "fetching " + kUrl + ": HTTP 20"},
      {"curl fails",
       [&] { curl("echo ' curl: (22) The requested URL returned error: 404 ' >&2; exit 22"); },
       "fetching " + kUrl + ": curl: (22) The requested URL returned error: 404"},
      {"curl fails without a word", [&] { curl("exit 6"); }, "fetching " + kUrl + ": curl exit status 6"},
      {"curl killed", [&] { curl("kill -9 $$"); }, "fetching " + kUrl + ": curl ended by signal 9"},
      {"too much", [&] { curl_printing(std::string(65'540, 'x'), ""); }, "fetching " + kUrl + ": stopped past 65536 bytes"},
      {"older list", [&] { curl_printing(list(now_s() - 200), "200"); }, "the relay list is older than the one this machine has"},
      {"bad list", [&] { curl_printing("{}", "200"); }, "the relay list isn't one: missing field `signed`"},
  };
  for (const auto& c : cases) {
    c.setup();
    // The second fetch() only runs when the check fails, since gtest evaluates the streamed
    // message only then.
    EXPECT_NE(fetch().find(c.want), std::string::npos) << c.what << ": " << fetch();
    EXPECT_EQ(slurp(state() / "relays.json"), held) << c.what;
  }
  fs::remove(root / "bin" / "curl");
  // With PATH then naming just this deleted folder, starting curl fails with ENOENT, and the error
  // comes without the "fetching" prefix.
  fs::remove(root / "bin");
  ::setenv("PATH", (root / "bin").c_str(), 1);  // no curl anywhere
  EXPECT_EQ(fetch(), "curl: No such file or directory");
}

TEST_F(FetchTest, SameIatIsStoredAndAnIdenticalBodyIsNotRewritten) {
  const std::int64_t iat = now_s() - 5;
  std::ofstream(state() / "relays.json") << list(iat, {"https://a.example.com", "https://b.example.com"});
  // Same `iat`, other bytes: only a strictly older list is refused, so this one has to replace the
  // first.
  const std::string reordered = list(iat, {"https://b.example.com", "https://a.example.com"});
  curl_printing(reordered, "200");
  EXPECT_EQ(fetch(), "ok");
  EXPECT_EQ(slurp(state() / "relays.json"), reordered);
  // Replacing a file by renaming another over it gives the path a new inode, so an unchanged
  // number after the second fetch shows that the file was not replaced.
  struct stat before {};
  ::stat((state() / "relays.json").c_str(), &before);
  EXPECT_EQ(fetch(), "ok");
  struct stat after {};
  ::stat((state() / "relays.json").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

// Signal 0 delivers nothing and only asks whether the pid exists. A killed child that nobody has
// waited for still exists, so a false result needs the fetch to have reaped it too.
bool alive(const fs::path& pid_file) {
  std::string pid = slurp(pid_file);
  return !pid.empty() && ::kill(std::stoi(pid), 0) == 0;
}

// The stand-in curl never ends by itself: the fetch coming back at all shows it gave up on it.
TEST_F(FetchTest, AHangingCurlIsKilled) {
  curl("exec sleep infinity");
  EXPECT_NE(fetch(FetchLimits{300ms, 300ms}).find("didn't arrive within"), std::string::npos);
  EXPECT_FALSE(alive(root / "pid"));
  // Output given, then no exit: the second limit.
  curl("printf 200; exec sleep infinity >&-");
  // Closing stdout with `>&-` ends the output while the process lives on. The first limit is the
  // long guard here, so the short second one is what runs out.
  EXPECT_NE(fetch(FetchLimits{zn::test::kHangGuard, 300ms}).find("didn't end within"), std::string::npos);
  EXPECT_FALSE(alive(root / "pid"));
}

TEST_F(FetchTest, ADroppedFetchKillsCurl) {
  curl("exec sleep 60");
  asio::io_context io;
  using namespace asio::experimental::awaitable_operators;
  // Dropped once curl is running (it has written its pid).
  auto curl_started = [&]() -> asio::awaitable<void> {
    asio::steady_timer t(io);
    // The shell creates the pid file before it writes into it, so the loop waits for content and
    // not for the file to exist.
    while (slurp(root / "pid").empty()) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  };
  // `||` cancels the side that is still running once the other succeeds, and resumes only when
  // both have finished. The fetch's own clean-up is therefore over before run() returns and the
  // pid is checked.
  auto race = [&]() -> asio::awaitable<void> { co_await (fetch_relay_list(state(), kUrl) || curl_started()); };
  auto fut = asio::co_spawn(io, race(), asio::use_future);
  io.run();
  fut.get();
  EXPECT_FALSE(alive(root / "pid"));
}

}  // namespace
}  // namespace zn::relays
