// The daemon's keeper of the icon, on scripts that stand in for the program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "companion/tray_supervisor.hpp"
#include "rt/runtime.hpp"
#include "temp_dir.hpp"

namespace zn::companion {
namespace {

using namespace std::chrono_literals;

// One script and what the supervisor must make of it: starts is the exact number of runs and log
// the exact messages in order, so an extra or missing one fails the case.
struct Case {
  std::string name;
  std::string script;  // after "#!/bin/sh\n"; $D is the test's folder
  int starts;
  std::vector<std::string> log;
};

TEST(TraySupervisor, RestartsOnlyAfterAFailedExitAndAtMostFiveTimes) {
  const std::string crash = "menu bar icon exited (exit code 3); restarting it";
  const std::string killed = "menu bar icon exited (signal 9); restarting it";
  // A script sees its own start already recorded, so in "crashes twice" the third run counts 3
  // lines and quits with 0: three starts, two log lines. Scripts that go on failing end at five
  // starts, and the fifth exit is logged too.
  const std::vector<Case> cases = {
      {"quits with 0", "exit 0\n", 1, {}},
      {"keeps crashing", "exit 3\n", 5, {crash, crash, crash, crash, crash}},
      {"crashes twice", "[ $(wc -l < \"$D/starts\") -ge 3 ] && exit 0\nexit 3\n", 3, {crash, crash}},
      {"killed by a signal", "kill -9 $$\n", 5, {killed, killed, killed, killed, killed}},
  };
  for (const auto& c : cases) {
    zn::test::TempDir dir;
    // The common head appends the first argument before the case's script runs, so a run that
    // kills itself still counts. $$ stays the script's own pid inside $(...), so the links read
    // are the script's input and output, not the pipe of the substitution. Each run rewrites fds,
    // which ends up describing the last one.
    const auto program = dir.write("icon", "#!/bin/sh\nD='" + dir.path.string() + "'\necho \"$1\" >> \"$D/starts\"\n" +
                                               "F0=$(readlink /proc/$$/fd/0); F1=$(readlink /proc/$$/fd/1); printf '%s\\n%s\\n' \"$F0\" \"$F1\" > \"$D/fds\"\n" + c.script);
    ::chmod(program.c_str(), 0755);
    std::vector<std::string> log;
    rt::Runtime runtime(1, 2);
    runtime.block_on(tray_supervisor({program, 1ms, [&](std::string_view l) { log.emplace_back(l); }}));
    std::string starts = zn::test::slurp(dir.path / "starts");
    EXPECT_EQ(starts, [&] {
      std::string s;
      for (int i = 0; i < c.starts; ++i) s += "tray\n";
      return s;
    }()) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    EXPECT_EQ(zn::test::slurp(dir.path / "fds"), "/dev/null\n/dev/null\n") << c.name;
  }
}

TEST(TraySupervisor, AProgramThatCannotStartIsLoggedOnce) {
  zn::test::TempDir dir;
  std::vector<std::string> log;
  rt::Runtime runtime(1, 2);
  // Unlike a failed exit, a failed start isn't tried again: one message, and the supervisor ends,
  // or block_on would not return.
  runtime.block_on(tray_supervisor({dir.path / "missing", 1ms, [&](std::string_view l) { log.emplace_back(l); }}));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("menu bar icon not started: ", 0), 0u) << log[0];
}

TEST(TraySupervisor, RunsOnlyWithTheSettingOnAndForAServiceDaemon) {
  zn::test::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);  // no login service installed here
  ::setenv("HOME", dir.path.c_str(), 1);
  ::unsetenv("ZEPHANOR_NETWORK_NO_TRAY");
  EXPECT_TRUE(should_supervise_tray(true, true));
  EXPECT_FALSE(should_supervise_tray(false, true));
  EXPECT_FALSE(should_supervise_tray(true, false));
  ::setenv("ZEPHANOR_NETWORK_NO_TRAY", "", 1);  // present, even empty
  EXPECT_FALSE(should_supervise_tray(true, true));
  ::unsetenv("ZEPHANOR_NETWORK_NO_TRAY");
}

}  // namespace
}  // namespace zn::companion
