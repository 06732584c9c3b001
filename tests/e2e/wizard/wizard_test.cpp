// The wizards and `upgrade` on the real program: questions answered through a pseudo-terminal the test
// opens itself.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <vector>
#include <filesystem>
#include <string>

#include "left_running.hpp"
#include "proc/process.hpp"
#include "pty_session.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using zn::testing::PtySession;

// Starts from the shared test environment and takes out the variable that turns questions off;
// with it set, the sessions below would wait for prompts that never come. Returned by value, so a
// test can change its copy freely.
std::map<std::string, std::string> prompt_env(const std::string& root) {
  auto env = zn::testing::test_env(root);
  env.erase("ZEPHANOR_NETWORK_NO_PROMPT");
  env["TERM"] = "xterm";
  return env;
}

TEST(WizardE2e, SetupAtTerminalSavesTheAnswersOnce) {
  // Locals are destroyed in reverse order: the session goes first, then `ended`, and the directory
  // last, so `root` must stay the first declaration.
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = prompt_env(root.path());
  PtySession s({"setup"}, env);
  // ASSERT rather than EXPECT for each awaited question: if it never shows, the test returns here
  // instead of typing an answer into some other prompt.
  ASSERT_TRUE(s.expect("No coding agents found here")) << s.screen();
  ASSERT_TRUE(s.expect("Keep zephanor-network running in the background")) << s.screen();
  // Enter alone accepts the choice already highlighted.
  s.type("\r");
  ASSERT_TRUE(s.expect("When a teammate's agent messages one of yours")) << s.screen();
  // ESC [ B is the Down arrow, so this moves one choice down before Enter; the saved `default =
  // "hold"` checked below proves the move took effect.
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
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = prompt_env(root.path());
  PtySession s({"setup"}, env);
  ASSERT_TRUE(s.expect("Keep zephanor-network running in the background")) << s.screen();
  // Byte 3 is what a terminal sends for Ctrl-C. It arrives while the first question is open,
  // before anything has been answered.
  s.type("\x03");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  EXPECT_NE(s.screen().find("Stopped. Run `zephanor-network` to pick up where you left off."), std::string::npos)
      << s.screen();
  EXPECT_FALSE(fs::exists(fs::path(env["ZEPHANOR_NETWORK_HOME"]) / "config.toml"));
}

// The daemon a wizard's first request started, stopped when the test ends.
struct DaemonStop {
  // Its own copy, so the destructor does not depend on the test's `env`.
  std::map<std::string, std::string> env;
  // The outcome is dropped, so a failing `stop` does not fail the test. Declare this after
  // `AllEndedAtExit`: destroyed earlier, it stops the daemon before that object's destructor runs.
  ~DaemonStop() { zn::testing::run_program({{"stop"}, env}); }
};

// The lines the prompts drew, each from its first letter, digit or backquote on: colour and cursor
// sequences and the frame's symbols left out; lines without text dropped.
std::vector<std::string> text_lines(const std::string& screen) {
  std::string plain;
  for (size_t i = 0; i < screen.size(); ++i) {
    // For "\x1b[31mHi", `j` starts at '3' and stops at 'm', the sequence's final byte; the loop's
    // ++i then moves on to 'H'. A sequence cut off by the end of the text runs `j` to the end and
    // adds nothing.
    if (screen[i] == '\x1b' && i + 1 < screen.size() && screen[i + 1] == '[') {
      // Starts past the '[', which itself lies between '@' and '~' and would otherwise be taken
      // for the final byte.
      size_t j = i + 2;
      while (j < screen.size() && !(screen[j] >= '@' && screen[j] <= '~')) ++j;
      i = j;
    } else if (screen[i] != '\r') {
      plain += screen[i];
    }
  }
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < plain.size()) {
    size_t nl = plain.find('\n', pos);
    std::string line = plain.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The cast below is needed because isalnum is undefined for negative values, which the bytes
    // of UTF-8 frame symbols can be where char is signed.
    size_t b = 0;
    while (b < line.size() && !std::isalnum(static_cast<unsigned char>(line[b])) && line[b] != '`') ++b;
    // Only spaces are trimmed at the end. For "|  Done.  ", b is 3 and e is 7, giving the five
    // characters "Done.". When b is inside the line, a non-space stands there, so e cannot be npos
    // or less than b.
    size_t e = line.find_last_not_of(' ');
    if (b < line.size()) lines.push_back(line.substr(b, e - b + 1));
    // The last line may have no newline; without this break, npos + 1 would wrap to 0 and the scan
    // would start over.
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// The state of a machine already in team alpha as ann on box; its relays on a closed loopback port.
std::map<std::string, std::string> in_team_alpha(const std::string& root) {
  auto env = prompt_env(root);
  env["ZEPHANOR_NETWORK_DEFAULT_RELAY"] = "http://127.0.0.1:9";
  env["ZEPHANOR_NETWORK_ADDRESS_RELAY"] = "http://127.0.0.1:9";
  env["ZEPHANOR_NETWORK_MACHINE"] = "box";
  // A separate helper program prepares the team under the home directory before the real program
  // first runs. Its argument pairs that directory with the person and machine, and "box" matches
  // the machine name set above.
  zn::testing::RunOptions o;
  o.program = ZN_TEST_LEDGER;
  o.args = {"--name", "alpha", env["ZEPHANOR_NETWORK_HOME"] + "=ann/box"};
  o.env = zn::testing::test_env(root);
  auto out = zn::testing::run_program(o);
  // EXPECT, since ASSERT cannot be used in a function that returns a value; after a failure the
  // caller still goes on with `env`.
  EXPECT_EQ(out.status, 0) << out.err;
  return env;
}

TEST(WizardE2e, TheBareProgramOutsideATeamAsksTheNameAndCtrlCStopsWithSuccess) {
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = prompt_env(root.path());
  DaemonStop stop{zn::testing::test_env(root.path())};
  // No arguments at all: the bare program is what is tested.
  PtySession s({}, env);
  ASSERT_TRUE(s.expect("What should teammates call you?")) << s.screen();
  s.type("\x03");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  EXPECT_NE(s.screen().find("Stopped. Run `zephanor-network` to pick up where you left off."), std::string::npos)
      << s.screen();
  // The question must take the place of this message, not follow it.
  EXPECT_EQ(s.screen().find("Not in a team yet"), std::string::npos) << s.screen();
}

TEST(WizardE2e, InitInATeamOnlySaysWhichAndInviteOffersTheLink) {
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = in_team_alpha(root.path());
  DaemonStop stop{env};
  {
    PtySession s({"init"}, env);
    EXPECT_EQ(s.finish(), 0) << s.screen();
    // The whole list is compared, so one extra line of text, such as a question, fails the test,
    // as does a change in wording or wrapping.
    EXPECT_EQ(text_lines(s.screen()),
              (std::vector<std::string>{"zephanor-network", "You're in team alpha as ann on box.",
                                        // broken between words to fit the terminal's 80 columns
                                        "`zephanor-network` shows who's around; `zephanor-network invite` gives you",
                                        "the team link."}))
        << s.screen();
  }
  PtySession s({"invite"}, env);
  ASSERT_TRUE(s.expect("Who's joining?")) << s.screen();
  s.type("\r");
  EXPECT_EQ(s.finish(), 0) << s.screen();
  EXPECT_NE(s.screen().find("Team link for alpha"), std::string::npos) << s.screen();
  EXPECT_NE(s.screen().find("They'll show up in `zephanor-network` once they've joined."), std::string::npos)
      << s.screen();
  EXPECT_NE(s.screen().find("/join/#tl1-"), std::string::npos) << s.screen();
}

TEST(WizardE2e, UpgradeRefusesTheAppCopyAndUnsignedScripts) {
  zn::testing::TempDir root;
  zn::test::AllEndedAtExit ended{root.path(), root.path() + "/state"};
  auto env = zn::testing::test_env(root.path());
  const fs::path app_copy = fs::path(env["HOME"]) / ".zephanor/bin/zephanor-network";
  fs::create_directories(app_copy.parent_path());
  // The same binary is copied to both places in this test, so the differing refusals come from
  // where it runs. copy_file does not create directories, hence the call before it.
  fs::copy_file(ZN_BINARY, app_copy);
  // The fields are positional; the last one names the program to start, here the copy.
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
