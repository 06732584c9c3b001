// `folder` through the real program: what it prints and what it leaves of config.toml.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "left_running.hpp"
#include "run_program.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
using zn::testing::Outcome;
using zn::testing::RunOptions;
using zn::testing::TempDir;

namespace {

// Each call is a separate process run on the environment built from `t`, so calls given the same
// TempDir share only what is on disk there.
Outcome run(const TempDir& t, std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  o.env = zn::testing::test_env(t.path());
  return zn::testing::run_program(o);
}

using zn::test::slurp;

const std::string kOffLine =
    "zephanor-network is off in ~/work: teammates don't see its sessions and can't message them. "
    "`zephanor-network folder ~/work on` undoes it.\n";

TEST(FolderCommand, OffThenOnLeavesEveryOtherByte) {
  TempDir t;
  // Declared after `t`, so it is destroyed first, while the folder it looks in still exists.
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  fs::path state = fs::path(t.path()) / "state";
  fs::create_directories(state);
  // CRLF line ends, comments and a last line without a line end: a rewrite that normalised any of
  // these would fail the comparisons below.
  const std::string original = "# my settings\r\nperson = \"ann\"  # me\r\n\r\n[inbound]\r\ndefault = \"hold\"";
  std::ofstream(state / "config.toml", std::ios::binary) << original;

  Outcome off = run(t, {"folder", "~/work", "off"});
  ASSERT_EQ(off.status, 0) << off.err;
  EXPECT_EQ(off.out, kOffLine);
  // The first CRLF ends the unterminated `default` line, the second makes the blank line before
  // the new table.
  EXPECT_EQ(slurp(state / "config.toml"), original + "\r\n\r\n[folders]\r\n\"~/work\" = \"off\"\r\n");

  Outcome again = run(t, {"folder", "~/work", "off"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, kOffLine);

  // The outer folder's "off" wins over "on" for a folder inside it, yet the command still exits 0.
  Outcome inner = run(t, {"folder", "~/work/app", "on"});
  EXPECT_EQ(inner.status, 0) << inner.err;
  EXPECT_EQ(inner.out, "~/work/app is still off: it is in ~/work.\n");

  Outcome on = run(t, {"folder", "~/work", "on"});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "zephanor-network is on in ~/work.\n");
  // The entry, its emptied table and the blank line are gone; only the line end added after
  // `default` stays.
  EXPECT_EQ(slurp(state / "config.toml"), original + "\r\n");
  // No daemon was running, so none was started.
  EXPECT_FALSE(fs::exists(state / "daemon.lock"));
}

TEST(FolderCommand, ABrokenConfigurationIsNamedAndKept) {
  TempDir t;
  zn::test::AllEndedAtExit ended{t.path(), t.path() + "/state"};
  fs::path state = fs::path(t.path()) / "state";
  fs::create_directories(state);
  // Valid TOML of the wrong type: a string where a table is expected.
  std::ofstream(state / "config.toml") << "folders = \"x\"\n";
  Outcome r = run(t, {"folder", "~/work", "off"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("fix " + (state / "config.toml").string() + " first: `folders` is a table"), std::string::npos)
      << r.err;
  EXPECT_EQ(slurp(state / "config.toml"), "folders = \"x\"\n");
}

}  // namespace
