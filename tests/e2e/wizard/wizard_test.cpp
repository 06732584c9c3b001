// The wizards and `upgrade` on the real program: questions answered through a pseudo-terminal the test
// opens itself.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "proc/process.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The program on a pseudo-terminal: `expect` reads the screen until a text shows, `type` sends keys.
class Session {
 public:
  Session(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
    zn::proc::Command cmd(ZN_BINARY, args);
    cmd.clear_env = true;
    for (const auto& [k, v] : env) cmd.env.push_back({k, v});
    cmd.in = zn::proc::Stdio::file(slave_);
    cmd.out = zn::proc::Stdio::file(slave_);
    cmd.err = zn::proc::Stdio::file(slave_);
    child_ = zn::proc::spawn(cmd);
    ::close(slave_);
  }
  ~Session() {
    if (!child_.reaped()) {
      child_.kill(SIGKILL);
      child_.wait();
    }
    ::close(master_);
  }
  bool expect(const std::string& text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end || !pump(100)) return false;
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), (ssize_t)keys.size()); }
  int finish() {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && pump(100)) {
    }
    auto exit = child_.wait();
    return exit.code.value_or(128 + exit.signal.value_or(0));
  }
  const std::string& screen() const { return screen_; }

 private:
  // False once the terminal has closed (the program ended).
  bool pump(int ms) {
    pollfd p{master_, POLLIN, 0};
    int r = ::poll(&p, 1, ms);
    if (r == 0) return true;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    screen_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int master_ = -1, slave_ = -1;
  zn::proc::Child child_;
  std::string screen_;
  size_t seen_ = 0;
};

std::map<std::string, std::string> prompt_env(const std::string& root) {
  auto env = zn::testing::test_env(root);
  env.erase("ZEPHANOR_NETWORK_NO_PROMPT");
  env["TERM"] = "xterm";
  return env;
}

TEST(WizardE2e, SetupAtTerminalSavesTheAnswersOnce) {
  zn::testing::TempDir root;
  auto env = prompt_env(root.path());
  Session s({"setup"}, env);
  ASSERT_TRUE(s.expect("No coding agents found here")) << s.screen();
  ASSERT_TRUE(s.expect("Keep zephanor-network running in the background")) << s.screen();
  s.type("\r");
  ASSERT_TRUE(s.expect("When a teammate's agent messages one of yours")) << s.screen();
  s.type("\x1b[B\r");  // Hold it until I approve
  ASSERT_TRUE(s.expect("Show teammates your full working directories?")) << s.screen();
  s.type("y");
  ASSERT_TRUE(s.expect("Show Sorvel in the menu bar?")) << s.screen();
  s.type("n");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  EXPECT_NE(s.screen().find("Done."), std::string::npos) << s.screen();
  std::string cfg = zn::test::slurp(fs::path(env["ZEPHANOR_NETWORK_HOME"]) / "config.toml");
  EXPECT_NE(cfg.find("share_paths = true"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("tray = false"), std::string::npos) << cfg;
  EXPECT_NE(cfg.find("default = \"hold\""), std::string::npos) << cfg;
}

TEST(WizardE2e, CtrlCStopsSetupWithSuccessAndWritesNothing) {
  zn::testing::TempDir root;
  auto env = prompt_env(root.path());
  Session s({"setup"}, env);
  ASSERT_TRUE(s.expect("Keep zephanor-network running in the background")) << s.screen();
  s.type("\x03");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  EXPECT_NE(s.screen().find("Stopped. Run `zephanor-network` to pick up where you left off."), std::string::npos)
      << s.screen();
  EXPECT_FALSE(fs::exists(fs::path(env["ZEPHANOR_NETWORK_HOME"]) / "config.toml"));
}

TEST(WizardE2e, UpgradeRefusesTheAppCopyAndUnsignedScripts) {
  zn::testing::TempDir root;
  auto env = zn::testing::test_env(root.path());
  const fs::path app_copy = fs::path(env["HOME"]) / ".zephanor/bin/zephanor-network";
  fs::create_directories(app_copy.parent_path());
  fs::copy_file(ZN_BINARY, app_copy);
  auto out = zn::testing::run_program({{"upgrade"}, env, std::nullopt, false, -1, app_copy.string()});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("the network engine updates with the zephanor app: update the app (it replaces this copy)"),
            std::string::npos)
      << out.err;

  // Elsewhere, with no trusted key, nothing is fetched to run: the failure names the reason.
  const fs::path copy = fs::path(root.path()) / "bin/zephanor-network";
  fs::create_directories(copy.parent_path());
  fs::copy_file(ZN_BINARY, copy);
  out = zn::testing::run_program({{"upgrade"}, env, std::nullopt, false, -1, copy.string()});
  EXPECT_EQ(out.status, 1);
  EXPECT_NE(out.err.find("upgrade failed"), std::string::npos) << out.err;
  EXPECT_NE(out.err.find("no update key is trusted"), std::string::npos) << out.err;
}

}  // namespace
