// Runs the real daemon in throw-away state folders and drives it over its socket. This program is its own
// daemon executable: run with `daemon` it is one (so the client's auto-start, which runs the current
// executable with `daemon`, starts it too).

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "cmd/stop.hpp"
#include "daemon/daemon.hpp"
#include "ipc/socket.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"
#include "rt/runtime.hpp"
#include "store/sqlite.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"
#include "temp_dir.hpp"
#include "flock_waiters.hpp"
#include "wait.hpp"
#include "daemon_ready.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zn::test::eventually;
using namespace zn;

namespace {

using zn::test::slurp;

std::string hmac_hex(const std::string& key_hex, const std::string& nonce) {
  unsigned char key[32];
  for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(std::stoi(key_hex.substr(2 * i, 2), nullptr, 16));
  std::string msg = "zephanor-network daemon hello v1\n" + nonce;
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  char hex[65];
  for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", out[i]);
  return std::string(hex, 64);
}

// A plain blocking line client, independent of the program's own client.
class Raw {
 public:
  explicit Raw(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
  // The next line, or "<eof>" / "<timeout>" (by default only past the hang guard).
  std::string line(int timeout_ms = static_cast<int>(std::chrono::milliseconds(zn::test::kHangGuard).count())) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout_ms) <= 0) return "<timeout>";
      char b[4096];
      ssize_t n = ::read(fd_, b, sizeof(b));
      if (n <= 0) return "<eof>";
      buf_.append(b, n);
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

struct DaemonTest : ::testing::Test {
  fs::path root, state;
  rt::Runtime runtime{2, 2};
  std::vector<proc::Child> daemons;

  void SetUp() override {
    char tmpl[] = "/tmp/zn-e2e-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = root / "state";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_NO_TRAY", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_UPDATE", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_SERVICE", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1", 1);
    // The daemon's relay-list fetch goes to a closed loopback port, never outside.
    ::setenv("ZEPHANOR_NETWORK_RELAY_LIST_HOST", "127.0.0.1:9", 1);
  }
  void TearDown() override {
    for (auto& d : daemons)
      if (!d.reaped()) {
        zn::test::end_with_children(d.pid());
        d.wait();
      }
    // a daemon started by the client's auto-start is not ours to hold: end it by its lock's pid
    zn::test::expect_all_ended(root, state);
    fs::remove_all(root);
  }

  fs::path sock() const { return state / "network.sock"; }

  proc::Child& start(bool service = false, const std::string& log_name = "daemon.err") {
    proc::Command cmd("/proc/self/exe", {"daemon"});
    cmd.program = fs::read_symlink("/proc/self/exe").string();
    if (service) cmd.args.push_back("--service");
    fs::create_directories(root);
    log_fds.emplace_back(::open((root / log_name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    zn::test::readiness_pipe(cmd);
    cmd.err = proc::Stdio::file(log_fds.back().get());
    daemons.push_back(proc::spawn(cmd));
    return daemons.back();
  }
  void start_and_wait() { ASSERT_TRUE(zn::test::listening(start())) << slurp(root / "daemon.err"); }
  std::vector<proc::Fd> log_fds;

  template <typename T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(runtime.executor(), std::move(a), asio::use_future).get();
  }
};

TEST_F(DaemonTest, HelloProofMatchesAnIndependentHmacOfTheKeyFile) {
  start_and_wait();
  std::string key = slurp(state / "ipc.key");
  ASSERT_EQ(key.size(), 64u);
  struct stat sb {};
  ASSERT_EQ(::stat((state / "ipc.key").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  Raw c(sock());
  c.send(R"({"id":1,"op":"hello","nonce":"00112233445566778899AABBCCDDEEFF"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":{"proof":")" +
                          hmac_hex(key, "00112233445566778899AABBCCDDEEFF") + R"("}})");
  c.send(R"({"id":2,"op":"hello","nonce":"0x112233445566778899"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":2,"ok":false,"error":"hello: the nonce must be 16 to 128 hex characters"})");
  c.send(R"({"id":3,"op":"held"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":3,"ok":true,"result":[]})");
  EXPECT_EQ(slurp(state / "daemon.lock"), std::to_string(daemons[0].pid()));
  EXPECT_EQ(client::daemon_running(), static_cast<std::uint32_t>(daemons[0].pid()));
  EXPECT_NE(slurp(root / "daemon.err").find("] listening on " + sock().string() + " as "), std::string::npos);
}

TEST_F(DaemonTest, BadLinesGetTheirRepliesAndTheConnectionStaysOpen) {
  start_and_wait();
  Raw c(sock());
  struct Case {
    std::string sent;
    std::string reply;
  };
  const std::vector<Case> table = {
      {"\n", R"({"id":0,"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 0"})"},
      {"  \r\n", R"({"id":0,"ok":false,"error":"bad request: EOF while parsing a value at line 1 column 2"})"},
      {"plain text\n", R"({"id":0,"ok":false,"error":"bad request: expected value at line 1 column 1"})"},
      {"{\"id\":-1,\"op\":\"held\"}\n",
       R"({"id":0,"ok":false,"error":"bad request: invalid value: integer `-1`, expected u64 at line 1 column 8"})"},
      {"{\"id\":1,\"op\":\"held\"} {}\n",
       R"({"id":0,"ok":false,"error":"bad request: trailing characters at line 1 column 22"})"},
      {"{\"id\":7}\r\n", R"({"id":7,"ok":false,"error":"bad request: missing field `op` at line 1 column 8"})"},
      {"{\"id\":8,\"op\":\"settle\",\"ids\":[]}\n",
       R"({"id":8,"ok":false,"error":"bad request: missing field `release` at line 1 column 31"})"},
      {"{\"id\":9,\"op\":\"hello\",\"nonce\":\"x\",\"nonce\":\"y\"}\n",
       R"({"id":9,"ok":false,"error":"bad request: duplicate field `nonce` at line 1 column 45"})"},
  };
  for (const auto& t : table) {
    c.send(t.sent);
    EXPECT_EQ(c.line(), t.reply) << t.sent;
  }
  c.send("{\"id\":10,\"op\":\"nope\"}\n");
  EXPECT_EQ(c.line().rfind(R"({"id":10,"ok":false,"error":"bad request: unknown variant `nope`, expected one of `register`)", 0),
            0u);
  // a defaulted flag sent as null is a bad request too
  c.send("{\"id\":11,\"op\":\"who\",\"all\":null}\n");
  std::string who = c.line();
  EXPECT_EQ(who.rfind(R"({"id":11,"ok":false,"error":"bad request: invalid type: null, expected a boolean)", 0), 0u)
      << who;
  c.send("{\"id\":12,\"op\":\"hello\",\"nonce\":\"0123456789abcdef\"}\n");
  EXPECT_EQ(c.line().rfind(R"({"id":12,"ok":true,"result":{"proof":")", 0), 0u);
  // a line that is not UTF-8 ends the connection
  c.send("\xff\xfe\n{\"id\":13,\"op\":\"hello\",\"nonce\":\"0123456789abcdef\"}\n");
  EXPECT_EQ(c.line(), "<eof>");
  // the daemon itself serves on
  Raw d(sock());
  d.send("{\"id\":1,\"op\":\"hello\",\"nonce\":\"0123456789abcdef\"}\n");
  EXPECT_EQ(d.line().rfind(R"({"id":1,"ok":true,)", 0), 0u);
}

TEST_F(DaemonTest, ASecondDaemonGivesWayWithoutTouchingTheKey) {
  start_and_wait();
  std::string key = slurp(state / "ipc.key");
  struct stat before {};
  ::stat((state / "ipc.key").c_str(), &before);
  auto& second = start(false, "second.err");
  // Gives way rather than waiting for the lock, which the first holds until the test ends.
  auto exit = second.wait();
  EXPECT_TRUE(exit.success());
  EXPECT_NE(slurp(root / "second.err").find("] another daemon is already running\n"), std::string::npos);
  EXPECT_EQ(slurp(state / "ipc.key"), key);
  struct stat after {};
  ::stat((state / "ipc.key").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  Raw c(sock());
  c.send(R"({"id":1,"op":"hello","nonce":"0123456789abcdef"})" "\n");
  EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":{"proof":")" + hmac_hex(key, "0123456789abcdef") + R"("}})");
}

// A start refused for a damaged machine key ends with status 1 and leaves no socket behind, nor the
// lock file when it made that file; a lock file that was there before stays.
TEST_F(DaemonTest, ARefusedStartRemovesWhatItCreated) {
  for (const bool lock_there : {false, true}) {
    SCOPED_TRACE(lock_there);
    fs::remove_all(state);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state / "machine.key") << "not a key";
    ::chmod((state / "machine.key").c_str(), 0600);
    if (lock_there) std::ofstream(state / "daemon.lock") << "1";
    auto exit = start().wait();
    EXPECT_EQ(exit.code, 1) << slurp(root / "daemon.err");
    EXPECT_FALSE(fs::exists(fs::symlink_status(sock())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(state / "vantor.sock")));
    EXPECT_EQ(fs::exists(state / "daemon.lock"), lock_there);
    EXPECT_FALSE(client::daemon_running());
  }
}

TEST_F(DaemonTest, ShutdownAnswersThenTheDaemonLeavesItsSocketAndExitsWithZero) {
  start_and_wait();
  Raw c(sock());
  c.send("{\"id\":5,\"op\":\"shutdown\"}\n");
  EXPECT_EQ(c.line(), R"({"id":5,"ok":true,"result":null})");
  EXPECT_TRUE(fs::exists(sock()));  // still there for about 150 ms
  auto exit = daemons[0].wait();
  EXPECT_EQ(exit.code, 0);
  EXPECT_FALSE(fs::exists(sock()));
  EXPECT_TRUE(fs::is_symlink(state / "vantor.sock"));
  EXPECT_TRUE(fs::exists(state / "daemon.lock"));
  EXPECT_FALSE(client::daemon_running());
}

// A clean stop leaves the store's write-ahead log empty; a log over its size at the start is set
// aside as daemon.log.1 and the daemon goes on in a fresh daemon.log.
TEST_F(DaemonTest, StopEmptiesTheWriteAheadLogAndAFullLogIsSetAsideAtTheStart) {
  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  const std::string filler(1 << 20, 'x');
  { std::ofstream(state / "daemon.log") << filler; }
  proc::Command cmd("/proc/self/exe", {"daemon"});
  cmd.program = fs::read_symlink("/proc/self/exe").string();
  log_fds.emplace_back(::open((state / "daemon.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  zn::test::readiness_pipe(cmd);
  cmd.err = proc::Stdio::file(log_fds.back().get());
  daemons.push_back(proc::spawn(cmd));
  ASSERT_TRUE(zn::test::listening(daemons.back())) << slurp(state / "daemon.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "daemon.log.1"); }));
  EXPECT_EQ(slurp(state / "daemon.log.1").rfind(filler, 0), 0u);
  EXPECT_LT(fs::file_size(state / "daemon.log"), 4096u);

  const fs::path wal = state / "network.db-wal";
  {
    // Written beside the daemon's own connection, which keeps the log from going with this one.
    auto db = store::Connection::open((state / "network.db").string());
    db.exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 50; ++i)
      db.exec("INSERT INTO kv VALUES ('test" + std::to_string(i) + "', '" + std::string(1000, 'y') + "')");
  }
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 50'000u);
  {
    Raw c(sock());
    c.send("{\"id\":5,\"op\":\"shutdown\"}\n");
    EXPECT_EQ(c.line(), R"({"id":5,"ok":true,"result":null})");
  }
  EXPECT_EQ(daemons[0].wait().code, 0);
  EXPECT_EQ(fs::file_size(wal), 0u);
  EXPECT_NE(slurp(state / "daemon.log").find("] listening on "), std::string::npos);
}

// Each connection costs the daemon two descriptors: started with a low soft limit (the usual 1,024 of
// a login, here 64) and a higher hard one, it raises its own and serves every client.
TEST_F(DaemonTest, ALowSoftLimitOfOpenFilesTurnsNoClientAway) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to tell";
  rlimit low = old;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  start();  // inherits the low limit
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(eventually([&] { return Raw(sock()).ok(); })) << slurp(root / "daemon.err");
  std::vector<std::unique_ptr<Raw>> clients;
  for (int i = 0; i < 100; ++i) {
    clients.push_back(std::make_unique<Raw>(sock()));
    ASSERT_TRUE(clients.back()->ok()) << i;
    clients.back()->send("{\"id\":1,\"op\":\"hello\",\"nonce\":\"0123456789abcdef\"}\n");
  }
  for (int i = 0; i < 100; ++i) {
    const std::string reply = clients[i]->line();
    if (reply.rfind(R"({"id":1,"ok":true,"result":{"proof":")", 0) != 0) {
      ADD_FAILURE() << "client " << i << ": " << reply << "\n" << slurp(root / "daemon.err");
      break;
    }
  }
}

TEST_F(DaemonTest, AServiceDaemonWaitsForTheLockAndTakesOver) {
  start_and_wait();
  std::string key1 = slurp(state / "ipc.key");
  auto& waiting = start(true, "service.err");
  ASSERT_TRUE(eventually([&] { return zn::test::someone_waits_for_lock(state / "daemon.lock"); }))
      << slurp(root / "service.err");
  EXPECT_FALSE(waiting.try_wait());
  EXPECT_EQ(slurp(state / "ipc.key"), key1);
  {
    Raw c(sock());
    c.send("{\"id\":1,\"op\":\"shutdown\"}\n");
    EXPECT_EQ(c.line(), R"({"id":1,"ok":true,"result":null})");
  }
  EXPECT_TRUE(eventually([&] { return slurp(state / "ipc.key") != key1 && Raw(sock()).ok(); }));
  EXPECT_EQ(client::daemon_running(), static_cast<std::uint32_t>(waiting.pid()));
}

TEST_F(DaemonTest, ClientWithAutoStartStartsADaemonAfterAKill9) {
  start_and_wait();
  daemons[0].kill(SIGKILL);
  daemons[0].wait();
  ASSERT_TRUE(fs::exists(sock()));  // left behind by the killed daemon
  // A child the daemon was starting (its relay-list fetch) holds a copy of the lock until it execs.
  EXPECT_TRUE(eventually([] { return !client::daemon_running(); }));

  auto c = client::new_client(std::nullopt, true);
  auto result = run(client::request_json(c, ipc::req::Hello{"0123456789abcdef"}));
  std::string key = slurp(state / "ipc.key");
  EXPECT_EQ(result.dump(), R"({"proof":")" + hmac_hex(key, "0123456789abcdef") + R"("})");
  auto pid = client::daemon_running();
  ASSERT_TRUE(pid);
  EXPECT_NE(*pid, static_cast<std::uint32_t>(daemons[0].pid()));
  EXPECT_NE(slurp(state / "daemon.log").find("] listening on "), std::string::npos);
  // a second request rides the same connection
  auto again = run(client::request_json(c, ipc::req::Hello{"0123456789abcdef"}));
  EXPECT_EQ(again, result);

  // stop ends it and waits for the lock
  EXPECT_TRUE(run(cmd::restart_daemon()));
  EXPECT_FALSE(client::daemon_running());
  EXPECT_FALSE(run(cmd::restart_daemon()));
}

// Clients that arrive while their daemon restarts (its answer sent, then its socket removed, then its
// lock released as it exits) all get their answer: from the old daemon, or after a retry from a new
// one that a waiting client starts once the lock is free.
TEST_F(DaemonTest, FiftyClientsStartedAcrossARestartAllSucceed) {
  start_and_wait();
  const std::string nonce = "0123456789abcdef";
  {
    Raw c(sock());
    c.send(R"({"id":1,"op":"shutdown"})" "\n");
    ASSERT_EQ(c.line(), R"({"id":1,"ok":true,"result":null})");
  }
  // A third of them arrive at each step of the restart: while the old daemon ends, once its socket is
  // gone (or it has exited already), and once it has exited, until a new one listens.
  const std::function<bool()> steps[] = {
      [] { return true; },
      [&] { return !fs::exists(sock()) || daemons[0].try_wait().has_value(); },
      [&] { return daemons[0].try_wait().has_value(); },
  };
  std::vector<std::future<ipc::Value>> answers;
  for (int i = 0; i < 50; ++i) {
    if (i % 17 == 0) ASSERT_TRUE(zn::test::eventually(steps[i / 17]));
    auto c = client::new_client(std::nullopt, true);
    answers.push_back(asio::co_spawn(runtime.executor(), client::request_json(c, ipc::req::Hello{nonce}),
                                     asio::use_future));
  }
  int failed = 0;
  for (auto& a : answers) {
    try {
      const ipc::Value v = a.get();
      EXPECT_TRUE(v.contains("proof")) << v.dump();
    } catch (const std::exception& e) {
      ++failed;
      ADD_FAILURE() << e.what();
    }
  }
  EXPECT_EQ(failed, 0) << slurp(state / "daemon.log");
  EXPECT_EQ(daemons[0].wait().code, 0);
  EXPECT_TRUE(client::daemon_running());
}

// The daemon's output goes to daemon.log, never through a link planted in its place.
TEST_F(DaemonTest, AutoStartRefusesALinkInPlaceOfTheLog) {
  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  std::ofstream(root / "precious") << "keep me";
  fs::create_symlink(root / "precious", state / "daemon.log");
  auto c = client::new_client(std::nullopt, true);
  try {
    run(client::request_json(c, ipc::req::Held{}));
    FAIL() << "started through the link";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "opening " + (state / "daemon.log").string() + ": Too many levels of symbolic links");
  }
  EXPECT_EQ(slurp(root / "precious"), "keep me");
  EXPECT_FALSE(client::daemon_running());
}

// Neither the daemon nor a client starting it uses a state folder others can write.
TEST_F(DaemonTest, AStateFolderOthersCanWriteIsRefused) {
  fs::create_directories(state);
  ::chmod(state.c_str(), 0777);
  const std::string why = "the state folder " + state.string() + " can be written by others (mode 777); `chmod 700 " +
                          state.string() + "` mends it";
  auto& d = start();
  std::optional<proc::Exit> exit;
  ASSERT_TRUE(eventually([&] { return (exit = d.try_wait()).has_value(); })) << "the daemon runs in an open folder";
  EXPECT_EQ(exit->code, 1);
  EXPECT_EQ(slurp(root / "daemon.err"), "Error: " + why + "\n");
  EXPECT_FALSE(fs::exists(state / "daemon.lock"));
  auto c = client::new_client(std::nullopt, true);
  try {
    run(client::request_json(c, ipc::req::Held{}));
    FAIL() << "started in an open folder";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), why);
  }
  EXPECT_FALSE(fs::exists(state / "daemon.log"));
}

TEST_F(DaemonTest, ClientWithoutAutoStartFailsAtOnce) {
  auto c = client::new_client(std::nullopt, false);
  try {
    run(client::request_json(c, ipc::req::Held{}));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "the network daemon isn't running");
  }
  EXPECT_FALSE(fs::exists(state / "daemon.log"));
}

TEST_F(DaemonTest, ClientMatchesPipelinedRepliesById) {
  start_and_wait();
  auto c = client::new_client(std::nullopt, false);
  std::vector<std::future<ipc::Value>> fs_;
  for (int i = 0; i < 50; ++i) {
    std::string nonce = "0123456789abcd" + std::string(1, "0123456789"[i % 10]) + std::string(1, "abcdef"[i % 6]);
    fs_.push_back(asio::co_spawn(runtime.executor(), client::request_json(c, ipc::req::Hello{nonce}), asio::use_future));
  }
  std::string key = slurp(state / "ipc.key");
  for (int i = 0; i < 50; ++i) {
    std::string nonce = "0123456789abcd" + std::string(1, "0123456789"[i % 10]) + std::string(1, "abcdef"[i % 6]);
    EXPECT_EQ(fs_[i].get()["proof"], hmac_hex(key, nonce));
  }
  // the daemon's error text reaches the caller unchanged
  try {
    run(client::request_json(c, ipc::req::Hello{"short"}));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "hello: the nonce must be 16 to 128 hex characters");
  }
}

// A daemon killed outright leaves its write-ahead log at its largest; the next one empties it as it
// opens the store, not only at its own clean stop.
TEST_F(DaemonTest, TheWriteAheadLogAKilledDaemonLeftIsEmptiedAtTheNextStart) {
  start_and_wait();
  const fs::path wal = state / "network.db-wal";
  {
    // Written beside the daemon's own connection, which keeps the log from going with this one.
    auto db = store::Connection::open((state / "network.db").string());
    db.exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 50; ++i)
      db.exec("INSERT INTO kv VALUES ('test" + std::to_string(i) + "', '" + std::string(1000, 'y') + "')");
  }
  daemons[0].kill(SIGKILL);
  daemons[0].wait();
  ASSERT_GT(fs::file_size(wal), 50'000u);
  ASSERT_TRUE(eventually([] { return !client::daemon_running(); }));
  start_and_wait();
  EXPECT_EQ(fs::file_size(wal), 0u);
  auto db = store::Connection::open((state / "network.db").string());
  auto st = db.prepare("SELECT count(*) FROM kv WHERE key LIKE 'test%'");
  st.step();
  EXPECT_EQ(st.integer(0), 50);  // what the log held is in the store
}

// daemon.log is set aside as soon as a line takes it past its size, not at the next minute's check.
TEST_F(DaemonTest, TheLogIsSetAsideWhenALineTakesItPastItsSize) {
  fs::create_directories(state);
  ::chmod(state.c_str(), 0700);
  const std::string filler((1 << 20) - 16, 'x');  // under the limit at the start, past it after one line
  { std::ofstream(state / "daemon.log") << filler; }
  proc::Command cmd("/proc/self/exe", {"daemon"});
  cmd.program = fs::read_symlink("/proc/self/exe").string();
  log_fds.emplace_back(::open((state / "daemon.log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  cmd.out = proc::Stdio::file(log_fds.back().get());
  cmd.err = proc::Stdio::file(log_fds.back().get());
  daemons.push_back(proc::spawn(cmd));
  ASSERT_TRUE(eventually([&] { return Raw(sock()).ok(); })) << slurp(state / "daemon.log");
  ASSERT_TRUE(eventually([&] { return fs::exists(state / "daemon.log.1"); }));
  const std::string older = slurp(state / "daemon.log.1");
  EXPECT_EQ(older.rfind(filler, 0), 0u);
  EXPECT_GE(older.size(), std::size_t{1} << 20);
  // The next lines go to a fresh file.
  { Raw(sock()).send("{\"id\":1,\"op\":\"shutdown\"}\n"); }
  EXPECT_EQ(daemons[0].wait().code, 0);
  EXPECT_LT(fs::file_size(state / "daemon.log"), 4096u);
}

// A clean-up that removes the daemon's socket, or puts another file in its place, would leave a daemon
// that holds its lock and that no client can reach: it binds its socket again on its next tick and says
// why in its log.
TEST_F(DaemonTest, ASocketRemovedOrReplacedUnderTheDaemonIsBoundAgain) {
  struct Case {
    const char* name;
    bool replace;  // a regular file in its place, else nothing
    const char* logged;
  };
  const std::vector<Case> cases = {{"removed", false, " was removed; listening there again"},
                                   {"replaced", true, " is no longer this daemon's socket; listening there again"}};
  start_and_wait();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::unlink(sock().c_str()), 0);
    if (c.replace) std::ofstream(sock()) << "not a socket";
    const std::string line = "the socket " + sock().string() + c.logged;
    ASSERT_TRUE(eventually([&] { return slurp(root / "daemon.err").find(line) != std::string::npos; }))
        << slurp(root / "daemon.err");
    Raw r(sock());
    ASSERT_TRUE(r.ok());
    r.send("{\"id\":2,\"op\":\"held\"}\n");
    EXPECT_EQ(r.line(), R"({"id":2,"ok":true,"result":[]})");
    EXPECT_EQ(client::daemon_running(), static_cast<std::uint32_t>(daemons[0].pid()));
  }
}

// A process that holds daemon.lock with no socket to be reached on: a client says so and names it, and
// `stop` ends it by the process id in the lock.
TEST_F(DaemonTest, AClientNamesALockHolderWithoutASocketAndStopEndsIt) {
  proc::Command cmd("/proc/self/exe", {"hold-lock"});
  cmd.program = fs::read_symlink("/proc/self/exe").string();
  cmd.out = proc::Stdio::pipe();
  daemons.push_back(proc::spawn(cmd));
  auto& holder = daemons.back();
  char ready = 0;
  ASSERT_EQ(::read(holder.stdout_pipe().get(), &ready, 1), 1);  // the lock is held
  const std::string pid = std::to_string(holder.pid());
  ASSERT_EQ(client::daemon_running(), static_cast<std::uint32_t>(holder.pid()));

  auto c = client::new_client(std::nullopt, true);
  try {
    run(client::request_json(c, ipc::req::Held{}));
    FAIL() << "reached a daemon";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "the network daemon (process " + pid + ", holding " + (state / "daemon.lock").string() +
                                  ") has no socket: " + sock().string() +
                                  " is gone; `zephanor-network stop` ends it and the next command starts a new one");
  }
  EXPECT_TRUE(run(cmd::restart_daemon()));
  EXPECT_EQ(holder.wait().signal, SIGTERM);
  EXPECT_FALSE(client::daemon_running());
  EXPECT_FALSE(run(cmd::restart_daemon()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "hold-lock") {
    // Holds the daemon's lock as a daemon would, without a socket, until it is ended.
    zn::util::ensure_state_dir();
    auto lock = zn::util::lock_file(zn::util::state_dir() / "daemon.lock", false);
    if (!lock) return 1;
    if (::write(STDOUT_FILENO, "1", 1) != 1) return 1;
    for (;;) ::pause();
  }
  if (argc >= 2 && std::string(argv[1]) == "daemon") {
    std::signal(SIGPIPE, SIG_IGN);
    bool service = argc >= 3 && std::string(argv[2]) == "--service";
    zn::rt::Runtime rt;
    try {
      rt.block_on(zn::daemon::run(service));
    } catch (...) {
      std::string text = "Error: " + zn::Error::from_current_exception().short_form() + "\n";
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
      ::_exit(1);
    }
    rt.shutdown();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
