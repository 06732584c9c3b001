// The team wizard's flows through the scripted prompter against a scripted daemon: what is asked, what
// is sent, what is kept between join attempts, and what is shown.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <deque>
#include <functional>

#include <fmt/format.h>
#include <variant>

#include "../setup/fixture.hpp"
#include "config/config.hpp"
#include "rt/runtime.hpp"
#include "team/invite.hpp"
#include "wizard/invite.hpp"
#include "wizard/team.hpp"

namespace zn::wizard {
namespace {

using prompt::Answer;
using Reply = std::variant<ipc::TeamInfo, Error>;

// Runs the team and invite wizards against fakes for the daemon, the agent setup, the clipboard
// and standard output, and compares the whole conversation line by line. Most of the fakes write
// into the prompter's own transcript, so a test sees questions, requests and output in one order.
// A test fills the replies of a TeamRun, calls go() or invite(), and compares the lines that come
// back. Replies are used up one by one, so their order must follow the order of the requests. This
// helper builds the usual successful reply.
ipc::TeamInfo team(std::string name, std::string person = "ann", std::string machine = "box") {
  ipc::TeamInfo t;
  t.team_id = "0123";
  t.name = std::move(name);
  t.person = std::move(person);
  t.machine = std::move(machine);
  return t;
}

// The reply to the opening team request in the tests that go on to create or join. Though it is an
// error, it doesn't end the wizard: it leads on to the questions.
const Error kNoTeam("not in a team; run `zn init` or `zn join`");
const std::string kStoppedLine = "cancel: Stopped. Run `zn` to pick up where you left off.";
// Input questions appear without their starting value, unlike selects and confirms, which carry it
// in brackets. A test that keeps a prefilled name sees its effect only in the request sent later.
const std::string kPerson = "input: What should teammates call you?";
const std::string kMode = "select: Start a new team, or join one? [join]";
const std::string kPaste = "input: Paste the team link";
// The note's title and body are joined by a colon. The clipboard words belong to the title only
// after a successful copy, so a run with clipboard set to false needs a different text.
const std::string kLinkNote =
    "note: Team link for alpha (on your clipboard): Send the invite line below: whoever pastes it to their agent "
    "joins.\nIt works for everyone until `zn link --new`.";
const std::string kLink = "https://join.test/join/#tl1-abc";
// What the note asks to send, printed after it and put on the clipboard.
const std::string kInviteLine = "Join the zephanor-network: " + kLink;

// One wizard run: the prompter's transcript with the daemon's requests ("> ...") and the standard
// output ("stdout: ...") in the order they happened; an error ends it as "error: ...".
struct TeamRun {
  setup_test::Home home;
  // The count has to match exactly: a request too many throws, and a reply too many fails the
  // check in go_with.
  std::deque<Reply> replies;  // for team, create_team and join, in order
  // One agent is not yet wired and the other is, so a plan that installs both shows that the
  // wizard takes every detected agent and not just the new ones.
  std::vector<setup::DetectedAgent> detected{{"claude-code", "Claude Code", "hooks", false, std::nullopt, std::nullopt, {}},
                                             {"codex", "Codex", "mcp", true, std::nullopt, std::nullopt, {}}};
  // Returned by the fake apply step. The third list supplies the names for the "Set up ..." line
  // and the service request brings the line about running in the background; with both empty,
  // those lines change or disappear.
  setup::SetupOutcome outcome{{"Claude Code: wired"}, {"restart Codex"}, {"Claude Code", "Codex"},
                              setup::ServiceRequest::install};
  bool clipboard = true;
  std::vector<std::string> copied;
  std::optional<Error> leave_error;
  std::optional<Error> invite_error;
  std::string invite_code = "acid-tiger-lake-zone";  // what `invite` answers
  std::optional<setup::SetupPlan> plan;
  // Points at the transcript of the prompter in use, and is set only while go_with runs. The fakes
  // use it without a null check, so they must not be called outside a run.
  std::vector<std::string>* t = nullptr;

  // The callbacks capture this object and read its fields when called, not when they are built.
  // Each daemon fake writes its request line before it throws, so a refused request still shows in
  // the transcript.
  TeamDeps deps() {
    TeamDeps d;
    d.setup.cmd = "zn";
    d.setup.exe = [this] { return home.exe; };
    d.setup.detect = [this](const std::filesystem::path&) { return detected; };
    d.setup.apply = [this](setup::SetupPlan p) -> asio::awaitable<setup::SetupOutcome> {
      t->push_back("> wire");
      plan = p;
      co_return outcome;
    };
    d.setup.stop = [this]() -> asio::awaitable<void> {
      t->push_back("> stop");
      co_return;
    };
    d.daemon.team_info = [this](ipc::Request r) -> asio::awaitable<ipc::TeamInfo> {
      // Create and join requests also show what was sent, since the tests check how names and
      // tickets reach the daemon. A join with ticket tl1-abc and person ann becomes "> join
      // tl1-abc / ann".
      std::string line = "> " + std::string(ipc::op_word(r));
      if (auto* c = std::get_if<ipc::req::CreateTeam>(&r)) line += " " + c->name + " / " + c->person;
      if (auto* j = std::get_if<ipc::req::Join>(&r)) line += " " + j->ticket + " / " + j->person;
      t->push_back(line);
      // Names the request that had no reply. Without this check, front() on an empty deque would
      // be undefined behaviour.
      if (replies.empty()) throw Error("test: no reply left for " + line);
      Reply reply = replies.front();
      replies.pop_front();
      // Thrown inside the coroutine, so the wizard meets the error where it awaits the reply, as
      // it would a refusal from the daemon.
      if (auto* e = std::get_if<Error>(&reply)) throw *e;
      co_return std::get<ipc::TeamInfo>(reply);
    };
    d.daemon.link_info = [this](ipc::Request r) -> asio::awaitable<ipc::LinkInfo> {
      t->push_back("> " + std::string(ipc::op_word(r)));
      co_return ipc::LinkInfo{"alpha", kLink, "tl1-abc"};
    };
    d.daemon.invite_info = [this](ipc::Request r) -> asio::awaitable<ipc::InviteInfo> {
      // A request of another kind makes std::get throw std::bad_variant_access. That is not an
      // Error, so it passes through go_with and fails the test.
      auto& i = std::get<ipc::req::Invite>(r);
      t->push_back(fmt::format("> invite me={} hours={}", i.me, i.hours));
      if (invite_error) throw *invite_error;
      // The code comes from a field because a test can put a long link in its place. The lifetime
      // of 24 hours is fixed here and comes back in the notes as "within 24h".
      co_return ipc::InviteInfo{invite_code, "tl1-long", 24};
    };
    // Serves requests that return no data, such as leave. They take nothing from the replies
    // queue, so a test that leaves a team must not add a reply for it.
    d.daemon.request_unit = [this](ipc::Request r) -> asio::awaitable<void> {
      t->push_back("> " + std::string(ipc::op_word(r)));
      if (leave_error) throw *leave_error;
      co_return;
    };
    // The fixed process id lets the transcript prove that the wizard asked for the running daemon
    // first and then waited for that same one: it returns as "> wait 42". A wait without an id
    // would show as "> wait 0".
    d.daemon.daemon_running = [] { return std::optional<std::uint32_t>(42); };
    d.daemon.wait_daemon_exit = [this](std::optional<std::uint32_t> pid) -> asio::awaitable<void> {
      t->push_back("> wait " + std::to_string(pid.value_or(0)));
      co_return;
    };
    // The text is recorded even when the copy is set to fail, so an entry in copied tells what was
    // offered, not that the copy worked.
    d.copy_to_clipboard = [this](const std::string& text) {
      copied.push_back(text);
      return clipboard;
    };
    d.print_out = [this](std::string_view s) { t->push_back("stdout: " + std::string(s)); };
    return d;
  }

  // The lambda holds the input by reference. That works because go_with returns only after the
  // coroutine has finished.
  std::vector<std::string> go(TeamInput in, std::vector<Answer> answers) {
    return go_with(answers, [&](prompt::Prompter& p, const TeamDeps& d) { return run_team_wizard(p, d, in); });
  }
  std::vector<std::string> invite(std::vector<Answer> answers) {
    return go_with(answers, [](prompt::Prompter& p, const TeamDeps& d) { return run_invite_wizard(p, d); });
  }
  // Shared by both wizards: the callable turns the prompter and the fakes into the coroutine to
  // run. The prompter and the deps are locals here, and the blocking get() keeps them alive for as
  // long as the coroutine uses them. An Error that ends the wizard becomes the last line, so a
  // test can tell a failed run from one that ended normally.
  template <typename F>
  std::vector<std::string> go_with(std::vector<Answer> answers, F wizard) {
    prompt::ScriptedPrompter p(std::move(answers));
    t = &p.transcript;
    rt::Runtime runtime{1, 1};
    TeamDeps d = deps();
    try {
      asio::co_spawn(runtime.executor(), wizard(p, d), asio::use_future).get();
    } catch (const Error& e) {
      p.transcript.push_back("error: " + e.short_form());
    }
    // The script must come out even on both sides. An unused answer is a question that was not
    // asked, and an unused reply is a request that was not sent.
    EXPECT_EQ(p.answers_left(), 0u);
    EXPECT_TRUE(replies.empty());
    // Cleared before the prompter goes out of scope, so the pointer never outlives the transcript
    // it points at.
    t = nullptr;
    return p.transcript;
  }
};

// Puts the mode first so that the optional parts can be left off; the struct itself takes name,
// ticket, person and mode in that order.
TeamInput given(TeamMode mode, std::optional<std::string> name = std::nullopt,
                std::optional<std::string> ticket = std::nullopt, std::optional<std::string> person = std::nullopt) {
  return {std::move(name), std::move(ticket), std::move(person), mode};
}

// The agents step and the end of a join, as every successful join shows them.
std::vector<std::string> after_join(const std::string& joined) {
  // The wait for the daemon to exit comes before the join is reported as done, and the stop comes
  // before the wiring. The closing team request fetches what the final note shows, so a successful
  // join needs one more reply after the one to the join itself.
  return {"> wait 42",
          "spin done: " + joined,
          "spin: Setting up your agents...",
          "> stop",
          "> wire",
          "spin done: Set up Claude Code and Codex",
          "success: Runs in the background, from login",
          "warning: restart Codex",
          "> team"};
}

// Takes the first list by value, so it can be extended and returned while the caller's lists stay
// as they were.
std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A name, a ticket and a person are all given, yet none of them is used. The script has one reply
// and no answers, so a further request or question would fail the run.
TEST(TeamWizard, InATeamAlreadyOnlyTellsWhichWhateverTheMode) {
  for (TeamMode mode : {TeamMode::create, TeamMode::join, TeamMode::undecided}) {
    TeamRun r;
    r.replies = {team("alpha")};
    auto t = r.go(given(mode, "beta", "tl1-x", "bob"), {});
    EXPECT_EQ(t, (std::vector<std::string>{"intro:  zn ", "> team", "info: You're in team alpha as ann on box.",
                                           "outro: `zn` shows who's around; `zn invite` gives you the team link."}));
    EXPECT_FALSE(r.plan);
  }
}

TEST(TeamWizard, CreateAsksNameAndModeThenWiresEveryDetectedAgentAndShowsTheLink) {
  TeamRun r;
  // The saved name is what the person question starts on. Keeping it sends "ann-lee": the name is
  // turned to lower case and its space becomes a hyphen.
  r.home.write(r.home.state / "config.toml", "person = \"Ann Lee\"\n");
  r.replies = {kNoTeam, team("Dev Team!", "ann-lee")};
  // The third answer has no letter or digit, so it is refused and the next answer is taken for the
  // same question. The transcript shows the refusal but doesn't repeat the question.
  auto t = r.go(given(TeamMode::undecided), {Answer::keep(), Answer::pick("create"), Answer::typed("!!"),
                                             Answer::typed("Dev Team!")});
  EXPECT_EQ(t, (std::vector<std::string>{"intro:  zn ",
                                         "> team",
                                         kPerson,
                                         kMode,
                                         "input: Name your team",
                                         "invalid: letters or digits, please",
                                         "spin: Creating the team...",
                                         "> create_team Dev Team! / ann-lee",
                                         "> wait 42",
                                         "spin done: Created team Dev Team!. You are ann-lee on box.",
                                         "spin: Setting up your agents...",
                                         "> stop",
                                         "> wire",
                                         "spin done: Set up Claude Code and Codex",
                                         "success: Runs in the background, from login",
                                         "warning: restart Codex",
                                         "> link",
                                         kLinkNote,
                                         "outro: Done. Ask any of your agents: \"who's on the team?\"",
                                         "stdout: \n" + kInviteLine + "\n\n"}));
  ASSERT_TRUE(r.plan);
  // Codex is on the install list although it is wired already, and nothing is removed: the team
  // wizard offers no choice of agents.
  EXPECT_EQ(r.plan->install, (std::vector<std::string>{"claude-code", "codex"}));
  EXPECT_TRUE(r.plan->remove.empty());
  EXPECT_EQ(r.plan->service, setup::ServiceRequest::install);
  EXPECT_FALSE(r.plan->dry_run);
}

// With both values given, the spinner follows the opening team request directly, which the fixed
// indexes 2 and 3 check. The two are treated differently: "Bob!" is sent as "bob", while "My Team"
// keeps its capitals and its space.
TEST(TeamWizard, GivenNameAndPersonAreNotAskedAndTheNameIsSentUnchanged) {
  TeamRun r;
  r.replies = {kNoTeam, team("My Team", "bob")};
  r.clipboard = false;
  r.outcome = {{}, {}, {}, std::nullopt};
  auto t = r.go(given(TeamMode::create, "My Team", std::nullopt, "Bob!"), {});
  EXPECT_EQ(t[2], "spin: Creating the team...");
  EXPECT_EQ(t[3], "> create_team My Team / bob");
  // No service installed: no background line; a failed copy drops the clipboard words.
  EXPECT_EQ(std::find(t.begin(), t.end(), "success: Runs in the background, from login"), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "spin done: No coding agents found on this machine (yet)"), t.end());
  auto note = std::find_if(t.begin(), t.end(), [](const std::string& l) { return l.starts_with("note: "); });
  ASSERT_NE(note, t.end());
  EXPECT_TRUE(note->starts_with("note: Team link for alpha: Send the invite line below")) << *note;
  // No agent to ask yet: the outro says how one comes in first.
  EXPECT_NE(std::find(t.begin(), t.end(),
                      "outro: Done. Once an agent is installed, `zn setup` adds it; then ask it: \"who's on the team?\""),
            t.end());
}

// An Error leaving the wizard would add an error line at the end, so finding the stop line last
// also proves that a cancel is a normal return. In the last case a join has already been sent and
// refused, which is why only create requests are ruled out for all of them.
TEST(TeamWizard, ACancelAnywhereEndsWithTheStopLineAndSuccess) {
  struct Case {
    const char* name;
    TeamInput in;
    std::vector<Answer> answers;
    std::vector<Reply> replies;
  };
  std::vector<Case> cases{
      {"person", given(TeamMode::undecided), {Answer::cancel()}, {kNoTeam}},
      {"mode", given(TeamMode::undecided), {Answer::keep(), Answer::cancel()}, {kNoTeam}},
      {"team name", given(TeamMode::create), {Answer::keep(), Answer::cancel()}, {kNoTeam}},
      {"link", given(TeamMode::join), {Answer::keep(), Answer::cancel()}, {kNoTeam}},
      {"try again", given(TeamMode::join, std::nullopt, "tl1-x", "ann"), {Answer::cancel()},
       {kNoTeam, Error("the link is broken")}},
  };
  for (auto& c : cases) {
    TeamRun r;
    // The cases keep their replies in a vector while the run uses a deque, so they are copied over
    // instead of assigned.
    r.replies.assign(c.replies.begin(), c.replies.end());
    auto t = r.go(c.in, c.answers);
    EXPECT_EQ(t.back(), kStoppedLine) << c.name;
    EXPECT_FALSE(r.plan) << c.name;
    for (const auto& l : t) EXPECT_FALSE(l.starts_with("> create_team")) << c.name;
  }
}

// The cause is joined to the message with a colon. It appears twice because the spinner shows the
// failure and the same error then leaves the wizard. No wait, wiring or link request may follow.
TEST(TeamWizard, AFailedCreateShowsTheWholeChainAndIsTheResult) {
  TeamRun r;
  r.replies = {kNoTeam, Error("couldn't create the team", std::vector<std::string>{"disk full"})};
  auto t = r.go(given(TeamMode::create, "alpha", std::nullopt, "ann"), {});
  EXPECT_EQ(t, (std::vector<std::string>{"intro:  zn ", "> team", "spin: Creating the team...", "> create_team alpha / ann",
                                         "spin failed: couldn't create the team: disk full",
                                         "error: couldn't create the team: disk full"}));
}

// The ticket settles an undecided mode as joining, so only the name is asked, and "Ann" is sent as
// "ann".
TEST(TeamWizard, JoinWithAGivenTicketAsksNoModeAndShowsTheTeam) {
  TeamRun r;
  r.replies = {kNoTeam, team("alpha"), team("alpha")};
  auto t = r.go(given(TeamMode::undecided, std::nullopt, "tl1-abc"), {Answer::typed("Ann")});
  auto want = cat({"intro:  zn ", "> team", kPerson, "spin: Joining...", "> join tl1-abc / ann"},
                  after_join("Joined team alpha as ann on box."));
  // The note and the outro come after the expected lines. This stops the test before it would read
  // past the end of a shorter transcript. The note is checked only by its beginning.
  ASSERT_GE(t.size(), want.size() + 2);
  EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(want.size())), want);
  EXPECT_TRUE(t[want.size()].starts_with("note: Your team: team alpha")) << t[want.size()];
  EXPECT_EQ(t.back(), "outro: You're in. Ask any of your agents: \"who's on the team?\"");
}

TEST(TeamWizard, AfterJoinAFailedTeamRequestOnlyDropsTheNote) {
  TeamRun r;
  // The third reply answers the team request that closes a join. By then the machine has joined
  // and the agents are wired, so its failure doesn't turn the join into an error: the outro
  // follows straight on.
  r.replies = {kNoTeam, team("alpha"), Error("network daemon connection closed")};
  auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {});
  EXPECT_EQ(t, cat(cat({"intro:  zn ", "> team", "spin: Joining...", "> join tl1-abc / ann"},
                       after_join("Joined team alpha as ann on box.")),
                   {"outro: You're in. Ask any of your agents: \"who's on the team?\""}));
}

TEST(TeamWizard, InAnotherTeamLeavesOnlyWhenToldAndRetriesTheSameTicket) {
  // The wizard shows only the part before ". To switch", with "You're" in front, because it offers
  // the switch itself and the advice about commands would be out of place.
  const Error in_other("already in team 'alpha' (with bob). To switch, run `zn leave`, then join again");
  {
    TeamRun r;
    r.replies = {kNoTeam, in_other};
    // Leaving has to be chosen: the question starts on no, and keeping that ends in an error
    // without a leave request.
    auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {Answer::keep()});
    EXPECT_EQ(t, (std::vector<std::string>{"intro:  zn ", "> team", "spin: Joining...", "> join tl1-abc / ann",
                                           "spin failed: You're already in team 'alpha' (with bob).",
                                           "confirm: Leave it and join this team instead? [no]",
                                           "error: not joined; you're still in your old team"}));
  }
  {
    TeamRun r;
    // The leave takes no reply from this list, so the third one answers the second join. The wait
    // after the leave comes before that retry, and the retry sends the ticket unchanged.
    r.replies = {kNoTeam, in_other, team("beta"), team("beta")};
    auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {Answer::confirm(true)});
    auto want = cat({"intro:  zn ", "> team", "spin: Joining...", "> join tl1-abc / ann",
                     "spin failed: You're already in team 'alpha' (with bob).",
                     "confirm: Leave it and join this team instead? [no]", "> leave", "> wait 42", "spin: Joining...",
                     "> join tl1-abc / ann"},
                    after_join("Joined team beta as ann on box."));
    // Only the lines up to the closing team request are compared; the note and the outro that
    // follow are covered by the tests of a plain join.
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(want.size())), want);
  }
  {
    // A refused leave ends the wizard with its error; without ". To switch" the whole message is quoted.
    TeamRun r;
    r.replies = {kNoTeam, Error("already in team 'alpha'")};
    r.leave_error = Error("you're the last member");
    // Since the leave throws, the wizard never comes to a second join, and two replies are enough.
    auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {Answer::confirm(true)});
    EXPECT_EQ(t[4], "spin failed: You're already in team 'alpha'.");
    EXPECT_EQ(t.back(), "error: you're the last member");
  }
}

// A taken name is told apart by its code; someone else picks another name and keeps the ticket, while
// another machine of the same person joins with a code from `invite --me` under its own name.
TEST(TeamWizard, ATakenNameAsksWhetherItIsTheSamePerson) {
  // The second argument is the code the wizard goes by. The message itself doesn't appear in the
  // transcript, where the wizard uses its own sentence with the name that was tried.
  const Error taken("'ann' is already in this team; if this is another machine of ann's, ...", "name_taken");
  {
    TeamRun r;
    r.replies = {kNoTeam, taken, team("alpha", "ann-2"), team("alpha")};
    // The new name goes through the same change as the first, so "Ann 2" is sent as "ann-2", and
    // the ticket stays tl1-abc.
    auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {Answer::pick("other"), Answer::typed("Ann 2")});
    auto want = cat({"intro:  zn ", "> team", "spin: Joining...", "> join tl1-abc / ann",
                     "spin failed: Someone in the team is already called ann.",
                     "select: Is that you, on another machine? [me]", "input: Pick another name", "spin: Joining...",
                     "> join tl1-abc / ann-2"},
                    after_join("Joined team alpha as ann-2 on box."));
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(want.size())), want);
  }
  {
    TeamRun r;
    r.replies = {kNoTeam, taken, team("alpha", "ann"), team("alpha")};
    // Keeping the starting choice means "me". The pasted code then replaces the ticket and the
    // name stays ann, the opposite of the branch above.
    auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"),
                  {Answer::keep(), Answer::typed("acid-tiger-lake-zone")});
    auto want = cat({"intro:  zn ", "> team", "spin: Joining...", "> join tl1-abc / ann",
                     "spin failed: Someone in the team is already called ann.",
                     "select: Is that you, on another machine? [me]",
                     "input: On a machine of yours in the team, run `zn invite --me`; paste its code",
                     "spin: Joining...", "> join acid-tiger-lake-zone / ann"},
                    after_join("Joined team alpha as ann on box."));
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + static_cast<long>(want.size())), want);
  }
}

// A failure to reach a machine may pass, so the same ticket is worth another attempt; after other
// failures the ticket itself is in doubt and is asked for again. The fourth case has "reach" only
// in a cause, which must not count.
TEST(TeamWizard, TryAgainKeepsTheTicketOnlyWhenTheTopMessageSaysReach) {
  struct Case {
    const char* name;
    Error failure;
    bool asks_link_again;
  };
  std::vector<Case> cases{
      {"machine offline", Error("couldn't reach the machine that made the invite (is it online?)"), false},
      {"nobody online", Error("couldn't reach any machine on this link (are they online?)"), false},
      {"bad link", Error("that team link is not valid"), true},
      {"reach only in a cause", Error("join refused", std::vector<std::string>{"couldn't reach relay x"}), true},
  };
  for (const auto& c : cases) {
    TeamRun r;
    r.replies = {kNoTeam, c.failure, team("alpha"), team("alpha")};
    // The whole pasted sentence is sent as the ticket; the wizard doesn't cut the link out of it.
    std::vector<Answer> answers{Answer::typed("Join the zephanor-network: https://x/join/#tl1-abc"), Answer::keep()};
    if (c.asks_link_again) answers.push_back(Answer::typed("acid tiger lake zone"));
    auto t = r.go(given(TeamMode::join, std::nullopt, std::nullopt, "ann"), answers);
    const long pastes = std::count(t.begin(), t.end(), kPaste);
    EXPECT_EQ(pastes, c.asks_link_again ? 2 : 1) << c.name;
    EXPECT_NE(std::find(t.begin(), t.end(), "spin failed: " + c.failure.short_form()), t.end()) << c.name;
    EXPECT_NE(std::find(t.begin(), t.end(), "confirm: Try again? [yes]"), t.end()) << c.name;
    const std::string second = c.asks_link_again ? "> join acid tiger lake zone / ann"
                                                 : "> join Join the zephanor-network: https://x/join/#tl1-abc / ann";
    // With a kept ticket both attempts send the same line, so it is counted twice. With a new one
    // the second text occurs once, because the first attempt sent the old text.
    EXPECT_EQ(std::count(t.begin(), t.end(), second), c.asks_link_again ? 1 : 2) << c.name;
    EXPECT_EQ(t.back(), "outro: You're in. Ask any of your agents: \"who's on the team?\"") << c.name;
  }
  TeamRun r;
  // Saying no to another attempt is not a cancel: the run ends with an error, not with the stop
  // line.
  r.replies = {kNoTeam, Error("couldn't reach any machine on this link (are they online?)")};
  auto t = r.go(given(TeamMode::join, std::nullopt, "tl1-abc", "ann"), {Answer::confirm(false)});
  EXPECT_EQ(t.back(), "error: not joined");
}

// An empty result means the text is accepted. A name needs at least one letter or digit, so even a
// full link passes as a name. An invite is stricter: a four-word code is accepted, but three words
// are too few, and four fail when one of them is not a known word.
TEST(TeamWizard, Validators) {
  struct Case {
    std::string text;
    bool name_ok, invite_ok;
  };
  const std::vector<Case> cases{
      {"", false, false},
      {"!!! ...", false, false},
      {"Dev Team!", true, false},
      {"hello", true, false},
      {"Join the zephanor-network: https://zephanor.net/join/#tl1-abc", true, true},
      {"vantor1xyz", true, true},
      {"acid-tiger-lake-zone", true, true},
      {"acid-tiger-lake", true, false},
      {"acid-tiger-lake-notaword", true, false},
  };
  for (const auto& c : cases) {
    // One branch has to be spelled out as an optional string, since std::nullopt and a plain
    // string literal have no common type for the conditional.
    EXPECT_EQ(validate_name(c.text), c.name_ok ? std::nullopt : std::optional<std::string>("letters or digits, please"))
        << c.text;
    EXPECT_EQ(validate_invite(c.text),
              c.invite_ok ? std::nullopt : std::optional<std::string>("paste the team link your friend sent"))
        << c.text;
  }
}

// An empty list gets a sentence of its own, which the create test without agents also meets. With
// more names only the last is joined by "and", with no comma before it.
TEST(TeamWizard, SetUpTextNamesTheAgentsAsASentence) {
  EXPECT_EQ(set_up_text({}), "No coding agents found on this machine (yet)");
  EXPECT_EQ(set_up_text({"Codex"}), "Set up Codex");
  EXPECT_EQ(set_up_text({"Claude Code", "Codex"}), "Set up Claude Code and Codex");
  EXPECT_EQ(set_up_text({"Claude Code", "Codex", "Cursor"}), "Set up Claude Code, Codex and Cursor");
}

// Runs the invite wizard with `answer` three times: the relay reached, or the network not running, adds
// nothing between `before` and `after`; out of reach, the warning that says what that means for what was
// given (`meaning`), as the command line says it.
void expect_relay_note(Answer answer, const std::string& meaning, const std::vector<std::string>& before,
                       const std::vector<std::string>& after, const std::function<void(TeamRun&)>& check = {}) {
  struct Case {
    // Has three states: connected, out of reach, or empty when the network isn't running. Only a
    // definite false brings the warning; an unknown state stays silent.
    std::optional<bool> relay_connected;
    std::optional<std::string> warning;
  };
  const Case cases[] = {
      {true, std::nullopt},
      {std::nullopt, std::nullopt},
      {false, "warning: This machine can't reach its relay Sorvel's (the default) right now: " + meaning +
                  " (`zephanor-network doctor` checks)."},
  };
  for (const auto& c : cases) {
    // The loop compares whole transcripts from one line of code, so this label tells which relay
    // state a failure belongs to.
    SCOPED_TRACE(c.relay_connected ? (*c.relay_connected ? "reached" : "out of reach") : "no network");
    TeamRun r;
    ipc::TeamInfo info = team("alpha");
    info.relay_connected = c.relay_connected;
    // The wizard asks for the team twice: once at the start, and once after the link or code has
    // been made. The relay state is put in both replies, so callers must end their before list
    // with the second request for the warning to land in the right place.
    r.replies = {info, info};
    std::vector<std::string> expected = before;
    if (c.warning) expected.push_back(*c.warning);
    expected.insert(expected.end(), after.begin(), after.end());
    EXPECT_EQ(r.invite({answer}), expected);
    if (check) check(r);
  }
}

TEST(InviteWizard, FriendsGetTheTeamLinkOnStandardOutputAfterTheOutro) {
  // The closing invite line is kept off the note and printed after the outro, so it can be copied
  // without the frame around it.
  expect_relay_note(Answer::keep(), "the link works, but whoever uses it reaches this machine only once it can",
                    {"intro:  zn invite ", "> team", "select: Who's joining? [friends]", "> link", kLinkNote, "> team"},
                    {"outro: They'll show up in `zn` once they've joined.", "stdout: \n" + kInviteLine + "\n\n"},
                    // The clipboard holds what the note asks to send, the whole line.
                    [](TeamRun& r) { EXPECT_EQ(r.copied, std::vector<std::string>{kInviteLine}); });
}

// A removed machine hears its removal before any question, and nothing is asked of its daemon after.
TEST(InviteWizard, ARemovedMachineIsToldSoBeforeItIsAsked) {
  const std::string removal =
      "this machine (box) was removed from the team 'alpha' by bob on b1; to come back, ask a teammate for a new "
      "invite and run `zephanor-network join <invite>`, or start a team of your own with `zephanor-network init <team>`";
  TeamRun r;
  // The error carries the code "removed", and its message reaches the user unchanged. With no
  // answers and a single reply in the script, a question or a further request would fail the run.
  r.replies = {Error(removal, "removed")};
  EXPECT_EQ(r.invite({}), (std::vector<std::string>{"intro:  zn invite ", "> team", "error: " + removal}));
}

// On a team with its own relay the daemon gives a link for another machine of one's own: the note calls
// it one and says who must be online; the link and its install lines, too long for the frame, come
// after the outro on lines of their own.
TEST(InviteWizard, AnotherMachineOnATeamsOwnRelayGetsTheLinkWholeAfterTheOutro) {
  TeamRun r;
  // The link is 304 characters long. It travels in the field that otherwise holds the four-word
  // code, so the wizard has to tell the two forms apart from the text it gets back.
  const std::string link = "tl1-" + std::string(300, 'x');
  r.invite_code = link;
  r.replies = {team("alpha"), team("alpha")};
  // The expected commands come from the same function that builds them elsewhere, so this test
  // checks where they are placed and not how they are worded.
  const auto lines = team::install_commands(link);
  auto t = r.invite({Answer::pick("mine")});
  EXPECT_EQ(t, (std::vector<std::string>{
                   "intro:  zn invite ", "> team", "select: Who's joining? [friends]", "> invite me=true hours=24",
                   "note: One-time invite link for your other machine (the long form: a team on its own relay has no "
                   "four-word codes): Below: on your other machine, run the first line (or the second on Windows, or "
                   "`zephanor-network join` with the link if it's there already).\nWorks once, within 24h, while one "
                   "of the team's machines is online.",
                   "> team", "outro: It'll show up in `zn` once it has joined.",
                   "stdout: \n" + lines.shell + "\n\n" + lines.powershell + "\n\n" + link + "\n\n"}));
}

// A four-word code is short enough for the note, so nothing is printed after the outro. The note
// also names this machine as the one that must stay online, whereas the long link needs just one
// of the team's machines.
TEST(InviteWizard, AnotherMachineGetsADayLongCodeWithItsInstallLines) {
  const auto lines = team::install_commands("acid-tiger-lake-zone");
  const std::string note = "note: Invite code: acid-tiger-lake-zone: On your other machine: " + lines.shell +
                           "\n(on Windows: " + lines.powershell +
                           ")\n(or `zephanor-network join acid-tiger-lake-zone` if it's there already)\nWorks once, "
                           "within 24h, while this machine is online.";
  expect_relay_note(Answer::pick("mine"),
                    "the code can't work yet: whoever uses it finds this machine only once it can",
                    {"intro:  zn invite ", "> team", "select: Who's joining? [friends]", "> invite me=true hours=24",
                     note, "> team"},
                    {"outro: It'll show up in `zn` once it has joined."});
}

// Both runs stop before the second team request, so each has a single reply. The first run uses up
// its own, which is why the list is filled again before the same object is run a second time.
TEST(InviteWizard, ACancelAsksNothingAndAFailedRequestIsTheResult) {
  TeamRun r;
  r.replies = {team("alpha")};
  EXPECT_EQ(r.invite({Answer::cancel()}), (std::vector<std::string>{"intro:  zn invite ", "> team",
                                                                    "select: Who's joining? [friends]", kStoppedLine}));
  r.replies = {team("alpha")};
  // Set only for the second run; the first is cancelled before an invite request is sent. The
  // refusal is passed on word for word as the last line.
  r.invite_error = Error("not in a team yet; run `zn init <team>` or `zn join <link>`");
  auto t = r.invite({Answer::pick("mine")});
  EXPECT_EQ(t.back(), "error: not in a team yet; run `zn init <team>` or `zn join <link>`");
}

}  // namespace
}  // namespace zn::wizard
