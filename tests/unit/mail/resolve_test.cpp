/*
 * Checks how the text a sender types as recipient becomes a list of sessions, and how the loop
 * guard limits traffic between two sessions. The resolve tests need no database or runtime: they
 * pass a hand-made candidate list and a sender context to resolve_targets and compare addresses or
 * error texts. The loop guard test uses a bare daemon state and passes its own time points, so ten
 * minutes go by without waiting.
 */
#include <gtest/gtest.h>

#include "daemon/new_state.hpp"
#include "mail/resolve.hpp"
#include "fixture.hpp"
#include "rt/error.hpp"

namespace zn::test {
namespace {

using namespace std::chrono_literals;
using mail::RecipientCandidate;

// A session on this machine. Liveness follows from the key: without one, the candidate is an
// offline row.
RecipientCandidate local(std::string name, std::optional<std::string> key, std::optional<std::string> repo = {}) {
  RecipientCandidate c;
  c.person = "ann";
  c.name = std::move(name);
  c.machine = "box";
  c.repo = std::move(repo);
  c.key = std::move(key);
  c.live = c.key.has_value();
  return c;
}

RecipientCandidate remote(std::string person, std::string name, std::string machine, bool live) {
  RecipientCandidate c;
  c.person = std::move(person);
  c.name = std::move(name);
  c.machine = std::move(machine);
  c.endpoint = std::array<std::uint8_t, 32>{};
  c.connected = live;
  c.live = live;
  return c;
}

// The names overlap on purpose: "web" exists for ann and bob, and "terminal" on three machines.
// "old" and "gone" are the offline ones, one local and one remote.
std::vector<RecipientCandidate> candidates() {
  return {local("web", "claude-code:1", "org/web"), local("api", "codex:2", "org/webapi"),
          local("terminal", "cli:terminal"),         local("old", std::nullopt),
          remote("bob", "web", "laptop", true),      remote("bob", "terminal", "laptop", true),
          remote("ann", "terminal", "mini", true),   remote("bob", "gone", "laptop", false)};
}

// The sender is ann's local "web", as its key claude-code:1 shows, so that session drops out of
// the results. The order of the people is the order the unknown-person error lists them in.
mail::ResolveContext ctx() { return {"ann", {"bob", "ann"}, "zephanor-network", "claude-code:1", std::nullopt}; }

// Flattens a result into one comparable string: addresses in the order returned, separated by
// spaces, with the machine added for remote targets only. A refusal becomes "error: " and its
// text.
std::string resolve(const std::string& to) {
  try {
    std::string out;
    for (const auto& t : mail::resolve_targets(candidates(), to, ctx())) {
      if (!out.empty()) out += " ";
      out += t.address + (t.remote ? "@" + t.machine : "");
    }
    return out;
  } catch (const Error& e) {
    return "error: " + e.short_form();
  }
}

// Groups reach live sessions only: "*" drops "old" and "gone" as well as the sender, leaving five
// of the eight candidates. A plain name still finds an offline session, since its mail can wait.
// Naming just a person is refused with that person's live sessions in sorted order, so bob's list
// omits "gone".
TEST(Resolve, FormsOfTheRecipientText) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"api", "ann/api"},
      {"ann/api", "ann/api"},
      {"old", "ann/old"},  // offline row, reachable by name
      {"gone", "bob/gone@laptop"},
      {"*", "ann/api ann/terminal bob/web@laptop bob/terminal@laptop ann/terminal@mini"},  // never the sender
      {"bob/*", "bob/web@laptop bob/terminal@laptop"},
      {"*@laptop", "bob/web@laptop bob/terminal@laptop"},
      // the sender's own session is left out, and "org/webapi" does not end in "/web"
      {"repo:WEB", "error: nobody matches 'repo:WEB' right now; run list_team (or `zephanor-network who`) to see who "
                   "is around"},
      {"repo:webapi", "ann/api"},
      {"ann/terminal", "ann/terminal"},  // this machine's terminal wins over the one on mini
      {"bob/terminal", "bob/terminal@laptop"},
      {"web", "bob/web@laptop"},  // the sender's own "web" is not a candidate
      {"web@laptop", "bob/web@laptop"},
      {"carol/x", "error: nobody called 'carol' in the team (people: bob, ann)"},
      {"bob", "error: messages go to agent sessions; bob's are: bob/terminal, bob/web"},
      {"nobody", "error: no session called 'nobody'. Run list_team (or `zephanor-network who`) to see who is around "
                 "(sessions without zephanor-network can't receive)."},
      {"", "error: no session called ''. Run list_team (or `zephanor-network who`) to see who is around (sessions "
           "without zephanor-network can't receive)."},
      {"@", "error: no session called '@'. Run list_team (or `zephanor-network who`) to see who is around (sessions "
            "without zephanor-network can't receive)."},
      {"repo:nothing", "error: nobody matches 'repo:nothing' right now; run list_team (or `zephanor-network who`) to "
                       "see who is around"},
  };
  for (const auto& [to, want] : cases) {
    EXPECT_EQ(resolve(to), want) << to;
  }
}

TEST(Resolve, TwoLiveSessionsOfOneNameOnTwoMachinesAreAmbiguous) {
  auto list = candidates();
  // A second live ann/api, on mini beside the one on box. Unlike "terminal", an ordinary name
  // gives this machine no preference, so the sender has to add the machine.
  list.push_back(remote("ann", "api", "mini", true));
  try {
    mail::resolve_targets(list, "api", ctx());
    FAIL() << "no refusal";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "'api' is ambiguous: ann/api@box, ann/api@mini");
  }
  auto one = mail::resolve_targets(list, "api@mini", ctx());
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].remote);
}

TEST(Resolve, APersonWithoutLiveSessionsHasNone) {
  // bob is in the context's people but has no candidate here, so the error says he has no sessions
  // instead of calling him unknown.
  std::vector<RecipientCandidate> list = {local("x", "cli:x")};
  try {
    mail::resolve_targets(list, "bob", ctx());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "messages go to agent sessions, and bob has none on zephanor-network right now");
  }
}

TEST(Resolve, DisplayAddressAndGroups) {
  // The machine is added for "terminal", a name that one person can have on several machines at
  // once, as ann does in the list above.
  EXPECT_EQ(mail::recipient_display_address("bob/terminal", "laptop"), "bob/terminal@laptop");
  EXPECT_EQ(mail::recipient_display_address("bob/web", "laptop"), "bob/web");
  for (const char* g : {"*", "*@box", "repo:", "repo:x", "bob/*", "bob/*@box"})
    EXPECT_TRUE(mail::is_group_address(g)) << g;
  for (const char* g : {"repo", "/*x", "bob", "x@*"}) EXPECT_FALSE(mail::is_group_address(g)) << g;
}

TEST(LoopGuard, TwelveInTenMinutesThenRefusedUntilTheOldestExpires) {
  const daemon::SharedPtr s = daemon::new_state();  // the loop guard lives in a daemon state, under its guard
  daemon::StateLock lock(*s);
  auto& m = s->mail;
  auto t = std::chrono::steady_clock::now();
  // Fills the window with twelve sends, one a second from t to t + 11 s.
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(mail::allow_by_loop_guard(m, "ann/a", "ann/b", t + i * 1s)) << i;
  EXPECT_FALSE(mail::allow_by_loop_guard(m, "ann/a", "ann/b", t + 20s));
  EXPECT_TRUE(mail::allow_by_loop_guard(m, "ann/b", "ann/a", t + 20s));  // the other direction is its own pair
  EXPECT_FALSE(mail::allow_by_loop_guard(m, "ann/a", "ann/b", t + 600s));  // exactly 600 s still counts
  // The send at t has just left the window, so eleven remain and this one makes twelve again. Had
  // the refusals at 20 s and 600 s been recorded, it would be refused.
  EXPECT_TRUE(mail::allow_by_loop_guard(m, "ann/a", "ann/b", t + 600s + 1ms));
  // The next oldest send, at t + 1 s, is only 599.002 s old, so the window is still full.
  EXPECT_FALSE(mail::allow_by_loop_guard(m, "ann/a", "ann/b", t + 600s + 2ms));  // refusals are not recorded
  // The terminal is exempt as a sender: fifty sends at one instant all pass.
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(mail::allow_by_loop_guard(m, "ann/terminal", "ann/b", t));
}

}  // namespace
}  // namespace zn::test
