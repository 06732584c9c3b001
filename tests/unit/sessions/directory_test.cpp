/*
 * Checks the session listing against a daemon state built by the Registry fixture. Tests register
 * sessions, write Claude session files or put rows straight into the database, then run the
 * listing coroutines to their end on the fixture's runtime. They cover how a session known from
 * two sources becomes one entry, what is added for stored sessions, and how an entry is carried
 * into a peer presence.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "sessions/directory.hpp"
#include "fixture.hpp"
#include "json/writer.hpp"
#include "util/time.hpp"

namespace zn::test {
namespace {

class Directory : public Registry {
 protected:
  // Blocks the test's thread until the coroutine is done, so the state lock must not be held by
  // the caller.
  std::vector<ipc::SessionInfo> local(std::optional<std::string> me = std::nullopt) {
    return runtime->block_on(sessions::local_sessions(s, std::move(me), true));
  }
  void claude_file(const std::string& text) {
    dir.write("claude/sessions/" + std::to_string(::getpid()) + ".json", text);
  }
  // The pointer goes into the caller's vector, so pass one that outlives it; with a temporary it
  // would dangle at the end of the statement.
  static const ipc::SessionInfo* named(const std::vector<ipc::SessionInfo>& v, const std::string& name) {
    for (const auto& e : v)
      if (e.name == name) return &e;
    return nullptr;
  }
};

TEST_F(Directory, NothingToListGivesAnEmptyList) { EXPECT_TRUE(local().empty()); }

// This process has no .claude.json listing the program, so Claude Code sessions are listed, not adopted.
TEST_F(Directory, UnregisteredClaudeSessionsAreListedNotAdopted) {
  claude_file(R"({"pid":)" + std::to_string(::getpid()) +
              R"(,"sessionId":"c1","cwd":"/w","name":"Fix the flaky login test now","nameSource":"auto",)"
              R"("status":"busy","startedAt":1700000000000})");
  auto v = local();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "fix-the-flaky");
  EXPECT_EQ(v[0].agent, "claude-code");
  EXPECT_EQ(v[0].tier, ipc::DeliveryTier::None);
  EXPECT_EQ(v[0].status, "busy");
  // The file has no statusUpdatedAt, so the time falls back to startedAt.
  EXPECT_EQ(v[0].since, 1700000000000);
  EXPECT_EQ(v[0].unread, 0u);
  EXPECT_FALSE(v[0].is_me);
  daemon::StateLock lock(*s);
  EXPECT_TRUE(s->live_sessions.empty());
}

TEST_F(Directory, ARegisteredSessionMatchedByProcessIsListedOnceWithTheFilesStatus) {
  claude_file(R"({"pid":)" + std::to_string(::getpid()) +
              R"(,"sessionId":"c1","status":"waiting","statusUpdatedAt":1700000000001})");
  // The key says other-id and the file says c1, so the process id is the only thing that ties them
  // together. The single entry takes name, tier and unread count from the registration, status and
  // time from the file.
  add(1, reg("claude-code:other-id", "claude-code", "/w", ipc::DeliveryTier::Push, "mine",
             static_cast<std::uint32_t>(::getpid())));
  mail("ann/mine");
  live("claude-code:other-id")->doing = "";
  auto v = local(std::string("claude-code:other-id"));
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].name, "mine");
  EXPECT_EQ(v[0].status, "waiting");
  EXPECT_EQ(v[0].since, 1700000000001);
  EXPECT_EQ(v[0].doing, "");  // its own doing text, even an empty one
  EXPECT_EQ(v[0].unread, 1u);
  EXPECT_EQ(v[0].tier, ipc::DeliveryTier::Push);
  EXPECT_TRUE(v[0].is_me);
}

// Transcripts are read side by side: each session gets the text of its own transcript.
TEST_F(Directory, EachSessionGetsTheDoingTextOfItsOwnTranscript) {
  constexpr int kSessions = 12;
  for (int i = 0; i < kSessions; ++i) {
    const std::string n = std::to_string(i);
    add(1, reg("cursor:s" + n, "cursor", "/w", ipc::DeliveryTier::Pull, "s" + n));
    // Session 3 gets "title 3" and so on, so a text that lands on the wrong session shows up. The
    // further record after the title checks that the title need not be on the last line.
    const auto t = dir.write("t/s" + n + ".jsonl", std::string(R"({"type":"ai-title","aiTitle":"title )") + n +
                                                       "\"}\n" R"({"x":1})" "\n");
    live("cursor:s" + n)->transcript = t.string();
  }
  auto v = local();
  ASSERT_EQ(v.size(), static_cast<std::size_t>(kSessions));
  for (int i = 0; i < kSessions; ++i) {
    const auto* e = named(v, "s" + std::to_string(i));
    ASSERT_NE(e, nullptr) << i;
    EXPECT_EQ(e->doing, "title " + std::to_string(i));
  }
}

TEST_F(Directory, WhoAllListsStoredSessionsOfflineOnce) {
  add(1, reg("claude-code:live", "claude-code", "/w", ipc::DeliveryTier::Push, "live-one"));
  put_row(store::SessionRow{"gone", "codex:g", "codex", "/w", "app", "main", "was busy", store::DeliveryTier::Turn,
                            1700000000000, true, false});
  ipc::req::Who all;
  all.all = true;
  auto d = runtime->block_on(sessions::who(s, all));
  // Live sessions come first, then the stored row, which keeps its last doing text, tier and time
  // but is shown as offline whatever it was doing.
  ASSERT_EQ(d.sessions.size(), 2u);
  EXPECT_EQ(d.sessions[0].name, "live-one");
  EXPECT_EQ(d.sessions[1].name, "gone");
  EXPECT_EQ(d.sessions[1].status, "offline");
  EXPECT_EQ(d.sessions[1].since, 1700000000000);
  EXPECT_EQ(d.sessions[1].repo, "app");
  EXPECT_EQ(d.sessions[1].doing, "was busy");
  EXPECT_EQ(d.sessions[1].tier, ipc::DeliveryTier::Turn);
  ASSERT_EQ(d.machines.size(), 1u);
  EXPECT_TRUE(d.machines[0].is_me && d.machines[0].online);
  EXPECT_EQ(d.features, (std::vector<std::string>{"hidden", "host-agents", "prune-stale"}));
  auto live_only = runtime->block_on(sessions::who(s, ipc::req::Who{}));
  EXPECT_EQ(live_only.sessions.size(), 1u);
  ipc::req::Who filtered;
  filtered.all = true;
  // Matches "main" in the stored row, whatever the case. The live session was registered with
  // empty git information and has nothing to match, so one of the two is left.
  filtered.filter = "MAIN";
  auto chosen = runtime->block_on(sessions::who(s, filtered));
  EXPECT_EQ(chosen.sessions.size(), 1u);
  // The listing says what it was chosen by: a machine shown without sessions may have had some.
  EXPECT_EQ(chosen.filter, "MAIN");
  EXPECT_EQ(live_only.filter, std::nullopt);
}

// The peer protocol has a session record of its own with the socket record's members: every member goes
// over and back unchanged, and a presence writes each session as the socket record writes it.
TEST(PeerForm, ASessionGoesToThePeerRecordAndBackAndIsWrittenAsTheSocketRecord) {
  // Quotes, a tab and a two-byte UTF-8 letter make the writers escape or pass through the awkward
  // characters; the bare record checks members left at their defaults.
  ipc::SessionInfo full{"fay/desk-1", "desk-1", "fay", "desk", "claude", "/home/fay/\"app\"", "app", "main",
                        "working", 1700000000000, "reading\tnotes \xc3\xa9", ipc::DeliveryTier::Turn, 7, true};
  ipc::SessionInfo bare;
  bare.name = "n";
  for (const ipc::SessionInfo& info : {full, bare}) {
    const net::PeerSession session = sessions::to_peer_session(info);
    EXPECT_EQ(sessions::from_peer_session(session), info);
    // The expected text comes from the socket record's own writer, so a member that the peer form
    // drops, renames or writes in another place makes the strings differ.
    EXPECT_EQ(net::serialize_presence(net::Presence{{session}, {}, {}, {}}),
              R"({"sessions":[)" + json::compact(info.to_value()) + R"(],"known":[]})");
  }
}

}  // namespace
}  // namespace zn::test
