// The real program: help, version and refused command lines end it with the right texts and
// status, before it touches any state.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "left_running.hpp"
#include "proc/process.hpp"

namespace zn::cli {
namespace {

namespace fs = std::filesystem;

// Each test starts the built program as a child process in its own temporary folder, so nothing
// here depends on the user's real home or state. SetUp makes the folder, run() points the child at
// it, and TearDown checks for leftovers before deleting it.
class CliBinary : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string;
    // afterwards it holds the real folder name.
    std::string pattern = (fs::temp_directory_path() / "zn-cli-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only home is made; state is left out so that its later presence proves the program created
    // it.
    fs::create_directory(root_ / "home");
  }
  void TearDown() override {
    // Runs before the deletion because it is given paths inside root_.
    zn::test::expect_all_ended(root_, root_ / "state");
    std::error_code ec;
    // The error_code overload keeps a failed deletion from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }

  proc::Output run(const std::vector<std::string>& args) {
    proc::Command cmd(ZN_BINARY, args);
    cmd.env = {{"HOME", (root_ / "home").string()},
               {"ZEPHANOR_NETWORK_HOME", (root_ / "state").string()},
               {"VANTOR_HOME", std::nullopt},
               {"ZEPHANOR_NETWORK_NO_PROMPT", "1"},
               {"ZEPHANOR_NETWORK_NO_SERVICE", "1"},
               {"ZEPHANOR_NETWORK_NO_TRAY", "1"},
               {"ZEPHANOR_NETWORK_NO_PORT_MAPPING", "1"},
               {"ZEPHANOR_NETWORK_NO_UPDATE", "1"}};
    // A child that hangs is reported through timed_out after 20 seconds, which the caller has to
    // check before reading the exit code.
    return proc::run(cmd, {.input = std::nullopt, .timeout = std::chrono::seconds(20)});
  }

  fs::path root_;
};

TEST_F(CliBinary, EndsBeforeAnyModeWithTheParsersTextsAndStatus) {
  const std::vector<std::vector<std::string>> lines = {
      {"--version"},
      {"-h"},
      {"help", "agent", "pair"},
      {"send", "--help"},
      {"bogus"},
      {"agent"},
      {"agent", "--home", "/tmp/x"},
      {"send", "--fyi", "--notify", "bob", "hi"},
      {"send", "bob", "--from", "a", "--from", "b"},
      {"invite", "--hours", "1.5"},
      {"folder", "~/work", "OFF"},
      {"who", "-V"},
  };
  for (const auto& args : lines) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The expected result comes from calling the parser in this process, so the loop checks that
    // the program passes the parser's texts and status on unchanged; the wording itself is pinned
    // in the parser and help tests.
    ParseOutcome want = parse_command_line(args);
    // A line that yielded a record would send the child on into a real mode, so the test stops
    // before starting it.
    ASSERT_FALSE(want.cli.has_value());
    proc::Output got = run(args);
    ASSERT_FALSE(got.timed_out);
    EXPECT_EQ(got.exit.code, want.status);
    EXPECT_EQ(got.out, want.out);
    EXPECT_EQ(got.err, want.err);
    // Neither the state folder nor anything in the home folder was made.
    EXPECT_FALSE(fs::exists(root_ / "state"));
    // The folder is shared by all the lines of the loop, so a file left by one line also fails the
    // lines after it.
    EXPECT_TRUE(fs::is_empty(root_ / "home"));
  }
}

TEST_F(CliBinary, VersionLine) {
  proc::Output got = run({"-V"});
  EXPECT_EQ(got.exit.code, 0);
  EXPECT_EQ(got.out, "zephanor-network 0.12.11\n");
  EXPECT_EQ(got.err, "");
}

}  // namespace
}  // namespace zn::cli
