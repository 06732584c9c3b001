// The ask pop-up: the pop-up program's answer, failures and limits; the output form; text cleaning;
// the answer texts; and the signed approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "crypto/ed25519.hpp"
#include "daemon/ask.hpp"
#include "fixture.hpp"
#include "team/sign.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
using daemon::ask::PopUpAnswer;
using Kind = PopUpAnswer::Kind;

class Ask : public Mail {
 protected:
  // Runs `script` as the pop-up program within `limit`.
  PopUpAnswer pop_up(const std::string& script, std::chrono::milliseconds limit = 10s) {
    // The file name is the same for each call, so a later script overwrites the earlier one; that
    // works because pop_up returns only after the previous program's result is in.
    const auto prog = dir.write("popup.sh", "#!/bin/sh\n" + script);
    ::chmod(prog.c_str(), 0755);
    daemon::ask::PopUpCommand cmd{prog.string(), {}, {}};
    // The coroutine runs on the runtime's executor while this thread blocks in get(), which also
    // rethrows anything the coroutine throws. r and q are passed along to take the two counts from
    // the program's output.
    auto fut = asio::co_spawn(runtime->executor(), daemon::ask::show_pop_up(s->ask, cmd, limit, r, q), asio::use_future);
    return fut.get();
  }
  bool running(const std::string& pid_file) {
    std::ifstream in(dir.path / pid_file);
    pid_t pid = 0;
    // Signal 0 sends nothing and only checks that the process exists. A killed child that nobody
    // has waited for still exists, so a false here also needs the child to be reaped.
    return in >> pid && ::kill(pid, 0) == 0;
  }
  std::uint64_t r = 0, q = 0;
};

TEST_F(Ask, PopUpProgramOutcomes) {
  struct Case {
    std::string script;
    PopUpAnswer want;
  };
  // Output is read by line: the answer, the count for r, the count for q, then the note. In the
  // first case r is 3, q is 13 and the note is "  fine\nreally  ", trimmed at its ends but not
  // inside. An unknown word such as "yes" gives NoAnswer and drops the note. The last case fails
  // in spite of exit status 0, because of what it wrote to stderr.
  const std::vector<Case> cases = {
      {"printf 'approve\\n3\\n13\\n  fine\\nreally  \\n'", {Kind::Approved, "fine\nreally"}},
      {"printf 'Approve\\n5\\n7'", {Kind::Approved, ""}},
      {"printf 'deny'", {Kind::Denied, ""}},
      {"printf 'yes\\n1\\n2\\nnote'", {Kind::NoAnswer, ""}},
      {"true", {Kind::NoAnswer, ""}},
      {"echo 'no display' >&2; exit 1", {Kind::Failed, "no display"}},
      {"echo first >&2; echo 'Actions are not supported here' >&2; exit 0", {Kind::Failed, "first\nActions are not supported here"}},
  };
  for (const auto& c : cases) EXPECT_EQ(pop_up(c.script), c.want) << c.script;
  EXPECT_EQ(pop_up("exit 3").kind, Kind::Failed);
  // Whatever the outcome, a finished pop-up must leave no entry in the shared list of children.
  std::lock_guard lock(s->ask.children_mu);
  EXPECT_TRUE(s->ask.children.empty());
}

// A failure line ends the pop-up at once and kills the program however long it would run; so does the
// time limit, with no answer.
TEST_F(Ask, HangingPopUpsAreKilled) {
  const auto started = std::chrono::steady_clock::now();
  // $$ is the shell's own pid and exec keeps it, so the pid file names the very process that
  // sleeps for 600 seconds.
  auto failed = pop_up("echo $$ > " + (dir.path / "a.pid").string() +
                       "; echo 'Failed to show notification' >&2; exec /bin/sleep 600");
  EXPECT_EQ(failed, (PopUpAnswer{Kind::Failed, "Failed to show notification"}));
  EXPECT_FALSE(running("a.pid"));
  auto silent = pop_up("echo $$ > " + (dir.path / "b.pid").string() + "; exec /bin/sleep 600", 300ms);
  EXPECT_EQ(silent.kind, Kind::NoAnswer) << silent.text;
  EXPECT_FALSE(running("b.pid"));
  // The first call had the default limit of 10s, so ending within 5s shows that the failure line
  // stopped it, not the time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(Ask, OutputCounts) {
  EXPECT_EQ(daemon::ask::parse_pop_up_output("approve\n +12 \nx\n", r, q).kind, Kind::Approved);
  EXPECT_EQ(r, 12u);
  EXPECT_EQ(q, 0u);
  // A number too large for the type and a negative one both count as 0. r still held 12 from the
  // call above, so this also shows that a bad count overwrites the old value.
  daemon::ask::parse_pop_up_output("deny\n99999999999999999999999\n-1", r, q);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(q, 0u);
}

TEST(AskText, CleaningAndCutting) {
  using daemon::ask::cut_text;
  // The zero-width joiner U+200D stays, since joined emoji and some scripts need it; the other
  // invisible characters go.
  EXPECT_EQ(daemon::ask::strip_invisible("a\u200Eb\u200Bc\u200Dd\U000E0041e\uFEFF"), "abc\u200Dde");
  EXPECT_EQ(cut_text("  abc  ", 3), "abc");
  // The limit counts the characters kept before the ellipsis, so a cut text can be one longer than
  // the limit. "ab cd" cut at 3 leaves "ab ", whose trailing space goes before the ellipsis is
  // added. "ééé" fits in 3 because characters are counted, not bytes.
  EXPECT_EQ(cut_text("abcd", 3), "abc…");
  EXPECT_EQ(cut_text("ab cd", 3), "ab…");
  EXPECT_EQ(cut_text("abc", 0), "…");
  EXPECT_EQ(cut_text("ééé", 3), "ééé");
  EXPECT_EQ(cut_text("a\x01\tb\x7f", 9), "a\tb");
}

TEST(AskText, AnswerTexts) {
  using daemon::ask::describe_answer;
  EXPECT_EQ(describe_answer("ann", {Kind::Approved, ""}), "ann approved.");
  EXPECT_EQ(describe_answer("ann", {Kind::Approved, "go"}), "ann approved. Their note: go");
  EXPECT_EQ(describe_answer("ann", {Kind::Denied, "no"}), "ann said no. Their note: no");
  EXPECT_EQ(describe_answer("ann", {Kind::NoAnswer, ""}), "ann didn't answer.");
  try {
    describe_answer("ann", {Kind::Failed, "no display"});
    ADD_FAILURE() << "a failure gives an error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "couldn't ask ann with a pop-up (no display): ask them in your own session");
  }
}

TEST(AskText, OsascriptCommandWritesTheIcon) {
  TempDir d;
  auto cmd = daemon::ask::osascript_command(d.path, "/usr/bin/osascript", "ann/x asks", "", "Go?");
  // Three options, the script at index 3, then five arguments for it. The script's text is not
  // compared, and the iterator arithmetic below relies on this size.
  ASSERT_EQ(cmd.args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"-l", "JavaScript", "-e"}));
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin() + 4, cmd.args.end()),
            (std::vector<std::string>{"ann/x asks", "", "Go?", "3600", (d.path / "sorvel.icns").string()}));
  const auto icon = daemon::ask::pop_up_icon();
  EXPECT_EQ(icon.substr(0, 4), "icns");
  EXPECT_EQ(std::filesystem::file_size(d.path / "sorvel.icns"), icon.size());
  // Another size is rewritten; the right size is left alone.
  d.write("sorvel.icns", "old");
  daemon::ask::osascript_command(d.path, "/usr/bin/osascript", "t", "", "q");
  EXPECT_EQ(std::filesystem::file_size(d.path / "sorvel.icns"), icon.size());
  // Only the size decides: this file has the right length but wrong content, and its first byte is
  // still 'x' afterwards, where a rewrite would have put 'i'.
  d.write("sorvel.icns", std::string(icon.size(), 'x'));
  daemon::ask::osascript_command(d.path, "/usr/bin/osascript", "t", "", "q");
  std::ifstream in(d.path / "sorvel.icns");
  EXPECT_EQ(in.get(), 'x');
}

// The answer signed under the team's name verifies, and no longer does once any field changes.
TEST(AskText, SignedApprovalVerifies) {
  const auto key = crypto::SigningKey::generate();
  team::Approval a{"01J", "bob", "ann", true, "Go?", "deploy", "fine", 1700000000000};
  auto signed_a = team::sign_approval(a, key, "crew");
  EXPECT_TRUE(team::verify_approval(signed_a, "crew"));
  EXPECT_FALSE(team::verify_approval(signed_a, "other"));
  // The copy keeps the old signature, so changing one field of the body is enough to make the
  // check fail.
  auto changed = signed_a;
  changed.body.approved = false;
  EXPECT_FALSE(team::verify_approval(changed, "crew"));
}

}  // namespace
}  // namespace zn::test
