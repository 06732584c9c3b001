/*
 * Checks what a prune takes away: live sessions, their saved rows, off-folder entries and the
 * inbox folders that messages point to. The clock is a parameter, so ages are made by subtracting
 * from one `now` instead of waiting. A test first sets up registry entries, database rows or
 * folders, then prunes under the state lock, then reads memory, database and disk back. The
 * outcome also depends on the daemon's start time and on the previous sweep, so the order of calls
 * inside a test matters.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <fmt/format.h>
#include <unistd.h>

#include "commit_counter.hpp"
#include "crypto/ulid.hpp"
#include "fixture.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"

namespace zn::test {
namespace {

using sessions::prune_stale_sessions;

// Gives a pid that belonged to a real process which is gone by the time of the return. Without the
// waitpid the child would stay a zombie, and its pid would still look alive to a signal check.
std::uint32_t dead_pid() {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers the child copied from the test process.
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return static_cast<std::uint32_t>(pid);
}

class Prune : public Registry {
 protected:
  // Takes the state lock itself and gives it up on return, so callers must have released theirs
  // first.
  void prune(std::int64_t now) {
    daemon::StateLock lock(*s);
    prune_stale_sessions(*s, s->store->guarded.db, now);
  }
  // Registers without a connection and asks for the part of the key after the colon as the name:
  // "cursor:dead" becomes the row "dead". last_hook is set afterwards, so it replaces whatever
  // registration left there.
  void hook_session(const std::string& key, std::optional<std::uint32_t> pid, std::int64_t last_hook) {
    add(std::nullopt, reg(key, "cursor", "/w", ipc::DeliveryTier::Pull, key.substr(key.find(':') + 1), pid));
    live(key)->last_hook = last_hook;
  }
};

TEST_F(Prune, GoneLiveSessionsTable) {
  const std::int64_t now = util::now_ms();
  const auto me = static_cast<std::uint32_t>(::getpid());
  hook_session("cursor:fresh", me, now - 60'000);
  hook_session("cursor:dead", dead_pid(), now - 60'000);
  // The process is alive, but seven hours without a hook are enough to lose the session.
  hook_session("cursor:silent", me, now - 7 * 3600 * 1000);
  hook_session("cursor:init", 1, now - 60'000);  // another user's process: kept
  add(std::nullopt, reg("cursor:nohook", "cursor", "/w", ipc::DeliveryTier::Pull, "nohook"));
  // The open connection outweighs the dead process: this one stays.
  add(9, reg("claude-code:conn", "claude-code", "/w", ipc::DeliveryTier::Pull, "conn", dead_pid()));
  prune(now);
  EXPECT_NE(live("cursor:fresh"), nullptr);
  EXPECT_EQ(live("cursor:dead"), nullptr);
  EXPECT_EQ(live("cursor:silent"), nullptr);
  // Not checked for root, to whom process 1 doesn't belong to another user.
  if (::geteuid() != 0) EXPECT_NE(live("cursor:init"), nullptr);
  EXPECT_EQ(live("cursor:nohook"), nullptr);
  EXPECT_NE(live("claude-code:conn"), nullptr);
  // The session left but its row remains, stamped with the prune's time and not with its last hook
  // a minute earlier.
  EXPECT_EQ(row("dead")->last_seen, now);
}

TEST_F(Prune, ASessionAHookRegistersSurvivesAPruneBeforeTheHookEnds) {
  // Registration and the hook's own bookkeeping are two holds of the state lock; a prune between
  // them (a listing, the presence loop) must not take the session for one whose hooks went silent.
  const std::int64_t now = util::now_ms();
  // Calls register_session directly, so the registration time is exactly `now` and no test code
  // fills in last_hook.
  sessions::register_session(*s, std::nullopt, reg("cli:night", "cli", "/w", ipc::DeliveryTier::Pull, "night"),
                             util::GitInfo{}, now);
  prune(now + 1);
  EXPECT_NE(live("cli:night"), nullptr);
}

TEST_F(Prune, RowsGoOnlyAfterTheStartGrace) {
  const std::int64_t now = util::now_ms();
  // Both rows are equally old; they differ in agent and in the last flag, which is true for the
  // row that stays.
  const std::int64_t two_days = now - 2 * 86'400'000;
  put_row(store::SessionRow{"old", "claude-code:o", "claude-code", "/w", {}, {}, {}, store::DeliveryTier::Pull,
                            two_days, true, false});
  put_row(store::SessionRow{"kept", "cli:k", "cli", "/w", {}, {}, {}, store::DeliveryTier::Pull, two_days, true,
                            true});
  mail("ann/old");
  prune(now);
  EXPECT_TRUE(row("old"));
  // The one change between two prunes with the same `now`: the daemon's start moves back seven
  // hours, and the old row goes.
  s->started_at = now - 7 * 3600 * 1000;
  prune(now);
  EXPECT_FALSE(row("old"));
  {
    daemon::StateLock lock(*s);
    // Mail addressed to a dropped row goes with it.
    EXPECT_EQ(store::count_unread(s->store->guarded.db, "ann/old"), 0u);
  }
  EXPECT_TRUE(row("kept"));
}

TEST_F(Prune, OffFolderEntriesExpireAfterSixHours) {
  const std::int64_t now = util::now_ms();
  {
    // The scope frees the lock before prune() takes it.
    daemon::StateLock lock(*s);
    s->registry.off_folder["a:1"] = {true, now - 7 * 3600 * 1000};
    s->registry.off_folder["a:2"] = {true, now - 3600 * 1000};
  }
  prune(now);
  daemon::StateLock lock(*s);
  EXPECT_EQ(s->registry.off_folder.count("a:1"), 0u);
  EXPECT_EQ(s->registry.off_folder.count("a:2"), 1u);
}

// Folders are named by ULIDs, which begin with a millisecond timestamp. That lets a test create a
// folder now and still date it days back, since the age is read from the name.
class Sweep : public Prune {
 protected:
  // A message whose kept folder is dated `folder_ms`, read at `read_at` (or unread), held or not.
  std::string kept(std::int64_t folder_ms, std::optional<std::int64_t> read_at, bool held) {
    const std::string folder = crypto::Ulid::generate(static_cast<std::uint64_t>(folder_ms)).text();
    std::filesystem::create_directories(dir.path / "state" / "inbox" / folder);
    const std::string id = crypto::new_ulid();
    daemon::StateLock lock(*s);
    // sent_at is 1 for every message inserted here, so differing outcomes can't come from the
    // sending time.
    auto st = s->store->guarded.db.connection.prepare(
        "INSERT INTO messages (id, recipient, sender, body, wake, sent_at, files, read_at, held) "
        "VALUES (?1, 'ann/x', 'bob/y', 'b', 0, 1, ?2, ?3, ?4)");
    st.bind(1, id).bind(2, R"({"dir":")" + folder + R"(","bytes":0,"files":[]})");
    if (read_at)
      st.bind(3, *read_at);
    else
      st.bind_null(3);
    st.bind(4, static_cast<std::int64_t>(held)).run();
    return folder;
  }
  bool folder_exists(const std::string& f) { return std::filesystem::exists(dir.path / "state" / "inbox" / f); }
  // Looks for the folder's name in the files text. False means that no message points to the
  // folder, whether the row went or its files were cleared.
  bool message_with_files(const std::string& folder) {
    daemon::StateLock lock(*s);
    auto st = s->store->guarded.db.connection.prepare("SELECT COUNT(*) FROM messages WHERE files LIKE ?1");
    st.bind(1, "%" + folder + "%");
    st.step();
    return st.integer(0) > 0;
  }
};

TEST_F(Sweep, AttachmentFoldersByAge) {
  const std::int64_t now = util::now_ms();
  const std::int64_t day = 86'400'000;
  // Two folders of the same age: the one read an hour ago stays, the one read two days ago goes,
  // so for read mail the time of reading counts.
  const auto read_lately = kept(now - 10 * day, now - 3600 * 1000, false);
  const auto read_long_ago = kept(now - 10 * day, now - 2 * day, false);
  const auto unread_young = kept(now - 2 * day, std::nullopt, false);
  const auto unread_old = kept(now - 8 * day, std::nullopt, false);
  const auto held_old = kept(now - 8 * day, std::nullopt, true);
  const auto held_young = kept(now - 3 * day, std::nullopt, true);
  // Strays have no message row, which leaves the date in their name to decide.
  const std::string stray_old = crypto::Ulid::generate(static_cast<std::uint64_t>(now - day)).text();
  const std::string stray_new = crypto::Ulid::generate(static_cast<std::uint64_t>(now - 60'000)).text();
  std::filesystem::create_directories(dir.path / "state" / "inbox" / stray_old);
  std::filesystem::create_directories(dir.path / "state" / "inbox" / stray_new);
  // Carries no date at all and goes, though it was created just now.
  std::filesystem::create_directories(dir.path / "state" / "inbox" / "not-a-ulid");

  prune(now);
  EXPECT_TRUE(folder_exists(read_lately));
  EXPECT_FALSE(folder_exists(read_long_ago));
  EXPECT_FALSE(message_with_files(read_long_ago));
  EXPECT_TRUE(folder_exists(unread_young));
  EXPECT_FALSE(folder_exists(unread_old));
  EXPECT_FALSE(folder_exists(held_old));
  EXPECT_FALSE(message_with_files(held_old));
  EXPECT_TRUE(folder_exists(held_young));
  EXPECT_FALSE(folder_exists(stray_old));
  EXPECT_FALSE(folder_exists("not-a-ulid"));
  // A folder made moments ago may belong to a message being stored right now.
  EXPECT_TRUE(folder_exists(stray_new));
}

// The sweep and the sessions that leave change many rows under the state lock: one commit each.
TEST_F(Sweep, ManyRowsChangeInOneCommit) {
  const std::int64_t now = util::now_ms();
  const std::int64_t day = 86'400'000;
  const auto me = static_cast<std::uint32_t>(::getpid());
  for (int i = 0; i < 5; ++i) hook_session(fmt::format("cursor:live{}", i), me, now - 60'000);
  for (int i = 0; i < 5; ++i) hook_session(fmt::format("cursor:quiet{}", i), me, now - 7 * 3600 * 1000);
  std::vector<std::string> folders;
  for (int i = 0; i < 30; ++i) {
    folders.push_back(kept(now - 10 * day, now - 2 * day, false));
    folders.push_back(kept(now - 8 * day, std::nullopt, true));
  }
  // Returns the handle out of the locked scope, since prune() needs the lock next.
  auto handle = [&] {
    daemon::StateLock lock(*s);
    return s->store->guarded.db.connection.handle();
  };
  // Made after the setup, so the commits of registering and inserting aren't counted.
  CommitCounter counter(handle());
  prune(now);
  EXPECT_EQ(counter.commits(), 2);  // the five that left, then the sweep
  for (const auto& f : folders) EXPECT_FALSE(folder_exists(f) || message_with_files(f)) << f;
  EXPECT_EQ(row("quiet0")->last_seen, now);
  EXPECT_EQ(row("live0")->last_seen, now);
}

TEST_F(Sweep, TwoPruningsWithinTenMinutesSweepOnce) {
  const std::int64_t now = util::now_ms();
  prune(now);
  // Old enough to be swept, but created after the first prune has swept. At five minutes it is
  // left alone, at eleven it goes.
  const std::string stray = crypto::Ulid::generate(static_cast<std::uint64_t>(now - 86'400'000)).text();
  std::filesystem::create_directories(dir.path / "state" / "inbox" / stray);
  prune(now + 5 * 60'000);
  EXPECT_TRUE(folder_exists(stray));
  prune(now + 11 * 60'000);
  EXPECT_FALSE(folder_exists(stray));
}

}  // namespace
}  // namespace zn::test
