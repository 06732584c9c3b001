/*
 * Checks how open Sorvel sessions are listed through a command-line tool and kept as live sessions
 * in the registry, and how the relay command is run and its pauses grow. A shell script stands in
 * for the tool: a test writes its answers and failure flags into files, runs a pass, then reads
 * back the registry and the logged command lines. The PollState is carried from one pass to the
 * next within a test, since both the hour of plain calls and the logging of failures depend on
 * earlier passes.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "companion/sorvel.hpp"
#include "fixture.hpp"
#include "store/sessions.hpp"
#include "temp_dir.hpp"

namespace zn::test {
namespace {

namespace sorvel = companion;
using namespace std::chrono_literals;

using zn::test::slurp;

TEST(SorvelList, ReadsOpenSessions) {
  // session_id is preferred, but the number 7 is no usable id, so that item falls back to c. A
  // finish time or is_archived true drops an item, while null and the string yes do not. Empty
  // texts become none, and only the exact word running sets the last field, so RUNNING leaves it
  // false.
  const auto got = sorvel::read_app_sessions(R"({"items":[
    {"session_id":"a","id":"ignored","title":"Fix it","repo":"o/r","branch":"main","status":"running"},
    {"id":"b","title":"","repo":"","branch":"","status":"waiting"},
    {"session_id":7,"id":"c"},
    {"id":"d","finished_at":1700000000000},
    {"id":"e","finished_at":null,"is_archived":false},
    {"id":"f","is_archived":true},
    {"id":"g","is_archived":"yes"},
    {"title":"no id"},
    "not an object",
    {"id":"h","status":"RUNNING"}
  ],"next":null})");
  const std::vector<sorvel::AppSession> want = {
      {"a", "Fix it", "o/r", "main", true}, {"b", {}, {}, {}, false}, {"c", {}, {}, {}, false},
      {"e", {}, {}, {}, false},             {"g", {}, {}, {}, false}, {"h", {}, {}, {}, false},
  };
  EXPECT_EQ(got, want);

  // Valid JSON without a list of items is an empty answer, while text that is not JSON throws; the
  // poll tests below show the first ending sessions and the second keeping them.
  for (const char* nothing : {"{}", R"({"items":{}})", "[]", "null", R"({"items":null})"})
    EXPECT_TRUE(sorvel::read_app_sessions(nothing).empty()) << nothing;
  EXPECT_THROW(sorvel::read_app_sessions("not json"), Error);
  EXPECT_THROW(sorvel::read_app_sessions(""), Error);
}

TEST(SorvelList, RequestedName) {
  struct Case {
    sorvel::AppSession s;
    std::optional<std::string> want;
  };
  // Up to three words of the title are lowercased, stripped of accents and joined with -sorvel;
  // tabs and newlines separate words too. A repository, a missing title or one of punctuation
  // alone gives no name.
  const std::vector<Case> cases = {
      {{"x", "Fix the login page now", {}, {}, false}, "fix-the-login-sorvel"},
      {{"x", "  Fix\tthe \n login page", {}, {}, false}, "fix-the-login-sorvel"},
      {{"x", "Écrire", {}, {}, false}, "ecrire-sorvel"},
      {{"x", "Fix the login", "o/r", {}, false}, std::nullopt},
      {{"x", {}, {}, {}, false}, std::nullopt},
      {{"x", "!!! ??? ...", {}, {}, false}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sorvel::requested_name(c.s), c.want) << c.s.title.value_or("(none)");
}

TEST(SorvelRelay, PauseGrowsAndResets) {
  sorvel::RelayPause p;
  std::vector<long> got;
  // The pause doubles from 30 after a short run; 480 doubled would be 960, so it stops at 600.
  for (int i = 0; i < 7; ++i) got.push_back(p.after(1s).count());
  EXPECT_EQ(got, (std::vector<long>{30, 60, 120, 240, 480, 600, 600}));
  EXPECT_EQ(p.after(600s).count(), 600);  // exactly 600 s is not a long run
  EXPECT_EQ(p.after(11min).count(), 30);
  EXPECT_EQ(p.after(1s).count(), 60);
}

// A registry with a fake `sorvel` tool whose answers the test writes into files.
class SorvelPoll : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    tool = dir.path / "bin" / "sorvel";
    std::filesystem::create_directories(tool.parent_path());
    const std::string d = dir.path.string();
    // The script logs its arguments first, so refused calls are recorded too. The file no-fields
    // makes it refuse --fields with exit code 2, the file fail makes it fail in either form, and
    // otherwise it prints list.json.
    dir.write("bin/sorvel",
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + d + "/calls'\n"
              "case \"$*\" in *--fields*) if [ -f '" + d + "/no-fields' ]; then echo 'unknown flag' >&2; exit 2; fi;; esac\n"
              "if [ -f '" + d + "/fail' ]; then echo '  not signed in  ' >&2; exit 1; fi\n"
              "/bin/cat '" + d + "/list.json'\n");
    ::chmod(tool.c_str(), 0755);
    ::setenv("ZEPHANOR_NETWORK_SORVEL_BIN", tool.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZEPHANOR_NETWORK_SORVEL_BIN"); }

  void list(const std::string& items) { dir.write("list.json", R"({"items":[)" + items + "]}"); }
  void pass() { runtime->block_on(sorvel::poll_once(s, state)); }
  std::string logged_pass() {
    ::testing::internal::CaptureStderr();
    runtime->block_on(sorvel::poll_and_log(s, state));
    return ::testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir.path / "calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    // Removing the log makes the next call return only what ran in between.
    std::filesystem::remove(dir.path / "calls");
    return out;
  }

  std::filesystem::path tool;
  sorvel::PollState state;
};

const std::string kWithFields = "session list --limit 20 --json --fields title,repo,branch,status,finished_at,is_archived";
const std::string kPlain = "session list --limit 20 --json";

TEST_F(SorvelPoll, OpenSessionsBecomeLiveAndLeaveWhenGone) {
  list(R"({"session_id":"a1","title":"Fix the login page now","status":"running"},
          {"id":"b2","title":"Review","repo":"ann/app","branch":"main","status":"idle"})");
  pass();
  EXPECT_EQ(calls(), std::vector<std::string>{kWithFields});

  auto* a = live("sorvel:a1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->agent, "sorvel");
  EXPECT_EQ(a->tier, ipc::DeliveryTier::Push);
  EXPECT_EQ(a->name, "fix-the-login-sorvel");
  EXPECT_EQ(a->doing, "Fix the login page now");
  EXPECT_EQ(a->status, "busy");
  EXPECT_EQ(a->cwd, "~");
  EXPECT_TRUE(a->last_hook);
  auto* b = live("sorvel:b2");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->name, "review-sorvel");  // with a repository no name is asked for
  EXPECT_EQ(b->repo, "ann/app");
  EXPECT_EQ(b->branch, "main");
  EXPECT_EQ(b->status, "idle");
  // Copied because the next pass ends b2, after which b must not be read.
  const std::string b_name = b->name;

  // Still running: the status keeps its time (dated an hour back, which a restamp would move); the
  // title changes the doing text.
  std::int64_t since = 0;
  {
    daemon::StateLock lock(*s);
    // Subtracts an hour in milliseconds and keeps the result in since, with the state locked while
    // it is changed.
    since = a->status_since -= 3'600'000;
  }
  list(R"({"session_id":"a1","title":"Now the signup page","status":"running"})");
  pass();
  a = live("sorvel:a1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->status_since, since);
  EXPECT_EQ(a->doing, "Now the signup page");
  EXPECT_EQ(a->name, "fix-the-login-sorvel");  // a live session keeps its name
  // b2 is no longer listed: it leaves, and its row remembers when it was last seen.
  EXPECT_EQ(live("sorvel:b2"), nullptr);
  ASSERT_TRUE(row(b_name));

  // Finished or archived: it leaves too. Sessions of other agents stay.
  add(std::nullopt, reg("codex:t1", "codex", "/work/app"));
  list(R"({"session_id":"a1","finished_at":5})");
  pass();
  EXPECT_EQ(live("sorvel:a1"), nullptr);
  EXPECT_NE(live("codex:t1"), nullptr);
}

TEST_F(SorvelPoll, AnswerWithoutItemsEndsEverySorvelSession) {
  list(R"({"id":"a"},{"id":"b"})");
  pass();
  ASSERT_NE(live("sorvel:a"), nullptr);
  // The object has no items, so it reads as an empty list and both sessions end, though a is still
  // named under another key.
  dir.write("list.json", R"({"sessions":[{"id":"a"}]})");
  pass();
  EXPECT_EQ(live("sorvel:a"), nullptr);
  EXPECT_EQ(live("sorvel:b"), nullptr);
}

TEST_F(SorvelPoll, FieldsRefusedThenPlainForAnHour) {
  list(R"({"id":"a"})");
  dir.write("no-fields", "");
  pass();
  EXPECT_EQ(calls(), (std::vector<std::string>{kWithFields, kPlain}));
  ASSERT_TRUE(state.plain_until);
  const auto left = *state.plain_until - std::chrono::steady_clock::now();
  // The hour is counted from a moment inside the pass, so slightly less is left by now; ten
  // seconds are allowed for a slow run.
  EXPECT_GT(left, 3590s);
  EXPECT_LE(left, 3600s);
  EXPECT_NE(live("sorvel:a"), nullptr);

  // While the hour lasts the refused form is not tried first, so one call is made.
  pass();
  EXPECT_EQ(calls(), std::vector<std::string>{kPlain});

  // The hour has passed: fields are tried again.
  state.plain_until = std::chrono::steady_clock::now() - 1s;
  std::filesystem::remove(dir.path / "no-fields");
  pass();
  EXPECT_EQ(calls(), std::vector<std::string>{kWithFields});
}

TEST_F(SorvelPoll, FailuresAreLoggedOncePerRunAndRemoveNothing) {
  const std::string kLine = "listing Sorvel sessions: ";
  auto failure_logged = [&](const std::string& out) { return out.find(kLine) != std::string::npos; };
  list(R"({"id":"a"})");
  EXPECT_FALSE(failure_logged(logged_pass()));
  ASSERT_NE(live("sorvel:a"), nullptr);

  dir.write("fail", "");
  // Empties the log of the good pass, so that the later comparison sees the failed pass alone.
  calls();
  const std::string first = logged_pass();
  // The tool's message is logged without the blanks the script puts around it.
  EXPECT_NE(first.find("] listing Sorvel sessions: not signed in\n"), std::string::npos) << first;
  EXPECT_EQ(calls(), (std::vector<std::string>{kWithFields, kPlain}));  // both forms were tried
  EXPECT_FALSE(failure_logged(logged_pass()));
  EXPECT_NE(live("sorvel:a"), nullptr);  // a failed pass removes nothing

  // A good pass ends the run; the next failure is logged again, whatever it is.
  std::filesystem::remove(dir.path / "fail");
  EXPECT_FALSE(failure_logged(logged_pass()));
  dir.write("list.json", "not json");
  // The tool succeeds here, but its output cannot be read, which counts as a failed pass and keeps
  // the session as well.
  EXPECT_NE(logged_pass().find(kLine + "the sorvel session list is not JSON: "), std::string::npos);
  EXPECT_NE(live("sorvel:a"), nullptr);
  list(R"({"id":"a"})");
  EXPECT_FALSE(failure_logged(logged_pass()));
  dir.write("fail", "");
  EXPECT_TRUE(failure_logged(logged_pass()));
}

TEST_F(SorvelPoll, MissingToolIsQuiet) {
  ::setenv("ZEPHANOR_NETWORK_SORVEL_BIN", (dir.path / "nowhere").c_str(), 1);
  // Set by hand so that the clearing below can be seen.
  state.failing = true;
  EXPECT_EQ(logged_pass(), "");
  EXPECT_FALSE(state.failing);  // a pass without the tool clears the failing run
  daemon::StateLock lock(*s);
  EXPECT_TRUE(s->live_sessions.empty());
}

TEST_F(SorvelPoll, RelayRunsWithAnOpenInputAndIsReported) {
  const std::string d = dir.path.string();
  // This script records its arguments and whether its input is a pipe, then ends with code 3,
  // which the logged line must report.
  dir.write("bin/relay",
            "#!/bin/sh\n"
            "echo \"$*\" >> '" + d + "/relay-args'\n"
            "if [ -p /dev/stdin ]; then echo pipe >> '" + d + "/relay-args'; fi\n"
            "exit 3\n");
  ::chmod((dir.path / "bin" / "relay").c_str(), 0755);
  ::setenv("ZEPHANOR_NETWORK_SORVEL_BIN", (dir.path / "bin" / "relay").c_str(), 1);
  // Starts as if the loss had already been told, so the false below must come from finding the
  // tool.
  bool warned = true;
  ::testing::internal::CaptureStderr();
  runtime->block_on(sorvel::relay_attempt(warned));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("] sorvel network __relay stopped (exit code 3)\n"), std::string::npos) << said;
  EXPECT_EQ(slurp(dir.path / "relay-args"), "network __relay\npipe\n");
  EXPECT_FALSE(warned);  // found again: the next loss warns again

  ::setenv("ZEPHANOR_NETWORK_SORVEL_BIN", (dir.path / "nowhere").c_str(), 1);
  ::testing::internal::CaptureStderr();
  runtime->block_on(sorvel::relay_attempt(warned));
  runtime->block_on(sorvel::relay_attempt(warned));
  const std::string missing = ::testing::internal::GetCapturedStderr();
  const std::string line = "sorvel network __relay: the sorvel CLI isn't on this daemon's PATH";
  ASSERT_NE(missing.find(line), std::string::npos) << missing;
  // The search goes on one character past the first hit, so a second copy of the line would be
  // found.
  EXPECT_EQ(missing.find(line, missing.find(line) + 1), std::string::npos);  // once
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace zn::test
