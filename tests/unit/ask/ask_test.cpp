// The ask pop-up: the pop-up program's answer, failures and limits; the output form; text cleaning;
// the answer texts; and the signed approval.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <thread>

#include "crypto/ed25519.hpp"
#include "crypto/ulid.hpp"
#include "ask/ask.hpp"
#include "mail/mail.hpp"
#include "daemon/server.hpp"
#include "ipc/lines.hpp"
#include "../mail/fixture.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"
#include "team/sign.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
using ask::PopUpAnswer;
using Kind = PopUpAnswer::Kind;

class Ask : public Mail {
 protected:
  // Runs `script` as the pop-up program within `limit`.
  PopUpAnswer pop_up(const std::string& script, std::chrono::milliseconds limit = 10s) {
    const auto prog = dir.write("popup.sh", "#!/bin/sh\n" + script);
    ::chmod(prog.c_str(), 0755);
    ask::PopUpCommand cmd{prog.string(), {}, {}};
    auto fut = asio::co_spawn(runtime->executor(), ask::show_pop_up(s->ask, cmd, limit, r, q), asio::use_future);
    return fut.get();
  }
  bool running(const std::string& pid_file) {
    std::ifstream in(dir.path / pid_file);
    pid_t pid = 0;
    return in >> pid && ::kill(pid, 0) == 0;
  }
  std::uint64_t r = 0, q = 0;
};

TEST_F(Ask, PopUpProgramOutcomes) {
  struct Case {
    std::string script;
    PopUpAnswer want;
  };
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
  // Nothing on standard error: how the program ended is the failure's text.
  EXPECT_EQ(pop_up("exit 3"), (PopUpAnswer{Kind::Failed, "exit status 3"}));
  EXPECT_EQ(pop_up("kill -9 $$"), (PopUpAnswer{Kind::Failed, "ended by signal 9"}));
  util::MutexLock lock(s->ask.children_mu);
  EXPECT_TRUE(s->ask.children.empty());
}

// What a program writes is kept within 64 KiB: an answer of exactly that much is read, one byte more
// ends the pop-up and the program; standard error past it is dropped, yet a failure line after an
// over-long one still counts.
TEST_F(Ask, APopUpsOutputIsKeptWithinItsLimits) {
  constexpr int kLimit = 64 * 1024;
  // An approval with a note of x's, `total` bytes in all.
  auto answer_of = [](int total) {
    return "printf 'approve\\n1\\n1\\n'; /usr/bin/head -c " + std::to_string(total - 12) +
           " /dev/zero | /usr/bin/tr '\\0' x";
  };
  const PopUpAnswer at_limit = pop_up(answer_of(kLimit));
  EXPECT_EQ(at_limit.kind, Kind::Approved);
  EXPECT_EQ(at_limit.text.size(), static_cast<std::size_t>(kLimit - 12));
  EXPECT_EQ(pop_up(answer_of(kLimit + 1)), (PopUpAnswer{Kind::Failed, "the pop-up's answer is longer than 64 KiB"}));

  const PopUpAnswer endless = pop_up("echo $$ > " + (dir.path / "c.pid").string() + "; exec /usr/bin/yes approve");
  EXPECT_EQ(endless, (PopUpAnswer{Kind::Failed, "the pop-up's answer is longer than 64 KiB"})) << endless.text;
  EXPECT_FALSE(running("c.pid"));

  const PopUpAnswer noisy = pop_up("/usr/bin/yes 'some noise' | /usr/bin/head -c 1000000 >&2; exit 1");
  EXPECT_EQ(noisy.kind, Kind::Failed);
  EXPECT_TRUE(noisy.text.starts_with("some noise\nsome noise")) << noisy.text.substr(0, 40);
  EXPECT_LE(noisy.text.size(), static_cast<std::size_t>(kLimit));

  const PopUpAnswer long_line = pop_up(
      "/usr/bin/head -c 300000 /dev/zero | /usr/bin/tr '\\0' x >&2; echo >&2; "
      "echo 'Failed to show notification' >&2; exec /bin/sleep 600");
  EXPECT_EQ(long_line.kind, Kind::Failed);
  EXPECT_TRUE(long_line.text.starts_with("xxxx")) << long_line.text.substr(0, 40);
  EXPECT_TRUE(long_line.text.ends_with("x\nFailed to show notification"))
      << long_line.text.substr(long_line.text.size() - 40);
  EXPECT_LE(long_line.text.size(), static_cast<std::size_t>(kLimit) + 40);
}

// A failure line ends the pop-up at once and kills the program however long it would run; so does the
// time limit, with no answer.
TEST_F(Ask, HangingPopUpsAreKilled) {
  auto failed = pop_up("echo $$ > " + (dir.path / "a.pid").string() +
                       "; echo 'Failed to show notification' >&2; exec /bin/sleep 600");
  EXPECT_EQ(failed, (PopUpAnswer{Kind::Failed, "Failed to show notification"}));
  EXPECT_FALSE(running("a.pid"));
  auto silent = pop_up("echo $$ > " + (dir.path / "b.pid").string() + "; exec /bin/sleep 600", 300ms);
  EXPECT_EQ(silent.kind, Kind::NoAnswer) << silent.text;
  EXPECT_FALSE(running("b.pid"));
}

// The op itself over a registered pop-up program; every ask leaves no entry, no waiter and no child.
class AskOp : public Ask {
 protected:
  void SetUp() override {
    Ask::SetUp();
    s->ask.osascript = (dir.path / "no-osascript").string();
    add("cli:night", "night");
  }
  // Registers `script` as the desktop application's program for this process.
  void register_pop_up(const std::string& script) {
    const auto prog = dir.write("desk.sh", "#!/bin/sh\n" + script);
    ::chmod(prog.c_str(), 0755);
    dir.write("state/app.json", "{\"pid\":" + std::to_string(::getpid()) + ",\"command\":[\"" + prog.string() + "\"]}");
  }
  std::future<std::string> start_ask(const std::string& key, const std::string& question,
                                     std::optional<std::string> about = std::nullopt) {
    return asio::co_spawn(runtime->executor(), ask::handle_ask(s, key, question, std::move(about)),
                          asio::use_future);
  }
  // The reply, or the error's text.
  std::string ask(const std::string& key, const std::string& question,
                  std::optional<std::string> about = std::nullopt) {
    try {
      return start_ask(key, question, std::move(about)).get();
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::string stored(const std::string& from, const std::string& to) {
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = from;
    m.to = to;
    m.body = "may I?";
    m.sent_at = util::now_ms();
    daemon::StateLock lock(*s);
    store::insert_message(s->store->guarded.db, m, false, std::nullopt);
    return m.id;
  }
  // Nothing of any ask is left: no pop-up entry, no running child.
  void expect_nothing_left(const std::string& what) {
    if (zn::test::eventually([&] {
          util::MutexLock lock(s->ask.mu);
          util::MutexLock children(s->ask.children_mu);
          return s->ask.popups.empty() && s->ask.children.empty();
        }))
      return;
    util::MutexLock lock(s->ask.mu);
    util::MutexLock children(s->ask.children_mu);
    ADD_FAILURE() << what << ": " << s->ask.popups.size() << " pop-up entries, " << s->ask.children.size()
                  << " children left";
  }
  std::uint64_t waiters(const std::string& key) {
    util::MutexLock lock(s->ask.mu);
    auto it = s->ask.popups.find(key);
    return it == s->ask.popups.end() ? 0 : it->second.waiters;
  }
  bool has_entry(const std::string& key) {
    util::MutexLock lock(s->ask.mu);
    return s->ask.popups.count(key) > 0;
  }
};

TEST_F(AskOp, RefusedAsksPutNothingUp) {
  const std::string no_screen = "error: box has no screen to ask ann on: ask them in your own session";
  const std::string own = stored("ann/day", "ann/night");
  const std::string elsewhere = stored("bob/web@laptop", "ann/day");
  const std::string teammate = stored("bob/web@laptop", "ann/night");
  const auto prog = dir.write("ok.sh", "#!/bin/sh\nprintf approve\n");
  ::chmod(prog.c_str(), 0755);
  const std::string live = std::to_string(::getpid());
  struct Case {
    std::string app_json;  // empty: none
    std::string key;
    std::optional<std::string> about;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", "cli:gone", std::nullopt, "error: " + std::string(mail::kNotRegistered)},
      {"", "cli:night", "01JUNKNOWN0000000000000000", "error: no message 01JUNKNOWN0000000000000000 from a teammate to this session"},
      {"", "cli:night", own, "error: no message " + own + " from a teammate to this session"},
      {"", "cli:night", elsewhere, "error: no message " + elsewhere + " from a teammate to this session"},
      {"", "cli:night", teammate, no_screen},
      {"", "cli:night", std::nullopt, no_screen},
      {"{\"pid\":" + live + ",\"command\":[\"" + prog.string() + "\"]", "cli:night", std::nullopt, no_screen},
      {"{\"pid\":" + live + ",\"command\":[]}", "cli:night", std::nullopt, no_screen},
      {"{\"pid\":2147483000,\"command\":[\"" + prog.string() + "\"]}", "cli:night", std::nullopt, no_screen},
      {"{\"pid\":" + live + ",\"command\":[\"" + (dir.path / "missing").string() + "\"]}", "cli:night", std::nullopt,
       no_screen},
      {"{\"pid\":" + live + ",\"command\":[\"" + dir.path.string() + "\"]}", "cli:night", std::nullopt, no_screen},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path / "state" / "app.json");
    if (!c.app_json.empty()) dir.write("state/app.json", c.app_json);
    EXPECT_EQ(ask(c.key, "Go?", c.about), c.want) << c.app_json << " " << c.about.value_or("");
    expect_nothing_left(c.want);
  }
  // The same registration, valid: the ask goes through.
  dir.write("state/app.json", "{\"pid\":" + live + ",\"command\":[\"" + prog.string() + "\"]}");
  EXPECT_EQ(ask("cli:night", "Go?", teammate), "ann approved.");
  EXPECT_EQ(message_count(), 3u);
}

// Whatever the pop-up program does, the ask ends with its text and leaves nothing behind.
TEST_F(AskOp, EveryPopUpOutcomeEndsTheAsk) {
  struct Case {
    std::string script, want;
    // Only the pop-up that never answers meets its limit; the others end by themselves, however slowly
    // a starved machine runs them.
    std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard);
  };
  const std::vector<Case> cases = {
      {"printf 'approve\\n0\\n0\\nok'", "ann approved. Their note: ok"},
      {"printf 'sure thing'", "ann didn't answer."},
      {"echo 'no display' >&2; exit 2", "error: couldn't ask ann with a pop-up (no display): ask them in your own session"},
      {"echo 'Failed to show notification' >&2; exec /bin/sleep 600",
       "error: couldn't ask ann with a pop-up (Failed to show notification): ask them in your own session"},
      {"exec /bin/sleep 600", "ann didn't answer.", std::chrono::milliseconds(500)},
  };
  for (const auto& [script, want, limit] : cases) {
    s->ask.pop_up_limit = limit;
    register_pop_up(script);
    EXPECT_EQ(ask("cli:night", "Go?"), want) << script;
    expect_nothing_left(script);
  }
  EXPECT_EQ(message_count(), 0u);
}

// A session that leaves ends the ask waiting for it at once: here its own connection closes while the
// ask waits on another one (as the command line's ask does beside an agent's connection).
TEST_F(AskOp, AWaitingAskEndsWhenItsSessionLeaves) {
  s->ask.wait_limit = 1h;  // beyond any test's run: only the session's leaving ends the wait
  register_pop_up("exec /bin/sleep 600");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  const asio::any_io_executor home = asio::make_strand(runtime->executor());
  ipc::Socket sock(home);
  sock.assign(asio::local::stream_protocol(), sv[0]);
  std::uint64_t number = 0;
  {
    daemon::StateLock lock(*s);
    number = s->connection_counter + 1;
  }
  auto served = asio::co_spawn(home, daemon::serve_connection(std::move(sock), s), asio::use_future);
  zn::test::eventually([&] {
    daemon::StateLock lock(*s);
    return s->connections.count(number) > 0;
  });
  {
    daemon::StateLock lock(*s);
    auto& live = s->live_sessions.at("cli:night");
    live.connection = number;
    live.last_hook.reset();  // no agent's hooks keep it alive
  }
  auto waiting = start_ask("cli:night", "Go?");
  zn::test::eventually([&] { return waiters("cli:night") >= 1; });
  ASSERT_EQ(waiters("cli:night"), 1u);
  // Asleep on its wait: only the leave's wake-up can end it now.
  ASSERT_TRUE(zn::test::eventually([&] { return s->mail_notifier.asleep() == 1; }));

  ::close(sv[1]);
  served.get();
  EXPECT_EQ(waiting.get(),
            "ann hasn't answered yet; the pop-up stays up. Ask again to keep waiting: an answer after that comes to you "
            "as a message from them.");
  ask::kill_pop_ups(s->ask);
  expect_nothing_left("left");
}

// A failure the program explains over several lines is one line of the daemon's log.
TEST_F(AskOp, AFailureIsLoggedOnOneLine) {
  register_pop_up("printf 'no display\\n  try later\\n' >&2; exit 1");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ask("cli:night", "Go?"),
            "error: couldn't ask ann with a pop-up (no display\n  try later): ask them in your own session");
  expect_nothing_left("failed");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("] pop-up failed: no display try later\n"), std::string::npos) << log;
}

// Two asks of one question share its pop-up and its answer, which is then not delivered again as mail.
TEST_F(AskOp, TheSameQuestionJoinsThePopUpAndTheAnswerComesOnce) {
  const auto go = dir.path / "go";
  register_pop_up("while [ ! -f '" + go.string() + "' ]; do sleep 0.02; done; printf 'deny\\n0\\n0\\nlater'");
  auto first = start_ask("cli:night", "Deploy?");
  zn::test::eventually([&] { return waiters("cli:night") >= 1; });
  auto second = start_ask("cli:night", "Deploy?");
  zn::test::eventually([&] { return waiters("cli:night") >= 2; });
  EXPECT_EQ(waiters("cli:night"), 2u);
  std::ofstream(go).put('x');
  EXPECT_EQ(first.get(), "ann said no. Their note: later");
  EXPECT_EQ(second.get(), "ann said no. Their note: later");
  expect_nothing_left("joined");
  EXPECT_EQ(message_count(), 0u);
}

// An ask that stops waiting at its limit leaves the pop-up up; the approve given afterwards reaches
// the session once, as a message from the person's terminal that wakes it.
TEST_F(AskOp, AnAnswerAfterTheWaitArrivesAsMailOnce) {
  s->ask.wait_limit = 200ms;
  const auto go = dir.path / "go";
  register_pop_up("while [ ! -f '" + go.string() + "' ]; do sleep 0.02; done; printf 'approve\\n0\\n0\\n'");
  EXPECT_EQ(ask("cli:night", "Ship it?"),
            "ann hasn't answered yet; the pop-up stays up. Ask again to keep waiting: an answer after that comes to you "
            "as a message from them.");
  EXPECT_TRUE(has_entry("cli:night"));
  EXPECT_EQ(waiters("cli:night"), 0u);
  std::ofstream(go).put('x');
  expect_nothing_left("late");
  // The entry goes before the answer is stored as mail.
  zn::test::eventually([&] { return message_count() != 0; });
  daemon::StateLock lock(*s);
  auto st = s->store->guarded.db.connection.prepare("SELECT sender, recipient, body, wake FROM messages");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "ann/terminal");
  EXPECT_EQ(st.text(1), "ann/night");
  EXPECT_EQ(st.text(2), "Your question \"Ship it?\" (ask_user): ann approved.");
  EXPECT_EQ(st.integer(3), 1);
  EXPECT_FALSE(st.step());
}

TEST_F(Ask, OutputCounts) {
  EXPECT_EQ(ask::parse_pop_up_output("approve\n +12 \nx\n", r, q).kind, Kind::Approved);
  EXPECT_EQ(r, 12u);
  EXPECT_EQ(q, 0u);
  ask::parse_pop_up_output("deny\n99999999999999999999999\n-1", r, q);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(q, 0u);
}

TEST(AskText, CleaningAndCutting) {
  using ask::cut_text;
  EXPECT_EQ(ask::strip_invisible("a\u200Eb\u200Bc\u200Dd\U000E0041e\uFEFF"), "abc\u200Dde");
  EXPECT_EQ(cut_text("  abc  ", 3), "abc");
  EXPECT_EQ(cut_text("abcd", 3), "abc…");
  EXPECT_EQ(cut_text("ab cd", 3), "ab…");
  EXPECT_EQ(cut_text("abc", 0), "…");
  EXPECT_EQ(cut_text("ééé", 3), "ééé");
  EXPECT_EQ(cut_text("a\x01\tb\x7f", 9), "a\tb");
}

TEST(AskText, AnswerTexts) {
  using ask::describe_answer;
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
  auto cmd = ask::osascript_command(d.path, "/usr/bin/osascript", "ann/x asks", "", "Go?");
  ASSERT_EQ(cmd.args.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin(), cmd.args.begin() + 3),
            (std::vector<std::string>{"-l", "JavaScript", "-e"}));
  EXPECT_EQ(std::vector<std::string>(cmd.args.begin() + 4, cmd.args.end()),
            (std::vector<std::string>{"ann/x asks", "", "Go?", "3600", (d.path / "sorvel.icns").string()}));
  const auto icon = ask::pop_up_icon();
  EXPECT_EQ(icon.substr(0, 4), "icns");
  EXPECT_EQ(std::filesystem::file_size(d.path / "sorvel.icns"), icon.size());
  // Another size is rewritten; the right size is left alone.
  d.write("sorvel.icns", "old");
  ask::osascript_command(d.path, "/usr/bin/osascript", "t", "", "q");
  EXPECT_EQ(std::filesystem::file_size(d.path / "sorvel.icns"), icon.size());
  d.write("sorvel.icns", std::string(icon.size(), 'x'));
  ask::osascript_command(d.path, "/usr/bin/osascript", "t", "", "q");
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
  auto changed = signed_a;
  changed.body.approved = false;
  EXPECT_FALSE(team::verify_approval(changed, "crew"));
}

}  // namespace
}  // namespace zn::test
