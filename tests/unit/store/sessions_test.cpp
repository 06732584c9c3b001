/*
 * Checks how session rows are stored and how mail addressed to a session follows it through
 * upsert, rename and delete. The fixture opens a fresh database with an inbox folder; tests seed
 * it through the store's own calls or raw SQL, run one operation, then read names and recipients
 * back with plain queries. Mail is addressed as person/name, so "ann" passed beside a row named
 * "a" stands for "ann/a". Triggers that abort a statement stand in for failures midway, and the
 * tier words are checked without a database.
 */
#include "store/sessions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config.hpp"
#include "temp_dir.hpp"

namespace zn::store {
namespace {

// Builds a row with defaults that a test overrides only where it matters. The agent is the part of
// the key before the first colon, so "codex:K" gives "codex"; a key without a colon would be taken
// whole.
SessionRow row(std::string name, std::string key, bool attached = true, bool mailbox = false,
               std::int64_t last_seen = 100) {
  SessionRow r;
  r.name = std::move(name);
  r.key = std::move(key);
  r.agent = r.key.substr(0, r.key.find(':'));
  r.cwd = "/work/app";
  r.tier = DeliveryTier::Pull;
  r.last_seen = last_seen;
  r.attached = attached;
  r.mailbox = mailbox;
  return r;
}

class Sessions : public ::testing::Test {
 protected:
  // Must stay declared before db: members are destroyed in reverse order, so the database is
  // closed before its folder is removed.
  testing::TempDir dir;
  Database db = open_database(dir.path() / "network.db", dir.path() / "inbox");

  // Writes the message row by SQL, so a test can set read, held and files freely, malformed files
  // text included.
  void mail(const std::string& id, const std::string& to, bool read = false, bool held = false,
            const std::optional<std::string>& files = std::nullopt) {
    auto st = db.connection.prepare(
        "INSERT INTO messages (id, sender, recipient, body, wake, sent_at, read_at, held, files) "
        "VALUES (?1, 'bob/x', ?2, 'hi', 0, 1, ?3, ?4, ?5)");
    st.bind(1, id).bind(2, to).bind(4, std::int64_t{held});
    // Unread is a null read_at; the 7 only has to be something other than null.
    if (read)
      st.bind(3, std::int64_t{7});
    else
      st.bind_null(3);
    st.bind(5, files);
    st.run();
  }
  std::map<std::string, std::string> recipients() {
    // Keyed by message id, so one comparison shows both where mail went and which messages are
    // gone.
    std::map<std::string, std::string> out;
    auto st = db.connection.prepare("SELECT id, recipient FROM messages");
    while (st.step()) out[st.text(0)] = st.text(1);
    return out;
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto st = db.connection.prepare("SELECT name FROM sessions ORDER BY name");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  // A kept folder with one file, and the `files` text that points at it.
  std::string kept_folder(const std::string& ulid) {
    std::filesystem::create_directories(db.inbox / ulid);
    std::ofstream(db.inbox / ulid / "notes.txt") << "x";
    return R"({"dir":")" + ulid + R"(","bytes":1,"files":[{"name":"notes.txt","content":""}]})";
  }
};

// The values differ from the defaults of row() in tier, flags and last_seen, so a column that is
// dropped or swapped breaks the equality.
TEST_F(Sessions, RowsRoundTripWithEveryField) {
  SessionRow r = row("reviewer", "claude-code:abc", false, true, 42);
  r.repo = "app";
  r.branch = "main";
  r.doing = "tests";
  r.tier = DeliveryTier::Push;
  upsert_session(db, r, "ann");
  EXPECT_EQ(session_by_name(db, "reviewer"), r);
  EXPECT_EQ(session_by_key(db, "claude-code:abc"), r);
  EXPECT_EQ(session_by_name(db, "nobody"), std::nullopt);
}

TEST_F(Sessions, UpsertFoldsSameKeyRowsWithTheirUnreadMail) {
  upsert_session(db, row("a", "codex:K", true, true), "ann");
  mail("m1", "ann/a");
  mail("m2", "ann/a", /*read=*/true);
  // The key codex:K already belongs to "a", so this replaces that row instead of adding a second.
  // Unread m1 moves to ann/b, while m2, already read, keeps the address it was read under.
  upsert_session(db, row("b", "codex:K", false, false, 200), "ann");
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  auto b = session_by_name(db, "b");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->attached);  // the larger of a's and the new flags
  EXPECT_TRUE(b->mailbox);
  EXPECT_EQ(b->last_seen, 200);
  EXPECT_EQ(recipients(), (std::map<std::string, std::string>{{"m1", "ann/b"}, {"m2", "ann/a"}}));
}

TEST_F(Sessions, UpsertFlagsKeepMaxForSameKeyAndTakeNewForAnotherKey) {
  struct Case {
    const char* what;
    const char* new_key;
    bool attached, mailbox;
    bool want_attached, want_mailbox;
  };
  // All start from a stored row with both flags set. Zeros under the same key leave them set, as
  // the larger value wins; under codex:L the name has passed to another session, so the new flags
  // replace the old.
  const Case cases[] = {
      {"same key, zeros", "codex:K", false, false, true, true},
      {"other key, zeros", "codex:L", false, false, false, false},
      {"other key, ones", "codex:L", true, true, true, true},
  };
  for (const auto& c : cases) {
    db.connection.exec("DELETE FROM sessions");
    upsert_session(db, row("s", "codex:K", true, true), "ann");
    upsert_session(db, row("s", c.new_key, c.attached, c.mailbox), "ann");
    auto s = session_by_name(db, "s");
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(s->key, c.new_key) << c.what;
    EXPECT_EQ(s->attached, c.want_attached) << c.what;
    EXPECT_EQ(s->mailbox, c.want_mailbox) << c.what;
  }
}

TEST_F(Sessions, RenameOntoAnExistingNameMovesOnlyUnreadMail) {
  upsert_session(db, row("a", "codex:A"), "ann");
  upsert_session(db, row("b", "codex:B"), "ann");
  mail("a-unread", "ann/a");
  mail("a-held", "ann/a", false, true);
  mail("a-read", "ann/a", true);
  mail("b-unread", "ann/b");
  // The row that held "b" gives way and the renamed one keeps its own key, codex:A. Held mail
  // moves too, since it is still unread, and b-unread stays at ann/b, now the address of the
  // renamed session.
  rename_session(db, "a", "b", "ann/a", "ann/b");
  EXPECT_EQ(names(), std::vector<std::string>{"b"});
  EXPECT_EQ(session_by_name(db, "b")->key, "codex:A");
  EXPECT_EQ(recipients(), (std::map<std::string, std::string>{
                              {"a-unread", "ann/b"}, {"a-held", "ann/b"}, {"a-read", "ann/a"}, {"b-unread", "ann/b"}}));
}

TEST_F(Sessions, FailedRenameChangesNothing) {
  upsert_session(db, row("a", "codex:A"), "ann");
  upsert_session(db, row("b", "codex:B"), "ann");
  mail("m", "ann/a");
  // RAISE(ABORT) undoes only the statement that fired the trigger. Changes made earlier in the
  // same operation are undone only if the whole operation runs in one transaction, which is what
  // the checks below rely on.
  db.connection.exec(
      "CREATE TRIGGER stop BEFORE UPDATE OF name ON sessions BEGIN SELECT RAISE(ABORT, 'no rename'); END");
  EXPECT_THROW(rename_session(db, "a", "b", "ann/a", "ann/b"), Error);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recipients().at("m"), "ann/a");
  // The fold of an upsert lands whole or not at all, too.
  EXPECT_THROW(upsert_session(db, row("c", "codex:A"), "ann"), Error);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(recipients().at("m"), "ann/a");
}

TEST_F(Sessions, DeleteTakesUnreadMailAndItsFoldersAndSparesHeldMailAsTheSessionKindSays) {
  struct Case {
    const char* key;
    bool attached;
    bool held_survives;
  };
  // Held mail goes only with an attached session whose key is not a proc one: codex:1 attached
  // loses it, while proc:123 attached and codex:1 detached keep it.
  const Case cases[] = {{"proc:123", true, true}, {"codex:1", true, false}, {"codex:1", false, true}};
  for (const auto& c : cases) {
    // Clears the rows but not the inbox, so the read message's folder from an earlier pass is
    // still there; kept_folder accepts one that exists.
    db.connection.exec("DELETE FROM sessions; DELETE FROM messages;");
    upsert_session(db, row("s", c.key, c.attached), "ann");
    mail("unread", "ann/s", false, false, kept_folder("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
    mail("held", "ann/s", false, true);
    mail("read", "ann/s", true, false, kept_folder("01ARZ3NDEKTSV4RRFFQ69G5FAW"));
    mail("other", "ann/t");
    delete_session(db, row("s", c.key, c.attached), "ann");
    auto left = recipients();
    EXPECT_FALSE(left.contains("unread")) << c.key;
    EXPECT_EQ(left.contains("held"), c.held_survives) << c.key << " attached " << c.attached;
    EXPECT_TRUE(left.contains("read") && left.contains("other")) << c.key;
    EXPECT_FALSE(std::filesystem::exists(db.inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV")) << c.key;
    EXPECT_TRUE(std::filesystem::exists(db.inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAW")) << "read mail keeps its files";
    EXPECT_TRUE(names().empty());
  }
}

TEST_F(Sessions, DeleteNeverResolvesAForeignFolderName) {
  upsert_session(db, row("s", "codex:1"), "ann");
  std::filesystem::create_directories(dir.path() / "precious");
  std::filesystem::create_directories(db.inbox / "01arz3ndektsv4rrffq69g5fav");
  // Joined to the inbox, this would lead to the sibling folder "precious". The next message names
  // a folder that does exist in the inbox, but in lower case, and the third has no readable JSON.
  // The three rows are deleted all the same, and neither folder is touched.
  mail("m1", "ann/s", false, false, R"({"dir":"../precious","bytes":1,"files":[]})");
  mail("m2", "ann/s", false, false, R"({"dir":"01arz3ndektsv4rrffq69g5fav","bytes":1,"files":[]})");
  mail("m3", "ann/s", false, false, "not json");
  delete_session(db, row("s", "codex:1"), "ann");
  EXPECT_TRUE(recipients().empty());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "precious"));
  EXPECT_TRUE(std::filesystem::exists(db.inbox / "01arz3ndektsv4rrffq69g5fav"));
}

TEST_F(Sessions, FailedDeleteKeepsMailFilesAndRow) {
  upsert_session(db, row("s", "codex:1"), "ann");
  mail("m", "ann/s", false, false, kept_folder("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  // A removed folder can't be rolled back as rows can, so files may go only once the database work
  // has succeeded. Removing them first would leave the restored message pointing at nothing.
  db.connection.exec(
      "CREATE TRIGGER stop BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  EXPECT_THROW(delete_session(db, row("s", "codex:1"), "ann"), Error);
  EXPECT_TRUE(recipients().contains("m"));
  EXPECT_TRUE(std::filesystem::exists(db.inbox / "01ARZ3NDEKTSV4RRFFQ69G5FAV" / "notes.txt"));
  EXPECT_EQ(names(), std::vector<std::string>{"s"});
}

TEST(Tier, WordsReadBackAndAnythingElseIsNone) {
  // Matching is exact: another case, a longer word or a cut one gives None, the same result as the
  // word "none", so a caller can't tell the two apart.
  const std::pair<const char*, DeliveryTier> cases[] = {
      {"push", DeliveryTier::Push}, {"turn", DeliveryTier::Turn}, {"pull", DeliveryTier::Pull},
      {"none", DeliveryTier::None}, {"", DeliveryTier::None},     {"PULL", DeliveryTier::None},
      {"pushy", DeliveryTier::None}, {"pul", DeliveryTier::None},
  };
  for (const auto& [text, tier] : cases) EXPECT_EQ(parse_tier(text), tier) << text;
  for (auto t : {DeliveryTier::Push, DeliveryTier::Turn, DeliveryTier::Pull, DeliveryTier::None})
    EXPECT_EQ(parse_tier(tier_word(t)), t);
}

TEST_F(Sessions, NullInATextColumnFailsTheRowRead) {
  // SQLite's ordinary columns accept text where a number is meant, so 'soon' goes in as last_seen
  // and the trouble shows on reading. That throws, unlike an unknown name, which gives nullopt.
  db.connection.exec("INSERT INTO sessions (name, key, agent, cwd, tier, last_seen) "
                     "VALUES ('x', 'k', 'codex', '/w', 'pull', 'soon')");
  EXPECT_THROW(session_by_name(db, "x"), Error);
}

TEST_F(Sessions, ByKeyPicksTheLatestSeenAndTouchUpdatesOnlyKnownNames) {
  upsert_session(db, row("old", "codex:K", true, false, 10), "ann");
  // Raw SQL, because upsert_session would fold two rows sharing a key into one. The values are
  // matched by position, so a change to the table's columns must be repeated here.
  db.connection.exec("INSERT INTO sessions SELECT 'new', key, agent, cwd, repo, branch, doing, tier, 20, "
                     "attached, mailbox FROM sessions WHERE name = 'old'");
  EXPECT_EQ(session_by_key(db, "codex:K")->name, "new");
  // Moves "old" from 10 to 30, past the 20 of "new", so the lookup by key flips.
  touch_session(db, "old", 30);
  EXPECT_EQ(session_by_key(db, "codex:K")->name, "old");
  // Touching an unknown name neither fails nor adds a row.
  touch_session(db, "ghost", 40);
  EXPECT_EQ(names(), (std::vector<std::string>{"new", "old"}));
}

TEST_F(Sessions, AllSessionsLeavesOutLiveNamesAndFoldersSwitchedOff) {
  const auto off = dir.path() / "secret";
  std::filesystem::create_directories(off / "sub");
  auto r1 = row("alpha", "codex:1");
  auto r2 = row("beta", "codex:2");
  auto r3 = row("gamma", "codex:3");
  // The setting names only the parent folder, so gamma is left out because "off" reaches the
  // folders below it.
  r3.cwd = (off / "sub").string();
  for (auto* r : {&r3, &r1, &r2}) upsert_session(db, *r, "ann");
  config::Config cfg;
  cfg.folders[off.string()] = "off";

  // A name is all this type offers, so the listing can ask nothing more of a live entry; the last
  // call passes a plain set of strings instead.
  struct Live {
    std::string name;
  };
  std::map<std::string, Live> live{{"codex:2", Live{"beta"}}};
  auto listed = all_sessions(db, live, cfg);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "alpha");

  // With nobody live, alpha would still be listed by itself. One unreadable row costs the whole
  // list, yet doesn't throw as session_by_name does.
  db.connection.exec("UPDATE sessions SET last_seen = 'soon' WHERE name = 'beta'");
  EXPECT_TRUE(all_sessions(db, std::unordered_set<std::string>{}, cfg).empty()) << "a bad row empties the list";
}

}  // namespace
}  // namespace zn::store
