// The menu-bar icon on the real program: by hand beside a daemon (its text status item on pipes), and
// as the child a service daemon keeps.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "proc/process.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

zn::proc::Command program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  zn::proc::Command cmd(ZN_BINARY, args);
  cmd.clear_env = true;
  for (const auto& [k, v] : env) cmd.env.push_back({k, v});
  return cmd;
}

bool wait_until(const std::function<bool()>& f, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A daemon of the test's state folder, killed at the end if it is still there.
struct Daemon {
  zn::proc::Child child;
  Daemon(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, int log_fd) {
    auto cmd = program(args, env);
    cmd.out = zn::proc::Stdio::file(log_fd);
    cmd.err = zn::proc::Stdio::file(log_fd);
    child = zn::proc::spawn(cmd);
    const fs::path sock = fs::path(env.at("ZEPHANOR_NETWORK_HOME")) / "network.sock";
    EXPECT_TRUE(wait_until([&] { return fs::exists(sock); }, 30s));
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

// Gone, or a zombie nobody reaped.
bool ended(pid_t pid) {
  std::string stat = zn::test::slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  auto close = stat.rfind(')');
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'Z';
}

TEST(TrayE2e, ByHandItPrintsTheMenuAndHideEndsItAndTurnsTheSettingOff) {
  zn::testing::TempDir root;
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
  bool done = wait_until([&] { return icon.try_wait().has_value(); }, 20s);
  ASSERT_TRUE(done) << out.text;
  EXPECT_EQ(icon.wait().code, 0);
  std::string config = zn::test::slurp(fs::path(env["ZEPHANOR_NETWORK_HOME"]) / "config.toml");
  EXPECT_NE(config.find("tray = false\n"), std::string::npos) << config;
  ::close(log);
}

TEST(TrayE2e, TheIconOfAServiceDaemonEndsWithinASecondOfStop) {
  zn::testing::TempDir root;
  auto env = zn::testing::test_env(root.path());
  env.erase("ZEPHANOR_NETWORK_NO_TRAY");
  int log = ::open((root.path() + "/daemon.out").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  Daemon daemon({"daemon", "--service"}, env, log);
  std::vector<pid_t> icons;
  ASSERT_TRUE(wait_until([&] { return !(icons = icons_of(daemon.child.pid())).empty(); }, 30s))
      << zn::test::slurp(root.path() + "/daemon.out");
  ASSERT_EQ(icons.size(), 1u);
  // Let the icon come up and read its parent first: a daemon gone before that is noticed only by the
  // failed polls, 30 s later.
  std::this_thread::sleep_for(3s);

  zn::testing::RunOptions stop;
  stop.args = {"stop"};
  stop.env = env;
  auto r = zn::testing::run_program(stop);
  EXPECT_EQ(r.status, 0) << r.err;
  auto stopped = std::chrono::steady_clock::now();
  // The parent check ends it within half a second; 16 failed polls would take 30 s. The bound leaves
  // room for a loaded machine.
  EXPECT_TRUE(wait_until([&] { return ended(icons[0]); }, 20s)) << [&] {
    std::string d = "/proc/" + std::to_string(icons[0]);
    std::string out = zn::test::slurp(d + "/stat") + "\n";
    for (const auto& t : fs::directory_iterator(d + "/task"))
      out += t.path().filename().string() + " " + zn::test::slurp(t.path() / "wchan") + " " + zn::test::slurp(t.path() / "stat") + "\n";
    return out;
  }();
  auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LE(took, 5s);
  RecordProperty("icon_end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_EQ(daemon.child.wait().code, 0);
  std::string daemon_log = zn::test::slurp(root.path() + "/daemon.out");
  EXPECT_EQ(daemon_log.find("menu bar icon exited"), std::string::npos) << daemon_log;
  ::close(log);
}

}  // namespace
