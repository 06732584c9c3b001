/*
 * Runs the `folder` command in a temporary home and checks both the line it prints and the bytes
 * it leaves in the config file. A helper drives the command to its end on a small runtime and
 * hands back the captured output. The steps of the first test build on each other through that
 * file, so their order matters.
 */
#include <algorithm>
#include "cmd/folder.hpp"

#include <gtest/gtest.h>

#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "temp_home.hpp"

namespace zn::cmd {
namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

// The capture is ended on both ways out, because GoogleTest allows only one stdout capture at a
// time and a leftover one would break the next.
std::string run(rt::Runtime& runtime, const std::string& path, const std::string& state) {
  ::testing::internal::CaptureStdout();
  try {
    runtime.block_on(run_folder(path, state));
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

TEST(FolderCommand, OffAndOnPrintTheirLinesAndKeepTheRestOfTheFile) {
  TempHome t;
  rt::Runtime runtime(1, 1);
  // Comments and odd spacing are there because a full rewrite would lose them.
  const std::string original = "# mine\nperson = \"ann\"   # me\n\n[inbound]\ndefault = \"hold\"\n";
  t.write_config(original);

  EXPECT_EQ(run(runtime, "~/work", "off"),
            "zephanor-network is off in ~/work: teammates don't see its sessions and can't message them. "
            "`zephanor-network folder ~/work on` undoes it.\n");
  EXPECT_EQ(t.read_config(), original + "\n[folders]\n\"~/work\" = \"off\"\n");

  // The same state again prints the same line and changes nothing.
  EXPECT_EQ(run(runtime, "~/work/", "off"),
            "zephanor-network is off in ~/work: teammates don't see its sessions and can't message them. "
            "`zephanor-network folder ~/work on` undoes it.\n");

  // Only the rule on ~/work exists, so switching on a folder below it has nothing to remove.
  EXPECT_EQ(run(runtime, "~/work/app", "on"), "~/work/app is still off: it is in ~/work.\n");
  EXPECT_EQ(run(runtime, "~/work", "on"), "zephanor-network is on in ~/work.\n");
  // The last rule takes the header and the blank line before it along.
  EXPECT_EQ(t.read_config(), original);

  // No daemon was running, and none was started.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.state())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.lock", "config.toml"}));
}

TEST(FolderCommand, ABrokenFileIsNamedAndLeftAlone) {
  TempHome t;
  rt::Runtime runtime(1, 1);
  t.write_config("lan = = true\n");
  try {
    run(runtime, "~/work", "off");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message().rfind("fix " + t.config_file().string() + " first: ", 0), 0u) << e.message();
  }
  EXPECT_EQ(t.read_config(), "lan = = true\n");
}

}  // namespace
}  // namespace zn::cmd
