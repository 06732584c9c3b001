// The program runner on small shell scripts: caps that read on, exit status and signals, the limit
// with the whole group killed, the environment and input, and a helper that keeps the pipes open.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "dispatch/agent/fixed.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace zn::dispatch::agent {
namespace {

RunResult sh(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return run_program_for("/bin/sh", {"-c", script}, limit, limit.count() / 1000);
}

TEST(ProgramRunner, OutputCapsExitAndSignals) {
  struct Case {
    std::string script;
    size_t out_bytes, err_bytes;
    bool exited;
    uint32_t code;
  };
  const std::vector<Case> cases = {
      {"head -c 1000000 /dev/zero | tr '\\0' a", kStdoutCap, 0, true, 0},
      {"head -c 10000 /dev/zero | tr '\\0' b >&2", 0, kStderrCap, true, 0},
      {"echo out; echo err >&2; exit 3", 4, 4, true, 3},
      {"kill -9 $$", 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.output.stdout_text.size(), c.out_bytes) << c.script;
    EXPECT_EQ(r.output.stderr_text.size(), c.err_bytes) << c.script;
    EXPECT_EQ(r.output.exited, c.exited) << c.script;
    EXPECT_EQ(r.output.code, c.code) << c.script;
  }
}

TEST(ProgramRunner, TextIsMadeValidAndTheCapMayCutACharacter) {
  auto r = sh("printf 'a\\377b'");
  EXPECT_EQ(r.output.stdout_text, "a\uFFFDb");
  r = sh("head -c 524287 /dev/zero | tr '\\0' a; printf '\\352\\260\\200'");  // "가" across the cap
  EXPECT_EQ(r.output.stdout_text, std::string(524287, 'a') + "\uFFFD");
}

TEST(ProgramRunner, EnvironmentAndInput) {
  ::setenv("ZN_RUNNER_PROBE", "kept", 1);
  auto r = sh("echo \"$LC_ALL $ZN_RUNNER_PROBE\"; cat; echo end");
  ::unsetenv("ZN_RUNNER_PROBE");
  EXPECT_EQ(r.output.stdout_text, "C kept\nend\n");
}

TEST(ProgramRunner, TheLimitKillsTheWholeGroup) {
  zn::test::TempDir dir;
  auto pidfile = dir.path / "grandchild";
  // A starved shell may be killed before it has written its child's pid: it is run again with a longer
  // limit until it had the time to.
  RunResult r;
  std::string pid;
  for (int seconds = 1; pid.empty() && seconds <= 64; seconds *= 2) {
    r = run_program_for("/bin/sh", {"-c", "sleep 600 & echo $! > " + pidfile.string() + "; wait"},
                        std::chrono::seconds(seconds), seconds);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "/bin/sh took longer than " + std::to_string(seconds) + " s");
    pid = zn::test::slurp(pidfile);
  }
  ASSERT_FALSE(pid.empty()) << "the shell never wrote its child's pid";
  pid_t grandchild = std::stoi(pid);
  // Killed with the group; reaped by init once its parent is gone.
  EXPECT_TRUE(zn::test::eventually([&] { return ::kill(grandchild, 0) != 0; }));
}

TEST(ProgramRunner, AHelperHoldingThePipesDoesNotHoldTheRun) {
  // The shell exits at once; a background child keeps both pipes open far beyond the limit, which a run
  // waiting for the pipes' end would pass.
  auto r = run_program_for("/bin/sh", {"-c", "echo done; sleep 60 &"}, std::chrono::milliseconds(1500), 1);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.output.stdout_text, "done\n");
}

TEST(ProgramRunner, PathsThatCannotRun) {
  EXPECT_EQ(run_program("bin/sh", {}, 5).error, "not an absolute program path: bin/sh");
  EXPECT_EQ(run_program("/nonexistent/prog", {}, 5).error, "could not start /nonexistent/prog: No such file or directory");
}

}  // namespace
}  // namespace zn::dispatch::agent
