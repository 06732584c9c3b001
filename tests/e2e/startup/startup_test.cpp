// The program's start-up and modes, driven through the real binary.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <thread>

#include "left_running.hpp"
#include "proc/process.hpp"

#include "run_program.hpp"
#include "unread.hpp"
#include "wait.hpp"

namespace fs = std::filesystem;
using zn::testing::Outcome;
using zn::testing::RunOptions;
using zn::testing::TempDir;

namespace {

// Starts from a fresh test_env for this folder on each call, so a later run sees an earlier one
// only through what it left on disk. Entries of `extra` go in last and win over a test_env entry
// of the same name.
Outcome run(const TempDir& t, std::vector<std::string> args, std::map<std::string, std::string> extra = {}) {
  RunOptions o;
  o.args = std::move(args);
  o.env = zn::testing::test_env(t.path());
  for (auto& [k, v] : extra) o.env[k] = v;
  return zn::testing::run_program(o);
}

}  // namespace

TEST(Startup, EndpointCreatesTheStateFolderAndPrintsTheSameIdTwice) {
  TempDir t;
  // Declared after `t`, so it is destroyed first, while the temporary folder object still exists.
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  Outcome first = run(t, {"endpoint"});
  ASSERT_EQ(first.status, 0) << first.err;
  // regex_match has to cover the whole output: 64 lowercase hex digits and one newline, with
  // nothing before or after.
  EXPECT_TRUE(std::regex_match(first.out, std::regex("[0-9a-f]{64}\n"))) << first.out;
  fs::path key = fs::path(t.path()) / "state" / "machine.key";
  ASSERT_TRUE(fs::exists(key));
  // Masking with perms::all leaves just the nine rwx bits, so the comparison demands exactly 0600;
  // a key readable by the group would fail.
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(fs::path(t.path()) / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  // The key file is there by now, so an equal id shows that the second run used what the first had
  // stored.
  Outcome second = run(t, {"endpoint"});
  EXPECT_EQ(second.out, first.out);
}

TEST(Startup, CorruptMachineKeyIsReportedAndKept) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  fs::create_directories(fs::path(t.path()) / "state");
  fs::path key = fs::path(t.path()) / "state" / "machine.key";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program starts.
  std::ofstream(key) << "short";
  Outcome r = run(t, {"endpoint"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("machine.key is corrupt"), std::string::npos) << r.err;
  std::ifstream in(key);
  // The empty braces stand for the end-of-stream iterator. This kind of iterator skips no
  // whitespace, so even an added newline would show.
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "short");
}

TEST(Startup, NoCommandOutsideATerminalPrintsTheHint) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  Outcome r = run(t, {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Not in a team yet. Run `zephanor-network` in a terminal to get set up (or `zephanor-network init "
            "<team>` / `zephanor-network join <code>`).\n");
  // Asking for the team started a daemon; stop it.
  EXPECT_EQ(run(t, {"stop"}).status, 0);
}

TEST(Startup, HookOfAnotherAgentWithHostDeliveryEndsAtOnceSilently) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  std::string input_path = t.path() + "/input.json";
  std::ofstream(input_path) << R"({"session_id":"from-stdin"})";
  // The test opens the file itself, instead of passing text in o.input, to keep a descriptor whose
  // offset it can check after the run.
  int fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions o;
  o.args = {"hook", "codex", "stop"};
  o.env = zn::testing::test_env(t.path());
  o.env["ZEPHANOR_NETWORK_HOST_DELIVERY"] = "";
  o.stdin_fd = fd;
  Outcome r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // It never looked at its input: the child shares the file's offset, which reading would have moved.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  // With no daemon.lock left behind there is no daemon to stop, so this test ends without a
  // `stop`.
  EXPECT_FALSE(fs::exists(fs::path(t.path()) / "state" / "daemon.lock"));
}

TEST(Startup, HookWithSessionNeverReadsStandardInput) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  std::string input_path = t.path() + "/input.json";
  std::ofstream(input_path) << R"({"session_id":"from-stdin"})";
  int fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions o;
  // The session id comes from the command line here, while the file offers a different one that
  // must stay unread.
  o.args = {"hook", "claude-code", "stop", "--session", "x"};
  o.env = zn::testing::test_env(t.path());
  o.stdin_fd = fd;
  Outcome r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0);
  // The child shares the file's offset: had it read its input, the offset would have moved.
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);
  ::close(fd);
  // This is clean-up only, so the outcome of `stop` is not looked at.
  zn::testing::run_program({.args = {"stop"}, .env = zn::testing::test_env(t.path())});
}

TEST(Startup, HookWaitsAtMostThreeSecondsForSilentInput) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  RunOptions o;
  o.args = {"hook", "claude-code", "stop"};
  o.env = zn::testing::test_env(t.path());
  // Neither data nor an end of file ever arrives, so the hook's own time limit has to end the
  // wait.
  o.keep_stdin_open = true;
  Outcome r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The lower bound shows that the hook really waited and did not give up at once; 2.9 leaves a
  // tenth of a second for differences in timing.
  EXPECT_GE(r.seconds, 2.9);  // it ended by itself, its input still open
}

TEST(Startup, OldProgramNameHandsOverToTheNewProgramBesideIt) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  fs::path dir = fs::path(t.path()) / "bin";
  fs::create_directories(dir);
  // The binary under test is copied into a folder of the test's own, so the test decides which
  // program lies beside it.
  fs::copy_file(ZN_BINARY, dir / "vantor");
  {
    // The inner scope closes the script before it is run: its text must be flushed, and Linux
    // refuses to execute a file that is still open for writing.
    std::ofstream s(dir / "zephanor-network");
    // The script prints its own path and arguments, so the output proves both which program ran
    // and that `who --all` was passed on unchanged.
    s << "#!/bin/sh\necho \"new $0 $*\"\n";
  }
  fs::permissions(dir / "zephanor-network", fs::perms::owner_all);
  RunOptions o;
  o.program = (dir / "vantor").string();
  o.args = {"who", "--all"};
  o.env = zn::testing::test_env(t.path());
  Outcome r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "new " + (dir / "zephanor-network").string() + " who --all\n");

  // With its neighbour gone, the same copy has to answer by itself; o.program still points at
  // `vantor`.
  fs::remove(dir / "zephanor-network");
  o.args = {"--version"};
  r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("zephanor-network"), std::string::npos) << r.out;
}

#if defined(__linux__) && defined(__x86_64__)  // where the build loads these libraries lazily
// Every hook event and agent start pays the program's start: the TLS and QUIC libraries are loaded
// only when the network starts. The loader's own trace names each library it maps.
TEST(Startup, ShortCommandsLoadNoNetLibraries) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  // The first element spells out its type so that the list's element type can be deduced; the bare
  // braces of the second then convert to it.
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"endpoint"}}) {
    Outcome r = run(t, args, {{"LD_DEBUG", "files"}});
    ASSERT_EQ(r.status, 0) << r.err;
    // Without this check the two below would pass on an empty trace, for instance if the loader
    // ignored LD_DEBUG.
    ASSERT_NE(r.err.find("libc.so"), std::string::npos) << "no loader trace: " << r.err.substr(0, 300);
    EXPECT_EQ(r.err.find("libgnutls"), std::string::npos) << args[0];
    EXPECT_EQ(r.err.find("libngtcp2"), std::string::npos) << args[0];
  }
}
#endif

TEST(Startup, HookWithHugeInputEndsQuietly) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  RunOptions o;
  o.args = {"hook", "claude-code", "stop"};
  o.env = zn::testing::test_env(t.path());
  o.env["ZEPHANOR_NETWORK_HOME"] = t.path() + "/missing/state";  // no daemon can be reached from here
  // 20u << 20 is 20,971,520 bytes of opening braces, which never become a complete JSON document.
  o.input = std::string(20u << 20, '{');
  Outcome r = zn::testing::run_program(o);
  EXPECT_EQ(r.status, 0);
  // The search finds nothing when the output is empty or holds only newlines, so both are
  // accepted.
  EXPECT_EQ(r.out.find_first_not_of("\n"), std::string::npos) << r.out.substr(0, 200);
  // Reuses o.env and not a new test_env, so that `stop` looks in the same changed home as the hook
  // did.
  zn::testing::run_program({.args = {"stop"}, .env = o.env});
}

namespace {

// The program with pipes for its standard input and output, for tests that talk to it while it runs.
zn::proc::Child start_program(const TempDir& t, std::vector<std::string> args) {
  zn::proc::Command cmd(ZN_BINARY, std::move(args));
  // The child gets test_env alone; nothing from the environment of the person running the tests
  // can change its behaviour.
  cmd.clear_env = true;
  for (auto& [k, v] : zn::testing::test_env(t.path())) cmd.env.emplace_back(k, v);
  cmd.in = zn::proc::Stdio::pipe();
  // Nobody reads the error output in these tests, and an undrained pipe could fill up and block
  // the child. Standard output keeps its default, which callers read through stdout_pipe().
  cmd.err = zn::proc::Stdio::null();
  return zn::proc::spawn(cmd);
}

// Makes a single write and treats a short one as a failure instead of continuing it, which suits
// the small messages sent here. The ASSERT returns from this helper only; the calling test goes
// on.
void write_all(zn::proc::Fd& fd, const std::string& s) {
  ASSERT_EQ(::write(fd.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// One line of the child's output, waiting at most `limit_ms`; empty when none came.
std::string read_line(zn::proc::Fd& fd, int limit_ms) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd p = {fd.get(), POLLIN, 0};
    // Polling in slices of 100 ms brings the loop back to its deadline check, so a silent child
    // can overrun the limit by about one slice. An interrupted poll is simply tried again.
    if (::poll(&p, 1, 100) <= 0) continue;
    // Taking one byte at a time leaves everything after the newline in the pipe for the next call.
    // If the stream ends before a newline, the partial line is dropped and the result is empty.
    if (::read(fd.get(), &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

}  // namespace

TEST(Startup, HookInputArrivingInPiecesIsReadWhole) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  fs::create_directories(fs::path(t.path()) / "proj");
  auto child = start_program(t, {"hook", "claude-code", "session-start"});
  const std::string input = R"({"session_id":"pieces-1","cwd":")" + t.path() + R"(/proj"})";
  // The first ten characters are `{"session_`, so the cut falls inside a key and the first piece
  // alone cannot be parsed.
  write_all(child.stdin_pipe(), input.substr(0, 10));
  // The hook has read the first piece before the rest is written.
  ASSERT_TRUE(zn::test::eventually([&] { return zn::test::unread_by_reader(child.stdin_pipe().get()) == 0; }));
  write_all(child.stdin_pipe(), input.substr(10));
  // Closing the pipe gives the hook its end of file.
  child.stdin_pipe().reset();
  const std::string line = read_line(child.stdout_pipe(), 120000);
  EXPECT_EQ(line.rfind("zephanor-network: you are ", 0), 0u) << line;
  EXPECT_EQ(child.wait().code, 0);
  run(t, {"stop"});
}

TEST(Startup, ALongRunningClientModeKeepsItsThreadsFew) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  auto child = start_program(t, {"mcp"});
  write_all(child.stdin_pipe(),
            R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
            "\n");
  // The two minutes are only a guard against a hang; read_line returns as soon as the line is
  // complete.
  const std::string answer = read_line(child.stdout_pipe(), 120000);
  ASSERT_NE(answer.find(R"("id":1,"result")"), std::string::npos) << answer;
  write_all(child.stdin_pipe(), R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n");
  ASSERT_NE(read_line(child.stdout_pipe(), 120000).find(R"("id":2,"result")"), std::string::npos);
  // The main thread, two workers and what blocking work it had: no pools started in advance.
  std::size_t threads = 0;
  // Linux keeps one entry per thread in this folder. The count is taken while the child still
  // runs, after it has answered two requests.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/task"))
    ++threads;
  // The main thread and two workers make three, which leaves room for two threads of blocking
  // work.
  EXPECT_LE(threads, 5u);
  child.stdin_pipe().reset();
  child.kill(SIGTERM);
  child.wait();
  run(t, {"stop"});
}

// A file that is in the way reaches the person with its path, whichever command meets it.
TEST(Startup, FileErrorsNameTheFile) {
  // `spoil` and `want` are functions because the state folder's path is known only once the loop
  // has made a folder for the case; both receive that same path.
  struct Case {
    std::string what;
    std::function<void(const fs::path&)> spoil;
    std::vector<std::string> args;
    std::function<std::string(const fs::path&)> want;
  };
  // SQLite expects a fixed header at the start of a database, so 4096 letters x are rejected. The
  // expected texts also pin the layout of causes: a single one stands unnumbered, while two are
  // numbered from 0.
  const std::vector<Case> cases = {
      {"damaged database", [](const fs::path& s) { std::ofstream(s / "network.db") << std::string(4096, 'x'); },
       {"daemon"},
       [](const fs::path& s) {
         return "Error: opening " + (s / "network.db").string() + "\n\nCaused by:\n    file is not a database\n";
       }},
      {"folder in place of config.toml", [](const fs::path& s) { fs::create_directory(s / "config.toml"); },
       {"folder", "/tmp", "off"},
       [](const fs::path& s) {
         return "Error: reading " + (s / "config.toml").string() + "\n\nCaused by:\n    Is a directory\n";
       }},
      {"folder in place of the socket", [](const fs::path& s) { fs::create_directory(s / "network.sock"); },
       {"daemon"},
       [](const fs::path& s) {
         const std::string sock = (s / "network.sock").string();
         return "Error: binding " + sock + "\n\nCaused by:\n    0: cannot remove what is there\n    1: Is a directory\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder, so a file spoiled for one cannot affect the next.
    TempDir t;
    zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
    const fs::path state = fs::path(t.path()) / "state";
    // The folder has to exist before the program's first run, because `spoil` puts its obstacle
    // inside it.
    fs::create_directories(state);
    ::chmod(state.c_str(), 0700);
    c.spoil(state);
    Outcome r = run(t, c.args);
    EXPECT_EQ(r.status, 1);
    // The whole error output is compared, so an additional warning fails the case just as a wrong
    // path does.
    EXPECT_EQ(r.err, c.want(state));
  }
}
