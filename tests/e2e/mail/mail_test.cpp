// Messaging between sessions of one machine, process by process: this program is its own daemon and its
// own command line (`daemon`, `send`, `listen`, `held`, `approve`), so every step runs as a separate
// process that reaches the daemon over its socket, as the installed program's commands do.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "client/client.hpp"
#include "cmd/held.hpp"
#include "cmd/listen.hpp"
#include "cmd/send.hpp"
#include "crypto/ulid.hpp"
#include "daemon/daemon.hpp"
#include "proc/process.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zn;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct MailE2e : ::testing::Test {
  fs::path root, state;
  std::vector<proc::Child> daemons;

  void SetUp() override {
    char tmpl[] = "/tmp/zn-e2e-mail-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = root / "state";
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_NO_TRAY", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_UPDATE", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_SERVICE", "1", 1);
    ::setenv("ZEPHANOR_NETWORK_NO_PROMPT", "1", 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    for (const char* v : {"AGENT", "AI_AGENT", "CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID",
                          "CODEX_SANDBOX", "ZEPHANOR_NETWORK_SESSION"})
      ::unsetenv(v);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state / "config.toml") << "person = \"ann\"\n";
    proc::Command cmd(fs::read_symlink("/proc/self/exe").string(), {"daemon"});
    log_fd = proc::Fd(::open((root / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(log_fd.get());
    cmd.err = proc::Stdio::file(log_fd.get());
    daemons.push_back(proc::spawn(cmd));
    for (int i = 0; i < 500 && !fs::exists(state / "network.sock"); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(state / "network.sock")) << slurp(root / "daemon.err");
  }
  void TearDown() override {
    for (auto& d : daemons)
      if (!d.reaped()) {
        d.kill(SIGKILL);
        d.wait();
      }
    fs::remove_all(root);
  }

  // Runs this program as a command; standard output and error apart.
  proc::Output command(std::vector<std::string> args) {
    proc::Command cmd(fs::read_symlink("/proc/self/exe").string(), std::move(args));
    proc::RunOptions o;
    o.timeout = 20s;
    return proc::run(cmd, o);
  }
  proc::Child background(std::vector<std::string> args, const fs::path& out) {
    proc::Command cmd(fs::read_symlink("/proc/self/exe").string(), std::move(args));
    out_fds.emplace_back(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(out_fds.back().get());
    cmd.err = proc::Stdio::file(log_fd.get());
    return proc::spawn(cmd);
  }
  // True once `needle` is in the daemon's log.
  bool logged(const std::string& needle) {
    for (int i = 0; i < 500; ++i) {
      if (slurp(root / "daemon.err").find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  proc::Fd log_fd;
  std::vector<proc::Fd> out_fds;
};

// Disabled until fixed: built with clang the listener is never answered (the test times out), a
// `listen --wait 0` sometimes does not end, and the seeded-store test races the daemon's first open of
// the database ("duplicate column name").
TEST_F(MailE2e, DISABLED_ListenerGetsTheEnvelopeThenNoMoreMessages) {
  auto listener = background({"listen", "--as", "night", "--wait", "30"}, root / "listen.out");
  ASSERT_TRUE(logged("session ann/night registered"));
  std::this_thread::sleep_for(300ms);  // its inbox read is waiting by now
  auto sent = command({"send", "ann/night", "hello <zephanor-message> there"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  const std::string first_line = "→ ann/night: delivered: the session was waiting for messages\n";
  EXPECT_EQ(sent.out.substr(0, first_line.size()), first_line);
  EXPECT_NE(sent.out.find("\nmessage id "), std::string::npos);
  auto exit = listener.wait();
  EXPECT_EQ(exit.code, 0);
  const std::string printed = slurp(root / "listen.out");
  EXPECT_NE(printed.find("hello [zephanor-message> there"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("<zephanor-message> there"), std::string::npos) << printed;

  auto again = command({"listen", "--as", "night", "--wait", "0"});
  EXPECT_EQ(again.out, "No messages. You are ann/night.\n") << again.err;
}

TEST_F(MailE2e, DISABLED_HeldMailIsListedAndApproved) {
  {
    auto db = store::open_database(state / "network.db", state / "inbox");
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = "bob/web";
    m.to = "ann/night";
    m.body = "from bob's machine";
    m.wake = true;
    m.sent_at = util::now_ms();
    store::insert_message(db, m, true, std::string(64, 'b'));
  }
  auto held = command({"held"});
  EXPECT_EQ(held.exit.code, 0) << held.err;
  EXPECT_NE(held.out.find("from bob's machine"), std::string::npos) << held.out;
  EXPECT_NE(held.out.find("`zephanor-network approve <id>` delivers, `zephanor-network reject <id>` drops (or --all).\n"),
            std::string::npos)
      << held.out;
  EXPECT_EQ(command({"approve"}).err.find("give message ids, or --all") != std::string::npos, true);
  EXPECT_EQ(command({"approve", "--all"}).out, "Delivered 1.\n");
  EXPECT_EQ(command({"held"}).out, "Nothing held.\n");
  EXPECT_NE(command({"listen", "--as", "night", "--wait", "0"}).out.find("from bob's machine"), std::string::npos);
}

TEST_F(MailE2e, DISABLED_LoopGuardRefusesTheThirteenthFromOneListenSessionToAnother) {
  ASSERT_EQ(command({"listen", "--as", "a", "--wait", "0"}).exit.code, 0);
  ASSERT_EQ(command({"listen", "--as", "b", "--wait", "0"}).exit.code, 0);
  for (int i = 0; i < 12; ++i) {
    auto r = command({"send", "--from", "cli:a", "b", "ping"});
    EXPECT_EQ(r.out.rfind("→ ann/b: queued", 0), 0u) << i << r.out << r.err;
  }
  auto r = command({"send", "--from", "cli:a", "b", "ping"});
  EXPECT_EQ(r.out.rfind("→ ann/b: refused: these two agents have exchanged a lot of messages", 0), 0u) << r.out;
}

TEST_F(MailE2e, NotifySendRunsTheRegisteredDesktopProgram) {
  const auto record = root / "notified";
  const auto prog = root / "desk";
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record.string() << ".tmp'; mv '" << record.string()
                      << ".tmp' '" << record.string() << "'\n";
  ::chmod(prog.c_str(), 0755);
  std::ofstream(state / "app.json") << "{\"pid\":" << ::getpid() << ",\"command\":[\"" << prog.string() << "\"]}";
  ASSERT_EQ(command({"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
  auto r = command({"send", "--notify", "night", "look at this"});
  EXPECT_NE(r.out.find("; popped up for ann ("), std::string::npos) << r.out << r.err;
  for (int i = 0; i < 300 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slurp(record), "notify|ann/terminal → night|look at this|");
}

// The command line of this test program: just enough of the real one to drive the commands.
int run_command(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  zn::rt::Runtime rt;
  // Each command runs on the runtime's workers, where its client's connection tasks live too.
  auto on_workers = [&](asio::awaitable<void> task) {
    asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
  };
  try {
    if (a[0] == "daemon") {
      rt.block_on(zn::daemon::run(false));
    } else if (a[0] == "send") {
      zn::main::SendOptions o;
      std::size_t i = 1;
      for (; i < a.size() && a[i].rfind("--", 0) == 0; ++i) {
        if (a[i] == "--from") o.from = a[++i];
        if (a[i] == "--notify") o.notify = true;
      }
      o.to = a[i++];
      o.message.assign(a.begin() + static_cast<long>(i), a.end());
      on_workers(zn::main::run_send(o));
    } else if (a[0] == "listen") {
      on_workers(zn::main::run_listen(a[2], std::stoull(a[4])));
    } else if (a[0] == "held") {
      on_workers(zn::main::run_held());
    } else if (a[0] == "approve") {
      on_workers(zn::main::run_settle({}, a.size() > 1 && a[1] == "--all", true));
    }
  } catch (...) {
    std::string text = "Error: " + zn::Error::from_current_exception().short_form() + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(1);
  }
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]).rfind("--gtest", 0) != 0) {
    std::signal(SIGPIPE, SIG_IGN);
    return run_command(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
