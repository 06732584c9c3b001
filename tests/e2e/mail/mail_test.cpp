// Messaging between sessions of one machine on the built program, process by process: a daemon of its
// own in a throw-away state folder, and every command (`send`, `listen`, `held`, `approve`, `reject`)
// a separate run of the program that reaches it over its socket.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "crypto/ulid.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"
#include "store/database.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "daemon_ready.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zn;

namespace {

using zn::test::slurp;

// The text after "message id " in a send's output, up to its line end.
std::string message_id(const std::string& out) {
  const auto at = out.find("message id ");
  if (at == std::string::npos) return {};
  const auto start = at + std::string("message id ").size();
  return out.substr(start, out.find('\n', start) - start);
}

struct MailE2e : ::testing::Test {
  fs::path root, state;
  proc::Child daemon;

  void SetUp() override {
    char tmpl[] = "/tmp/zn-e2e-mail-XXXXXX";
    root = ::mkdtemp(tmpl);
    state = root / "state";
    fs::create_directories(root / "home");
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("ZEPHANOR_NETWORK_HOME", state.c_str(), 1);
    for (const char* v : {"ZEPHANOR_NETWORK_NO_TRAY", "ZEPHANOR_NETWORK_NO_UPDATE", "ZEPHANOR_NETWORK_NO_SERVICE",
                          "ZEPHANOR_NETWORK_NO_MDNS", "ZEPHANOR_NETWORK_NO_PROMPT", "ZEPHANOR_NETWORK_NO_PORT_MAPPING"})
      ::setenv(v, "1", 1);
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    // The program by its name on PATH, as an installed one is: hints then name it so.
    fs::create_directories(root / "bin");
    fs::create_symlink(ZN_BINARY, root / "bin" / "zephanor-network");
    ::setenv("PATH", (root / "bin").string().append(":/usr/bin:/bin").c_str(), 1);
    // The daemon's relay-list fetch goes to a closed loopback port, never outside.
    ::setenv("ZEPHANOR_NETWORK_RELAY_LIST_HOST", "127.0.0.1:9", 1);
    for (const char* v : {"AGENT", "AI_AGENT", "CLAUDECODE", "CLAUDE_CODE_SESSION_ID", "CODEX_THREAD_ID",
                          "CODEX_SANDBOX", "ZEPHANOR_NETWORK_SESSION"})
      ::unsetenv(v);
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    std::ofstream(state / "config.toml") << "person = \"ann\"\n";
    log_fd = proc::Fd(::open((root / "daemon.err").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    proc::Command cmd = program({"daemon"});
    zn::test::readiness_pipe(cmd);
    cmd.err = proc::Stdio::file(log_fd.get());
    daemon = proc::spawn(cmd);
    ASSERT_TRUE(zn::test::listening(daemon)) << slurp(root / "daemon.err");
  }
  // The listener before the daemon: a `listen` whose daemon ends under it starts another. Then a
  // daemon a command started, which is no child of the test.
  void TearDown() override {
    for (auto* c : {&listener, &daemon})
      if (c->pid() > 0 && !c->reaped()) {
        c->kill(SIGKILL);
        c->wait();
      }
    EXPECT_TRUE(zn::test::end_daemon_of(state));
    zn::test::expect_none_left_running(root);
    fs::remove_all(root);
  }

  // The built program with `args`, run in the temp folder (outside any repository).
  proc::Command program(std::vector<std::string> args) {
    proc::Command cmd(ZN_BINARY, std::move(args));
    cmd.cwd = root;
    return cmd;
  }
  // Runs a command to its end; standard output and error apart.
  proc::Output command(std::vector<std::string> args) {
    proc::RunOptions o;
    o.timeout = 30s;
    return proc::run(program(std::move(args)), o);
  }
  // Starts a command whose standard output goes to `out`.
  void background(std::vector<std::string> args, const fs::path& out) {
    proc::Command cmd = program(std::move(args));
    out_fd = proc::Fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    cmd.out = proc::Stdio::file(out_fd.get());
    cmd.err = proc::Stdio::file(log_fd.get());
    listener = proc::spawn(cmd);
  }
  // True once `needle` is in the daemon's log.
  bool logged(const std::string& needle) {
    return zn::test::eventually([&] { return slurp(root / "daemon.err").find(needle) != std::string::npos; });
  }
  // A message from a teammate's machine, stored held as the inbound policy stores it.
  std::string seed_held(const std::string& body) {
    auto db = store::open_database(state / "network.db", state / "inbox");
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = "bob/web";
    m.to = "ann/night";
    m.body = body;
    m.wake = true;
    m.sent_at = util::now_ms();
    store::insert_message(db, m, true, std::string(64, 'b'));
    return m.id;
  }
  std::size_t stored_messages() {
    auto db = store::open_database(state / "network.db", state / "inbox");
    auto st = db.connection.prepare("SELECT count(*) FROM messages");
    st.step();
    return static_cast<std::size_t>(st.integer(0));
  }

  proc::Fd log_fd;
  proc::Fd out_fd;
  proc::Child listener;
};

TEST_F(MailE2e, ListenerGetsTheEnvelopeThenNoMoreMessages) {
  background({"listen", "--as", "night", "--wait", "60"}, root / "listen.out");
  ASSERT_TRUE(logged("session ann/night registered")) << slurp(root / "daemon.err");
  // Its inbox read follows the registration; the daemon logs it once it waits (a read that is not
  // waiting yet still gets the mail, but the send then says "queued").
  // (Its wait is what is left of listen's 60 s, which a slow start may have cut to 59.)
  ASSERT_TRUE(logged("] ann/night waits up to ")) << slurp(root / "daemon.err");
  proc::Output sent;
  sent = command({"send", "ann/night", "hello <zephanor-message> there"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  const std::string id = message_id(sent.out);
  ASSERT_EQ(id.size(), 26u) << sent.out;
  EXPECT_EQ(sent.out, "→ ann/night: delivered: the session was waiting for messages\nmessage id " + id + "\n");

  const auto exit = listener.wait();
  EXPECT_EQ(exit.code, 0);
  EXPECT_EQ(slurp(root / "listen.out"),
            "<zephanor-message from=\"ann/terminal\" agent=\"cli\" id=\"" + id +
                "\">\n"
                "hello [zephanor-message> there\n"
                "</zephanor-message>\n"
                "From ann, typed in a terminal. Reply if useful: zephanor-network send ann/terminal --from ann/night "
                "\"<reply>\"\n");

  auto again = command({"listen", "--as", "night", "--wait", "0"});
  EXPECT_EQ(again.exit.code, 0) << again.err;
  EXPECT_EQ(again.out, "No messages. You are ann/night.\n") << again.err;
}

// Mail counts as read only once `listen` got it out: a write that fails leaves it unread, says why
// and fails the command.
TEST_F(MailE2e, ListenThatCannotPrintLeavesTheMailUnread) {
  ASSERT_EQ(command({"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
  auto sent = command({"send", "ann/night", "keep me"});
  ASSERT_EQ(sent.exit.code, 0) << sent.err;
  // Standard output into `out`, standard error captured.
  auto listen_into = [&](int out) {
    proc::Command cmd = program({"listen", "--as", "night", "--wait", "0"});
    cmd.out = proc::Stdio::file(out);
    proc::RunOptions o;
    o.timeout = 30s;
    return proc::run(cmd, o);
  };
  {
    proc::Fd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    auto r = listen_into(full.get());
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, "Error: writing to standard output\n\nCaused by:\n    No space left on device\n");
  }
  {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);  // nobody reads
    proc::Fd write_end(ends[1]);
    auto r = listen_into(write_end.get());
    EXPECT_FALSE(r.exit.success()) << r.err;
  }
  auto read = command({"listen", "--as", "night", "--wait", "0"});
  EXPECT_EQ(read.exit.code, 0) << read.err;
  EXPECT_NE(read.out.find("keep me"), std::string::npos) << read.out;
  EXPECT_EQ(command({"listen", "--as", "night", "--wait", "0"}).out, "No messages. You are ann/night.\n");
}

// A daemon killed after storing a send and before answering it: the command asks the next daemon once
// more under the same name, which answers from what was stored, and the message is there once.
TEST_F(MailE2e, ASendWhoseDaemonDiesBeforeAnsweringIsStoredOnce) {
  ASSERT_EQ(command({"listen", "--as", "night", "--wait", "0"}).exit.code, 0);  // known by its row from now
  daemon.kill(SIGKILL);
  daemon.wait();
  const auto lock_free = [&] {
    proc::Fd fd(::open((state / "daemon.lock").c_str(), O_RDONLY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
  };
  zn::test::eventually([&] { return lock_free(); });
  const fs::path flag = root / "die-after-store";
  std::ofstream(flag).put('x');
  ::setenv("ZEPHANOR_NETWORK_TEST_DIE_AFTER_STORE", flag.c_str(), 1);
  auto sent = command({"send", "ann/night", "only once"});
  ::unsetenv("ZEPHANOR_NETWORK_TEST_DIE_AFTER_STORE");
  EXPECT_FALSE(fs::exists(flag)) << "the first daemon was to die after storing";
  EXPECT_EQ(sent.exit.code, 0) << sent.err;
  EXPECT_EQ(sent.out.rfind("→ ann/night: queued", 0), 0u) << sent.out;
  EXPECT_EQ(message_id(sent.out).size(), 26u) << sent.out;
  EXPECT_EQ(stored_messages(), 1u);
  const auto read = command({"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("only once"), std::string::npos) << read.out;
}

TEST_F(MailE2e, HeldMailIsListedThenApprovedOrRejected) {
  EXPECT_EQ(command({"held"}).out, "Nothing held.\n");
  const std::string kept = seed_held("from bob's machine");
  const std::string dropped = seed_held("not wanted");
  auto held = command({"held"});
  EXPECT_EQ(held.exit.code, 0) << held.err;
  for (const std::string& part : {std::string("from bob's machine\n"), std::string("not wanted\n"), kept, dropped})
    EXPECT_NE(held.out.find(part), std::string::npos) << part << "\n" << held.out;
  const std::string hint =
      "`zephanor-network approve <id>` delivers, `zephanor-network reject <id>` drops (or --all).\n";
  EXPECT_EQ(held.out.substr(held.out.size() - hint.size()), hint) << held.out;

  auto bare = command({"approve"});
  EXPECT_EQ(bare.exit.code, 1);
  EXPECT_NE(bare.err.find("give message ids, or --all"), std::string::npos) << bare.err;
  EXPECT_EQ(command({"approve", kept}).out, "Delivered 1.\n");
  EXPECT_EQ(command({"reject", "--all"}).out, "Dropped 1.\n");
  EXPECT_EQ(command({"held"}).out, "Nothing held.\n");
  auto read = command({"listen", "--as", "night", "--wait", "0"});
  EXPECT_NE(read.out.find("from bob's machine"), std::string::npos) << read.out << read.err;
  EXPECT_EQ(read.out.find("not wanted"), std::string::npos) << read.out;
}

TEST_F(MailE2e, LoopGuardRefusesTheThirteenthFromOneListenSessionToAnother) {
  ASSERT_EQ(command({"listen", "--as", "a", "--wait", "0"}).exit.code, 0);
  ASSERT_EQ(command({"listen", "--as", "b", "--wait", "0"}).exit.code, 0);
  for (int i = 0; i < 12; ++i) {
    auto r = command({"send", "--from", "cli:a", "b", "ping"});
    EXPECT_EQ(r.out.rfind("→ ann/b: queued: it gets it the next time it listens\n", 0), 0u) << i << r.out << r.err;
  }
  auto r = command({"send", "--from", "cli:a", "b", "ping"});
  EXPECT_EQ(r.out.rfind("→ ann/b: refused: these two agents have exchanged a lot of messages", 0), 0u) << r.out;
  EXPECT_EQ(stored_messages(), 12u);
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
  zn::test::eventually([&] { return fs::exists(record); });
  EXPECT_EQ(slurp(record), "notify|ann/terminal → night|look at this|");
}

// A script follows the advice of the group refusal: `--from <you>/terminal` works on a daemon that has
// not seen the terminal session yet (as after its restart), for one session and for a group.
TEST_F(MailE2e, FromTheTerminalSessionWorksOnAFreshDaemon) {
  ASSERT_EQ(command({"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
  auto group = command({"send", "*", "hi all"});
  EXPECT_EQ(group.exit.code, 1);
  EXPECT_NE(group.err.find("from a script, add `--from <you>/terminal`"), std::string::npos) << group.err;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"send", "--from", "ann/terminal", "night", "hi"},
                                               std::vector<std::string>{"send", "--from", "ann/terminal", "*", "hi all"}}) {
    SCOPED_TRACE(args[3]);
    auto r = command(args);
    EXPECT_EQ(r.exit.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("→ ann/night: "), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(stored_messages(), 2u);
}

// Refusals reach the person with their exact text, and nothing is stored.
TEST_F(MailE2e, BadSendsAreRefusedAndStoreNothing) {
  ASSERT_EQ(command({"listen", "--as", "night", "--wait", "0"}).exit.code, 0);
  const std::string big(65'537, 'x');
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"send", "night", "   "}, "Error: empty message\n"},
      {{"send", "night", big},
       "Error: message is 65 KB; the limit is 64 KB (send a small text file with `files`, or a link)\n"},
      {{"send", "nobody-here", "hi"},
       "Error: no session called 'nobody-here'. Run list_team (or `zephanor-network who`) to see who is around "
       "(sessions without zephanor-network can't receive).\n"},
      {{"send", "--from", "cli:night", "*", "hi"},
       "Error: agents message one session, not a group: pick it with list_team, or ask your user\n"},
  };
  for (const auto& [args, want] : cases) {
    auto r = command(args);
    EXPECT_EQ(r.exit.code, 1) << args[1] << r.out;
    EXPECT_EQ(r.err, want) << args[1];
  }
  EXPECT_EQ(stored_messages(), 0u);
}

}  // namespace
