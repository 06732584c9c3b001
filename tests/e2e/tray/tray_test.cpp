// The menu-bar icon on the real program: by hand beside a daemon (its text status item on pipes), and
// as the child a service daemon keeps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "left_running.hpp"
#include "proc/process.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"
#include "daemon_ready.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zn::test::eventually;

namespace {

zn::proc::Command program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  zn::proc::Command cmd(ZN_BINARY, args);
  cmd.clear_env = true;
  for (const auto& [k, v] : env) cmd.env.push_back({k, v});
  return cmd;
}

// A daemon of the test's state folder, killed at the end if it is still there.
struct Daemon {
  zn::proc::Child child;
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int log_fd) {
    auto cmd = program(args, env);
    zn::test::readiness_pipe(cmd);
    cmd.err = zn::proc::Stdio::file(log_fd);
    child = zn::proc::spawn(cmd);
    EXPECT_TRUE(zn::test::listening(child));
  }
  ~Daemon() {
    if (!child.reaped()) {
      child.kill(SIGKILL);
      child.wait();
    }
  }
};

// The icon's standard output, read until a text shows.
struct Output {
  int fd;
  std::string text;
  bool expect(const std::string& what, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (text.find(what) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      text.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
};

// The process ids whose parent is `parent` and whose command line ends in "tray".
std::vector<pid_t> icons_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = zn::test::slurp(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) continue;
    std::string cmdline = zn::test::slurp(e.path() / "cmdline");
    if (cmdline.size() >= 6 && cmdline.compare(cmdline.size() - 6, 6, std::string("\0tray\0", 6)) == 0)
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST(TrayE2e, ByHandItPrintsTheMenuAndHideEndsItAndTurnsTheSettingOff) {
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = zn::testing::test_env(root.path());
  int log = ::open((root.path() + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Daemon daemon({"daemon"}, env, log);

  auto cmd = program({"tray"}, env);
  cmd.in = zn::proc::Stdio::pipe();
  cmd.out = zn::proc::Stdio::pipe();
  cmd.err = zn::proc::Stdio::file(log);
  auto icon = zn::proc::spawn(cmd);
  Output out{icon.stdout_pipe().get(), {}};
  ASSERT_TRUE(out.expect("[hide]\n")) << out.text;  // the last row of the first menu
  EXPECT_EQ(out.text.rfind("icon: bubble.left.and.bubble.right\nmenu:\n  아직 팀이 없어요 (disabled)\n", 0), 0u)
      << out.text;
  EXPECT_NE(out.text.find("  ● "), std::string::npos) << out.text;  // this machine's row
  EXPECT_NE(out.text.find("  메뉴 막대 아이콘 숨기기 [hide]\n"), std::string::npos) << out.text;

  std::string line = "hide\n";
  ASSERT_EQ(::write(icon.stdin_pipe().get(), line.data(), line.size()), (ssize_t)line.size());
  bool done = eventually([&] { return icon.try_wait().has_value(); });
  ASSERT_TRUE(done) << out.text;
  EXPECT_EQ(icon.wait().code, 0);
  std::string config = zn::test::slurp(fs::path(env["ZEPHANOR_NETWORK_HOME"]) / "config.toml");
  EXPECT_NE(config.find("tray = false\n"), std::string::npos) << config;
  ::close(log);
}

// The icon is told its daemon ended: it is killed by SIGTERM, which the system sends then, rather than
// ending by itself after its failed polls (30 s). The test adopts it once the daemon is gone to read that.
TEST(TrayE2e, TheIconOfAServiceDaemonEndsWithIt) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = zn::testing::test_env(root.path());
  env.erase("ZEPHANOR_NETWORK_NO_TRAY");
  int log = ::open((root.path() + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Daemon daemon({"daemon", "--service"}, env, log);
  std::vector<pid_t> icons;
  ASSERT_TRUE(eventually([&] { return !(icons = icons_of(daemon.child.pid())).empty(); }))
      << zn::test::slurp(root.path() + "/daemon.out");
  ASSERT_EQ(icons.size(), 1u);

  zn::testing::RunOptions stop;
  stop.args = {"stop"};
  stop.env = env;
  auto r = zn::testing::run_program(stop);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(daemon.child.wait().code, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(icons[0], &status, 0), icons[0]) << std::strerror(errno);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
  std::string daemon_log = zn::test::slurp(root.path() + "/daemon.out");
  EXPECT_EQ(daemon_log.find("menu bar icon exited"), std::string::npos) << daemon_log;
  ::close(log);
}

}  // namespace
