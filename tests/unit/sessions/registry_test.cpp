/*
 * Checks how registering gives a session its name, tier, folder and connection, and how later
 * calls rename it, find it for a caller or sum up its mail. Tests typically register through add()
 * with a request from reg(), then compare two views: live sessions, looked up by key, and saved
 * rows, looked up by name. Rows placed with put_row stand for sessions that have no live entry.
 * Many tests register several times in a row, and each result depends on the names, connections
 * and rows left by the calls before it.
 */
#include <gtest/gtest.h>

#include "ipc/protocol.hpp"
#include "sessions/git_info.hpp"
#include "fixture.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace zn::test {
namespace {

using sessions::attach;
using sessions::set_status;
using sessions::unread_summary;
using ipc::DeliveryTier;

// The default name joins the folder's last part and a short agent name, so "/work/app" gives
// "app-claude". Later sessions get the first free number from 2 on, and the address puts the
// person in front.
TEST_F(Registry, DefaultNamesTakeANumberOnCollision) {
  auto a = add(1, reg("claude-code:a", "claude-code", "/work/app"));
  auto b = add(2, reg("claude-code:b", "claude-code", "/work/app"));
  auto c = add(3, reg("claude-code:c", "claude-code", "/work/app"));
  EXPECT_EQ(a.name, "app-claude");
  EXPECT_EQ(b.name, "app-claude-2");
  EXPECT_EQ(c.name, "app-claude-3");
  EXPECT_EQ(b.address, "ann/app-claude-2");
  // The rows are saved under the names.
  ASSERT_TRUE(row("app-claude-2"));
  EXPECT_EQ(row("app-claude-2")->key, "claude-code:b");
}

TEST_F(Registry, TheSameConnectionMovingToAnotherConversationEndsTheOldOne) {
  add(7, reg("claude-code:old", "claude-code", "/work/app"));
  add(7, reg("claude-code:new", "claude-code", "/work/app"));
  EXPECT_EQ(live("claude-code:old"), nullptr);
  ASSERT_NE(live("claude-code:new"), nullptr);
  // Its row stays; the new session gets a name of its own while the old row holds the name.
  EXPECT_TRUE(row("app-claude"));
  EXPECT_EQ(live("claude-code:new")->name, "app-claude-2");

  // The same steps with codex end differently: two conversations may share one connection, so the
  // first must stay live.
  add(8, reg("codex:one", "codex", "/work/app"));
  add(8, reg("codex:two", "codex", "/work/app"));
  EXPECT_NE(live("codex:one"), nullptr);
  EXPECT_NE(live("codex:two"), nullptr);
}

// The key decides identity. A second registration updates the same session: connection 1 becomes
// 2, while the newly requested name "second" is ignored.
TEST_F(Registry, ReRegistrationKeepsTheNameAndMergesTheTier) {
  add(1, reg("claude-code:a", "claude-code", "/work/app", DeliveryTier::Pull, "first"));
  auto again = add(2, reg("claude-code:a", "claude-code", "/elsewhere", DeliveryTier::Pull, "second"));
  EXPECT_EQ(again.name, "first");
  EXPECT_FALSE(live("claude-code:a")->push_ready);
  EXPECT_EQ(live("claude-code:a")->connection, 2u);
  EXPECT_EQ(live("claude-code:a")->cwd, "/elsewhere");  // no hook seen yet: the folder follows
  // Asking for push lifts the tier from pull and marks the session ready and attached. The folder
  // also moves back to "/work/app", as no hook has been seen yet.
  add(2, reg("claude-code:a", "claude-code", "/work/app", DeliveryTier::Push));
  EXPECT_TRUE(live("claude-code:a")->push_ready);
  EXPECT_TRUE(live("claude-code:a")->attached);
  EXPECT_EQ(live("claude-code:a")->tier, DeliveryTier::Push);

  // A session that has seen hooks keeps its folder.
  live("claude-code:a")->last_hook = util::now_ms();
  add(2, reg("claude-code:a", "claude-code", "/third"));
  EXPECT_EQ(live("claude-code:a")->cwd, "/work/app");
}

// Registers once per case, and a second time when `again` is set; `want` is the tier after the
// last registration. No connection means the session was registered by a hook.
TEST_F(Registry, TierRulesTable) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> connection;
    std::string agent;
    DeliveryTier asked;
    // Has no effect unless `again` is set, as the flag is put on the live session between the two
    // registrations.
    bool program_failed_before_again;
    std::optional<DeliveryTier> again;
    DeliveryTier want;
  } cases[] = {
      {"hook-registered pi gets push", std::nullopt, "pi", DeliveryTier::Pull, false, std::nullopt, DeliveryTier::Push},
      {"pi over a connection keeps pull", 1, "pi", DeliveryTier::Pull, false, std::nullopt, DeliveryTier::Pull},
      {"hook-registered cursor gets turn", std::nullopt, "cursor", DeliveryTier::Pull, false, std::nullopt,
       DeliveryTier::Turn},
      {"codex without its program gets turn", std::nullopt, "codex", DeliveryTier::Pull, false, std::nullopt,
       DeliveryTier::Turn},
      {"program failed: push asked again gives turn", 1, "claude-code", DeliveryTier::Push, true, DeliveryTier::Push,
       DeliveryTier::Turn},
      {"program failed: none stays none", 1, "claude-code", DeliveryTier::None, true, DeliveryTier::Push,
       DeliveryTier::None},
      {"merge takes the better tier", 1, "claude-code", DeliveryTier::Pull, false, DeliveryTier::Turn,
       DeliveryTier::Turn},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter gives each case a key of its own ("pi:t0", "pi:t1"), so one case can't merge
    // into another.
    const std::string key = c.agent + ":t" + std::to_string(i++);
    // The claude-code cases share connection 1, so a later one ends the one before. That does no
    // harm, because the earlier tier has been compared by then.
    add(c.connection, reg(key, c.agent, "/w", c.asked));
    if (c.again) {
      live(key)->program_failed = c.program_failed_before_again;
      add(c.connection, reg(key, c.agent, "/w", *c.again));
    }
    EXPECT_EQ(live(key)->tier, c.want) << c.what;
  }
}

TEST_F(Registry, RequestedNamesAndTheLastRowOfTheKey) {
  // A key with a row whose name is free gets that name back, not the requested one.
  put_row(store::SessionRow{"earlier", "claude-code:k", "claude-code", "/w", {}, {}, {}, store::DeliveryTier::Pull,
                            util::now_ms(), true, false});
  EXPECT_EQ(add(1, reg("claude-code:k", "claude-code", "/w", DeliveryTier::Pull, "wanted")).name, "earlier");
  // A "cli:" key gets its requested name when it is free.
  put_row(store::SessionRow{"old-cli", "cli:x", "cli", "/w", {}, {}, {}, store::DeliveryTier::Pull, util::now_ms(),
                            true, false});
  // The request is also brought into name form: lower case, with a hyphen for the space.
  EXPECT_EQ(add(std::nullopt, reg("cli:x", "cli", "/w", DeliveryTier::Pull, "Wanted Name")).name, "wanted-name");
  // The person's own name is never a session name.
  EXPECT_EQ(add(2, reg("claude-code:p", "claude-code", "/w", DeliveryTier::Pull, "ann")).name, "ann-2");
}

// Forty characters fit as they are. The number has to fit in the same length, so the second name
// drops two letters: 38 plus "-2" is 40 again.
TEST_F(Registry, ALongCandidateIsShortenedForItsNumber) {
  const std::string forty(40, 'a');
  EXPECT_EQ(add(1, reg("claude-code:1", "claude-code", "/w", DeliveryTier::Pull, forty)).name, forty);
  EXPECT_EQ(add(2, reg("claude-code:2", "claude-code", "/w", DeliveryTier::Pull, forty)).name, std::string(38, 'a') + "-2");
}

TEST_F(Registry, OfflineRowsHoldOrLapseTheirNames) {
  // 25 hours back, so the row is just over a day old.
  const std::int64_t day_ago = util::now_ms() - 25 * 3600 * 1000;
  // Within six hours of the start, an attached row of a day ago still holds its name.
  put_row(store::SessionRow{"app-claude", "claude-code:gone", "claude-code", "/work/app", {}, {}, {},
                            store::DeliveryTier::Push, day_ago, true, false});
  mail("ann/app-claude");
  EXPECT_EQ(add(1, reg("claude-code:new", "claude-code", "/work/app")).name, "app-claude-2");

  // Later, the name lapses: the row and its unread mail go.
  s->started_at -= 7 * 3600 * 1000;
  EXPECT_EQ(add(2, reg("claude-code:newer", "claude-code", "/work/app")).name, "app-claude");
  // The row with this name now belongs to the new key: the lapsed row was replaced, not shared.
  EXPECT_EQ(row("app-claude")->key, "claude-code:newer");
  daemon::StateLock lock(*s);
  // The new session has the old one's address, so mail left there would have reached the wrong
  // reader.
  EXPECT_EQ(store::count_unread(s->store->guarded.db, "ann/app-claude"), 0u);
}

// The opposite of a lapsed name: the row was seen just now, yet its name is free at once, and the
// waiting message is handed to the new session as unread.
TEST_F(Registry, AProcessRowNeverHoldsItsNameAndItsMailIsInherited) {
  put_row(store::SessionRow{"app-claude", "proc:123", "claude-code", "/work/app", {}, {}, {},
                            store::DeliveryTier::Pull, util::now_ms(), true, false});
  mail("ann/app-claude");
  auto r = add(1, reg("claude-code:a", "claude-code", "/work/app"));
  EXPECT_EQ(r.name, "app-claude");
  EXPECT_EQ(r.unread, 1u);
  ASSERT_EQ(r.wake.size(), 1u);
}

TEST_F(Registry, SetStatusRefusals) {
  add(1, reg("claude-code:me", "claude-code", "/w", DeliveryTier::Pull, "mine"));
  add(2, reg("claude-code:other", "claude-code", "/w", DeliveryTier::Pull, "other"));
  // Last seen three hours ago, which the refusal has to show as "3h ago".
  put_row(store::SessionRow{"sleeper", "claude-code:zz", "claude-code", "/w", {}, {}, {}, store::DeliveryTier::Pull,
                            util::now_ms() - 3 * 3600 * 1000, true, false});
  // The names are cleaned before they are compared: "!!!" has nothing left, and "Other" collides
  // with the live session "other".
  struct Case {
    std::string key;
    std::string name;
    std::string error;
  } cases[] = {
      {"claude-code:me", "!!!", "a name needs letters or digits"},
      {"claude-code:me", "Other", "'other' is taken by a live session"},
      {"claude-code:me", "ann", "'ann' is your person name; pick another session name"},
      {"claude-code:me", "sleeper", "'sleeper' belongs to a session that is offline (last seen 3h ago); pick another name"},
      {"claude-code:nobody", "free-name", "this session is not registered"},
      // The name checks come before the lookup of the session.
      {"claude-code:nobody", "other", "'other' is taken by a live session"},
  };
  for (const auto& c : cases) {
    try {
      // Has to throw in each case. If it returns, the next line records the failure and the loop
      // goes on to the remaining cases.
      set_status(*s, c.key, std::nullopt, c.name);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.error);
    }
  }
  // None of the refusals may leave a partial change behind.
  EXPECT_EQ(live("claude-code:me")->name, "mine");
}

TEST_F(Registry, SetStatusRenamesWithMailAndSetsDoing) {
  add(1, reg("claude-code:me", "claude-code", "/w", DeliveryTier::Pull, "mine"));
  mail("ann/mine");
  // One call changes both values. The text is trimmed, the row moves to the new name, and the mail
  // sent to "ann/mine" is counted at the new address.
  auto r = set_status(*s, "claude-code:me", std::string("  fixing tests  "), std::string("Renamed"));
  EXPECT_EQ(r.name, "renamed");
  EXPECT_EQ(r.address, "ann/renamed");
  EXPECT_EQ(r.unread, 1u);
  EXPECT_EQ(live("claude-code:me")->doing, "fixing tests");
  EXPECT_FALSE(row("mine"));
  EXPECT_EQ(row("renamed")->doing, "fixing tests");
  // Its own name again: fine, nothing lapses.
  EXPECT_EQ(set_status(*s, "claude-code:me", std::nullopt, std::string("renamed")).name, "renamed");

  std::string long_doing;
  // 250 characters make 500 bytes in UTF-8, so a limit counted in bytes would give a different
  // size than one counted in characters.
  for (int i = 0; i < 250; ++i) long_doing += "ü";
  set_status(*s, "claude-code:me", long_doing, std::nullopt);
  EXPECT_EQ(live("claude-code:me")->doing->size(), 400u);  // 200 characters of two bytes
  // Blank text trims to nothing and clears the value instead of storing an empty string.
  set_status(*s, "claude-code:me", std::string("   "), std::nullopt);
  EXPECT_FALSE(live("claude-code:me")->doing);
}

TEST_F(Registry, AttachFindsTheOneBusySession) {
  // Makes a session without a connection look at work: its process is alive, its last hook is
  // recent and its status is busy.
  auto busy = [&](const std::string& key, const std::string& cwd) {
    add(std::nullopt, reg(key, "claude-code", cwd, DeliveryTier::Pull, std::nullopt, ::getpid()));
    live(key)->last_hook = util::now_ms();
    live(key)->status = "busy";
  };
  busy("claude-code:a", "/one");
  busy("claude-code:b", "/two");
  // Two candidates and neither works in this folder, so no session is picked.
  EXPECT_EQ(attach(*s, "claude-code", "/three"), std::nullopt);
  EXPECT_EQ(attach(*s, "claude-code", "/one"), "claude-code:a");
  // A second busy session in "/one" makes the folder ambiguous, and the answer that was clear a
  // moment ago is gone.
  busy("claude-code:c", "/one");
  EXPECT_EQ(attach(*s, "claude-code", "/one"), std::nullopt);
  EXPECT_EQ(attach(*s, "codex", "/one"), std::nullopt);

  {
    daemon::StateLock lock(*s);
    // A fresh entry for a session of the same agent whose folder is off. From here on the caller
    // might be that hidden session.
    s->registry.off_folder["claude-code:hidden"] = sessions::OffFolder{true, util::now_ms()};
  }
  try {
    // "/two" still has exactly one busy session, yet the call must throw: a match by folder would
    // be a guess now.
    attach(*s, "claude-code", "/two");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "zephanor-network can't tell which session this call comes from while another session of this agent "
              "works in a folder where it is off; try again in a few minutes");
    EXPECT_EQ(e.code(), ipc::kAttachUnsure);  // what the MCP server tells apart
  }
}

TEST_F(Registry, AnMcpServerWithoutASessionIdJoinsTheSessionItsHostsHooksRegistered) {
  // Two different processes that are both alive while the test runs: this one and its parent.
  const auto host = static_cast<std::uint32_t>(::getpid());
  const auto other = static_cast<std::uint32_t>(::getppid());
  auto hooked = [&](const std::string& key, const std::string& agent, std::uint32_t pid) {
    add(std::nullopt, reg(key, agent, "/work/app", DeliveryTier::Pull, std::nullopt, pid));
    live(key)->last_hook = util::now_ms();
  };
  // Both sessions share one pid, so the pid alone can't tell them apart; the agent has to match
  // too.
  hooked("gemini:g1", "gemini", host);
  hooked("codex:t1", "codex", host);
  // Asked by the host's process: its hooks' session, wherever the server runs; none for another process.
  EXPECT_EQ(attach(*s, "gemini", "/elsewhere", host), "gemini:g1");
  EXPECT_EQ(attach(*s, "gemini", "/work/app", other), std::nullopt);
  // The pid is right, but this host has no claude-code session.
  EXPECT_EQ(attach(*s, "claude-code", "/work/app", host), std::nullopt);

  // The server's process key registers as the hooks' session: one session, its name, now on the connection.
  const std::string name = live("gemini:g1")->name;
  // The key sent is "proc:77", but the answer carries the key of the session that was joined. A
  // caller has to go on with the returned key.
  auto r = add(5, reg("proc:77", "gemini", "/work/app", DeliveryTier::Pull, std::nullopt, host));
  EXPECT_EQ(r.key, "gemini:g1");
  EXPECT_EQ(r.name, name);
  EXPECT_EQ(live("proc:77"), nullptr);
  EXPECT_EQ(live("gemini:g1")->connection, 5u);

  // Another process, or a host that serves many sessions from one server, stays apart.
  add(6, reg("proc:78", "gemini", "/work/app", DeliveryTier::Pull, std::nullopt, other));
  // codex:t1 has the same agent and pid, yet this key gets a session of its own, unlike the gemini
  // one above.
  add(7, reg("proc:79", "codex", "/work/app", DeliveryTier::Pull, std::nullopt, host));
  EXPECT_NE(live("proc:78"), nullptr);
  EXPECT_NE(live("proc:79"), nullptr);
}

// The count covers messages, the list covers senders: bob writes twice and is named once, in the
// order of first appearance.
TEST_F(Registry, UnreadSummaryCountsAndNamesSendersOnce) {
  add(1, reg("claude-code:me", "claude-code", "/w", DeliveryTier::Pull, "mine"));
  mail("ann/mine", true, "bob/x");
  mail("ann/mine", false, "cy/y");
  mail("ann/mine", true, "bob/x");
  auto u = unread_summary(*s, "claude-code:me");
  EXPECT_EQ(u.count, 3u);
  EXPECT_EQ(u.from, (std::vector<std::string>{"bob/x", "cy/y"}));
  // An unknown key gives an empty summary, not an error.
  EXPECT_EQ(unread_summary(*s, "claude-code:unknown").count, 0u);
}

class OffRegistry : public Registry {
 protected:
  // Replaces the fixture's table of switched-off folders. The test registers in a subfolder of
  // this entry, so the setting has to reach below the folder it names.
  std::map<std::string, std::string> off_folders() override { return {{(dir.path / "private").string(), "off"}}; }
};

TEST_F(OffRegistry, AnOffFolderRefusesRegistration) {
  std::filesystem::create_directories(dir.path / "private" / "sub");
  try {
    add(1, reg("claude-code:a", "claude-code", (dir.path / "private" / "sub").string()));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Your user turned zephanor-network off for this folder");
  }
  daemon::StateLock lock(*s);
  // The refusal must come before anything is stored, so no live session may remain.
  EXPECT_TRUE(s->live_sessions.empty());
}

}  // namespace
}  // namespace zn::test

namespace zn::test {
namespace {

// The time is passed in, so the limit is tested without sleeping: 29.999 seconds still hit, 31
// seconds miss. Entries are kept by folder, and "/other" finds none.
TEST_F(Registry, GitInformationIsReusedFor30Seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  sessions::store_git_info(*s, "/w", util::GitInfo{"/w", "app", "main"}, t0);
  EXPECT_EQ(sessions::cached_git_info(*s, "/w", t0 + std::chrono::seconds(10))->branch, "main");
  EXPECT_TRUE(sessions::cached_git_info(*s, "/w", t0 + std::chrono::milliseconds(29'999)));
  EXPECT_FALSE(sessions::cached_git_info(*s, "/w", t0 + std::chrono::seconds(31)));
  EXPECT_FALSE(sessions::cached_git_info(*s, "/other", t0));
  // A folder outside any repository is cached like any other answer.
  const std::string plain = dir.path.string();
  auto first = runtime->block_on(sessions::git_info(s, plain));
  EXPECT_FALSE(first.repo);
  // Tests that an entry exists, not that it names a repository. An empty answer has to be told
  // apart from no answer, or plain folders would be looked up again each time.
  EXPECT_TRUE(sessions::cached_git_info(*s, plain, std::chrono::steady_clock::now()));
}

// C moves to the front while A and B keep their order. With nobody connected the list stays C, A,
// B: the sort groups ids and doesn't order them by name.
TEST(ConnectedFirst, StableWithConnectedIdsFirst) {
  std::vector<std::string> ids = {"A", "B", "C"};
  sessions::sort_connected_first(ids, [](const std::string& id) { return id == "C"; });
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "A", "B"}));
  sessions::sort_connected_first(ids, [](const std::string&) { return false; });
  EXPECT_EQ(ids, (std::vector<std::string>{"C", "A", "B"}));
}

}  // namespace
}  // namespace zn::test
