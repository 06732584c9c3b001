#include "proc/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "rt/error.hpp"
#include "wait.hpp"

namespace zn::proc {
namespace {

using namespace std::chrono_literals;

Command sh(const std::string& script) { return Command("/bin/sh", {"-c", script}); }

// True while `pid` names a process that has not ended (a zombie counts as ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(Run, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const std::vector<Case> cases = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Output r = run(sh(c.script));
    EXPECT_EQ(r.exit.code, c.code);
    EXPECT_EQ(r.exit.signal, c.signal);
    EXPECT_EQ(r.success(), c.code == 0);
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(Run, CapturesBothStreamsSeparately) {
  const Output r = run(sh("printf 'to out\\n'; printf 'to err' >&2; printf more"));
  EXPECT_EQ(r.out, "to out\nmore");
  EXPECT_EQ(r.err, "to err");
}

TEST(Run, LargeInputAndOutputDoNotDeadlock) {
  // Far beyond a pipe's buffer both ways: the child writes while we are still writing to it.
  std::string input;
  for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
  RunOptions opts;
  opts.input = input;
  opts.timeout = 60s;
  const Output r = run(Command("cat"), opts);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

TEST(Run, ChildThatIgnoresItsInputIsNoError) {
  // Our writes hit a closed pipe; that must neither kill this process nor fail the run.
  RunOptions opts;
  opts.input = std::string(1 << 20, 'x');
  const Output r = run(sh("exit 0"), opts);
  EXPECT_TRUE(r.success());
}

// Runs `cmd` under a time limit until the child wrote something before the limit ended it: on a starved
// machine a shell may not get to its first line in time, which proves nothing, so the limit grows.
Output run_until_started(const Command& cmd, std::chrono::milliseconds limit) {
  for (;; limit *= 4) {
    RunOptions opts;
    opts.timeout = limit;
    Output r = run(cmd, opts);
    if (!r.out.empty() || limit > 1min) return r;
  }
}

TEST(Run, TimeLimitKillsTheChild) {
  const Output r = run_until_started(sh("echo started; exec sleep 30"), 200ms);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_EQ(r.exit.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");  // what came before the kill is kept
}

TEST(Run, TimeLimitWithProcessGroupKillsGrandchildren) {
  // The grandchild keeps stdout open, so without the group kill it would outlive the run.
  for (bool group : {true, false}) {
    SCOPED_TRACE(group);
    Command cmd = sh("sleep 30 & echo $!; wait");
    cmd.new_process_group = group;
    const Output r = run_until_started(cmd, 300ms);
    EXPECT_TRUE(r.timed_out);
    const pid_t grandchild = std::atoi(r.out.c_str());
    ASSERT_GT(grandchild, 0) << r.out;
    // Killed with its group it goes (once reaped); without, it is still there after the run.
    const bool alive = group ? !zn::test::eventually([&] { return !running(grandchild); }) : running(grandchild);
    EXPECT_EQ(alive, !group);
    if (alive) ::kill(grandchild, SIGKILL);
  }
}

TEST(Run, ExitedChildIsSeenWithoutWaitingForTheLimit) {
  RunOptions opts;
  opts.timeout = 1h;  // a run that waited for it would outlast the test's own limit
  const Output r = run(sh("printf done"), opts);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "done");
}

TEST(Spawn, MissingProgramIsAnError) {
  for (const std::string program : {"/nonexistent/zn-no-such-program", "zn-no-such-program-on-path"}) {
    SCOPED_TRACE(program);
    try {
      run(Command(program, {"x"}));
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "cannot run " + program);
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_EQ(e.causes()[0], errno_text(ENOENT));
    }
  }
  EXPECT_THROW(run(Command("")), Error);
}

// A program named without a folder is looked up on PATH before any child starts; the look-up must
// find what the child's own search would, and report a program that is nowhere exactly as before.
TEST(Spawn, ProgramSearchOnPath) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("zn-proc-path-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "work");
  auto script = [](const fs::path& at, fs::perms mode) {
    std::ofstream(at) << "#!/bin/sh\nprintf found\n";
    fs::permissions(at, mode);
  };
  script(dir / "bin/zn-path-probe", fs::perms::owner_all);
  script(dir / "work/zn-path-probe", fs::perms::owner_all);
  fs::create_directories(dir / "noexec");
  script(dir / "noexec/zn-path-probe", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(dir / "a-file") << "x";
  const char* saved = std::getenv("PATH");
  const std::string old_path = saved ? saved : "";

  struct Case {
    std::string name;
    std::optional<std::string> path;  // none: PATH unset
    std::string program;
    std::optional<fs::path> cwd;
    std::optional<int> error;  // the errno of the failure, or none when it runs
  };
  const std::string d = dir.string();
  const std::vector<Case> cases = {
      {"in a later entry", d + "/missing:" + d + "/bin", "zn-path-probe", std::nullopt, std::nullopt},
      {"after an entry that is a file", d + "/a-file:" + d + "/bin", "zn-path-probe", std::nullopt, std::nullopt},
      {"empty entry means the child's folder", d + "/missing::", "zn-path-probe", dir / "work", std::nullopt},
      {"nowhere", d + "/missing:" + d + "/also-missing", "zn-path-probe", std::nullopt, ENOENT},
      {"empty entry without it in the child's folder", ":" + d + "/missing", "zn-path-probe", dir, ENOENT},
      {"relative entry from the child's folder", d + "/missing:work", "zn-path-probe", dir, std::nullopt},
      {"there but not executable", d + "/noexec", "zn-path-probe", std::nullopt, EACCES},
      {"PATH unset: /bin and /usr/bin", std::nullopt, "sh", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path) ::setenv("PATH", c.path->c_str(), 1);
    else ::unsetenv("PATH");
    Command cmd(c.program, c.program == "sh" ? std::vector<std::string>{"-c", "printf found"} : std::vector<std::string>{});
    cmd.cwd = c.cwd;
    try {
      const Output r = run(cmd);
      EXPECT_FALSE(c.error) << "ran, though it should have failed";
      EXPECT_EQ(r.out, "found");
    } catch (const Error& e) {
      ASSERT_TRUE(c.error) << e.short_form();
      EXPECT_EQ(e.message(), "cannot run " + c.program);
      ASSERT_EQ(e.causes().size(), 1u);
      EXPECT_EQ(e.causes()[0], errno_text(*c.error));
    }
  }
  if (saved) ::setenv("PATH", old_path.c_str(), 1);
  else ::unsetenv("PATH");
  fs::remove_all(dir);
}

TEST(Spawn, NulInsideAnArgumentIsRefused) {
  EXPECT_THROW(run(Command("/bin/echo", {std::string("a\0b", 3)})), Error);
}

TEST(Spawn, OnlyStandardStreamsReachTheChild) {
  // A descriptor opened without close-on-exec (as a careless library might) must not leak either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const int high = ::dup2(leaky, 57);
  ASSERT_EQ(high, 57);
  const int cloexec = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(cloexec, 0);

  // ls opens one descriptor of its own (3) to read the folder.
  const Output r = run(Command("ls", {"/proc/self/fd"}));
  ::close(leaky);
  ::close(high);
  ::close(cloexec);
  ASSERT_TRUE(r.success()) << r.err;
  std::istringstream lines(r.out);
  std::vector<int> fds;
  for (std::string line; std::getline(lines, line);) fds.push_back(std::stoi(line));
  EXPECT_EQ(fds, (std::vector<int>{0, 1, 2, 3})) << r.out;
}

TEST(Spawn, ChildGetsDefaultSignalHandling) {
  // This process ignores SIGPIPE (as the program does); the child must not inherit that, or a
  // pipeline writer would loop on EPIPE and complain instead of ending quietly.
  struct sigaction ignore {}, old{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  const Output r = run(sh("yes | head -n 1"));
  sigaction(SIGPIPE, &old, nullptr);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "y\n");
  EXPECT_EQ(r.err, "");
}

TEST(Spawn, WorkingFolderAndEnvironment) {
  const auto dir = std::filesystem::temp_directory_path() / ("zn-proc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("ZN_PROC_TEST_DROP", "1", 1);
  Command cmd = sh("pwd; echo \"${ZN_A-unset}\"; echo \"${ZN_PROC_TEST_DROP-unset}\"");
  cmd.cwd = dir;
  cmd.env = {{"ZN_A", "a b"}, {"ZN_PROC_TEST_DROP", std::nullopt}};
  const Output r = run(cmd);
  EXPECT_EQ(r.out, std::filesystem::canonical(dir).string() + "\na b\nunset\n");

  Command bare("/usr/bin/env");
  bare.clear_env = true;
  bare.env = {{"ONLY", "this"}};
  EXPECT_EQ(run(bare).out, "ONLY=this\n");
  ::unsetenv("ZN_PROC_TEST_DROP");
  std::filesystem::remove_all(dir);

  Command missing_dir = sh("true");
  missing_dir.cwd = dir / "gone";
  EXPECT_THROW(run(missing_dir), Error);
}

TEST(Spawn, OutputToACallersFile) {
  const auto path = std::filesystem::temp_directory_path() / ("zn-proc-log-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command cmd = sh("echo one; echo two >&2");
  cmd.out = Stdio::file(fd);
  cmd.err = Stdio::file(fd);
  const Output r = run(cmd);
  ::close(fd);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "");
  std::ifstream f(path);
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_EQ(all.str(), "one\ntwo\n");
  std::filesystem::remove(path);
}

TEST(Child, KillAndWaitByHand) {
  Command cmd("sleep", {"30"});
  cmd.out = Stdio::null();
  cmd.err = Stdio::null();
  Child child = spawn(cmd);
  EXPECT_FALSE(child.try_wait().has_value());
  EXPECT_TRUE(child.kill(SIGTERM));
  const Exit e = child.wait();
  EXPECT_EQ(e.signal, SIGTERM);
  EXPECT_FALSE(child.kill(SIGTERM));  // reaped: never signal a pid that may be reused
  Child moved = std::move(child);
  EXPECT_TRUE(moved.reaped());
}

// A process about to _exit ends the children marked to end with it, and no other: not one unmarked,
// not one whose handle was dropped (its pid is no longer this process's to signal).
TEST(Child, ThoseMarkedToEndWithTheCallerAreKilledAtItsExit) {
  auto sleeper = [](bool marked) {
    Command cmd("sleep", {"30"});
    cmd.out = Stdio::null();
    cmd.err = Stdio::null();
    cmd.ends_with_caller = marked;
    return spawn(cmd);
  };
  Child marked = sleeper(true);
  Child moved = std::move(marked);
  Child unmarked = sleeper(false);
  pid_t dropped_pid = -1;
  {
    Child dropped = sleeper(true);
    dropped_pid = dropped.pid();
  }
  Command quick("true");
  quick.ends_with_caller = true;
  Child ended = spawn(quick);
  EXPECT_TRUE(ended.wait().success());

  end_children_at_exit();
  EXPECT_EQ(moved.wait().signal, SIGKILL);
  EXPECT_FALSE(unmarked.try_wait().has_value());
  EXPECT_TRUE(running(dropped_pid));
  unmarked.kill(SIGKILL);
  unmarked.wait();
  ::kill(dropped_pid, SIGKILL);
  int status = 0;
  ::waitpid(dropped_pid, &status, 0);
}

}  // namespace
}  // namespace zn::proc
