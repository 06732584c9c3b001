// The daemon's relay-list refresh, on the real program with a fake curl first on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "jws_signer.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"
#include "run_program.hpp"
#include "wait.hpp"

namespace zn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zn::test::eventually;

const std::string kUrl = "https://127.0.0.1:9/network/relays.json";
// The fake curl writes one argument per line, so this is the whole recorded file. An argument
// added, dropped or moved in the daemon's call fails the comparison.
const std::string kArgs =
    "-q\n-fsS\n--proto\n=https\n--max-redirs\n0\n--max-time\n30\n-w\n%{response_code}\n" + kUrl + "\n";

// A file that isn't there yet reads as an empty string, so the polling checks can call this before
// the daemon has written anything.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The members initialise in the order they are declared: root needs tmp, and state needs root.
struct RelaysE2E : ::testing::Test {
  testing::TempDir tmp;
  fs::path root{tmp.path()};
  fs::path state = root / "state";
  std::map<std::string, std::string> env = testing::test_env(tmp.path());
  std::optional<proc::Child> daemon;

  void SetUp() override {
    fs::create_directories(root / "bin");
    fs::create_directories(state);
    fs::permissions(state, fs::perms::owner_all, fs::perm_options::replace);
    // The fake's folder comes first so that `curl` finds it. The rest of PATH stays because the
    // scripts also run `cat`.
    env["PATH"] = (root / "bin").string() + ":" + env["PATH"];
    // These are the keys of the same signer that relay_list() signs with, so its lists verify. The
    // temporary stream closes at the end of the statement, so the file is complete before a daemon
    // starts.
    std::ofstream(root / "keys.json") << zn::testing::shared_signer().jwks();
    env["ZEPHANOR_NETWORK_TRUSTED_KEYS"] = (root / "keys.json").string();
  }
  void TearDown() override {
    if (daemon && !daemon->reaped()) {
      daemon->kill(SIGKILL);
      daemon->wait();
    }
    zn::test::expect_all_ended(root, state);
  }

  // The fake curl: records its arguments, then runs `body`.
  void curl(const std::string& body) {
    // The body's standard output is what the daemon reads as curl's: the document, then the
    // response code that `-w` asks for. So `printf '{}200'` stands for the body `{}` with status
    // 200. Each run overwrites the args file, which holds the latest call only.
    std::ofstream f(root / "bin" / "curl");
    f << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (root / "args").string() << "\n" << body << "\n";
    // The script must be flushed and closed before the daemon tries to execute it.
    f.close();
    fs::permissions(root / "bin" / "curl", fs::perms::owner_all);
  }

  void start() {
    proc::Command cmd(ZN_BINARY, {"daemon"});
    // The daemon gets the variables in `env` and nothing from the shell that runs the tests.
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.env.emplace_back(k, v);
    cmd.out = proc::Stdio::null();
    cmd.err = proc::Stdio::pipe();
    daemon = proc::spawn(cmd);
    // Standard error is copied to a file by a thread of its own, so the daemon never blocks on it.
    int fd = daemon->stderr_pipe().release();
    // The thread owns the released descriptor and closes it at end of file, which comes once the
    // pipe's write end is closed. The file is opened for appending, so a second start() in one
    // test adds to the first daemon's log.
    std::thread([fd, path = root / "daemon.err"] {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        out.write(buf, n);
        // Without the flush, lines would sit in the stream's buffer while logged() polls the file.
        out.flush();
      }
      ::close(fd);
    }).detach();
  }
  std::string log() { return slurp(root / "daemon.err"); }
  bool logged(const std::string& s) { return log().find(s) != std::string::npos; }
};

// The list expires 86,400 seconds, one day, after it is issued: an `iat` of 1000 gives an `exp` of
// 87400. Doubled braces are fmt's escape for a single one.
std::string relay_list(std::int64_t iat) {
  std::string payload = fmt::format(
      R"({{"iss":"https://zephanor.net/network/relays","aud":"zephanor-network","iat":{},"exp":{},"relays":[{{"url":"https://r1.example.com"}}]}})",
      iat, iat + 86'400);
  return fmt::format(R"({{"signed":"{}"}})", zn::testing::shared_signer().sign("zephanor-network-relays", payload));
}

std::int64_t now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST_F(RelaysE2E, EachFailureLogsItsLineAndKeepsTheCache) {
  const std::string tail = "; keeping the relays this machine has\n";
  struct Case {
    const char* what;
    std::string script;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"404", "printf 404", "] relays: fetching " + kUrl + ": HTTP 404" + tail},
      {"curl fails", "echo 'curl: (7) Failed to connect' >&2; exit 7",
       "] relays: fetching " + kUrl + ": curl: (7) Failed to connect" + tail},
      {"bad body", "printf '{}200'", "] relays: the relay list isn't one: missing field `signed` at line 1 column 2" + tail},
      {"older", "cat " + (root / "older.json").string() + "; printf 200",
       "] relays: the relay list is older than the one this machine has" + tail},
  };
  const std::string held = relay_list(now_s() - 10);
  // Issued 990 seconds before the held list, yet signed by the same key and far from its expiry,
  // so its age is the one thing that sets it apart.
  std::ofstream(root / "older.json") << relay_list(now_s() - 1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same cache with no args file or log, so nothing left by the case
    // before can satisfy its checks.
    std::ofstream(state / "relays.json") << held;
    fs::remove(root / "args");
    fs::remove(root / "daemon.err");
    curl(c.script);
    start();
    ASSERT_TRUE(eventually([&] { return logged(c.line); })) << log();
    EXPECT_EQ(slurp(root / "args"), kArgs);
    EXPECT_EQ(slurp(state / "relays.json"), held);
    daemon->kill(SIGKILL);
    daemon->wait();
  }
}

TEST_F(RelaysE2E, AGoodListIsStoredAndAnUnknownKeyFileIsReported) {
  const std::string doc = relay_list(now_s());
  std::ofstream(root / "list.json") << doc;
  curl("cat " + (root / "list.json").string() + "; printf 200");
  start();
  // The stored file must equal the served document byte for byte, signature wrapper included.
  ASSERT_TRUE(eventually([&] { return slurp(state / "relays.json") == doc; })) << log();
  EXPECT_FALSE(logged("relays:"));
  daemon->kill(SIGKILL);
  daemon->wait();

  // With the cache gone, the last check can tell that a list whose key is unknown is not written.
  // The fake curl still serves the same good list; only the key file's path changes.
  fs::remove(state / "relays.json");
  env["ZEPHANOR_NETWORK_TRUSTED_KEYS"] = (root / "missing.json").string();
  start();
  ASSERT_TRUE(eventually([&] {
    return logged("] relays: this relay list is signed with a key this version doesn't know (update zephanor-network); "
                  "keeping the relays this machine has\n");
  })) << log();
  EXPECT_TRUE(logged("] trusted keys: " + (root / "missing.json").string() + ": No such file or directory\n")) << log();
  EXPECT_FALSE(fs::exists(state / "relays.json"));
}

TEST_F(RelaysE2E, ATeamThatNamesItsRelayFetchesNothing) {
  testing::RunOptions o;
  o.program = ZN_TEST_LEDGER;
  o.args = {"--relay", "https://relay.example.com/", state.string() + "=ann/desk"};
  o.env = env;
  auto out = run_program(o);
  ASSERT_EQ(out.status, 0) << out.err;
  // If the daemon did call curl, this fake would leave an args file and the 404 would log a
  // "keeping the relays" line. The test checks that neither is there.
  curl("printf 404");
  start();
  ASSERT_TRUE(eventually([&] { return logged("] relays: the team names its relay; the relay list is not fetched\n"); }))
      << log();
  EXPECT_FALSE(fs::exists(root / "args"));
  EXPECT_FALSE(logged("keeping the relays")) << log();
}

}  // namespace
}  // namespace zn
