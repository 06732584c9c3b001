/*
 * Opens, migrates and checkpoints real SQLite files in a temporary folder, then checks them
 * through SQL, file modes and file sizes. Most tests go through open_database; a bare Connection
 * is used where migration must not run by itself, as when an old file is built or a half-migrated
 * one inspected. The inner blocks matter: they end one connection's life before the next open, so
 * that what is read afterwards comes from the file. The counter of ALTER statements is global and
 * has to be reset before a traced run.
 */
#include "store/database.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>

#include <set>
#include <string>

#include "temp_dir.hpp"

namespace zn::store {
namespace {

std::set<std::string> columns(Connection& c, const std::string& table) {
  auto st = c.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  std::set<std::string> out;
  while (st.step()) out.insert(st.text(0));
  return out;
}

// Tables, indexes and triggers share one list here. The filter drops SQLite's own entries, such as
// the automatic indexes behind primary keys.
std::set<std::string> schema_objects(Connection& c) {
  auto st = c.prepare("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'");
  std::set<std::string> out;
  while (st.step()) out.insert(st.text(0));
  return out;
}

// The mask removes the file type but keeps the setuid, setgid and sticky bits, so comparing with
// 0600 also shows that none of those is set.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the statements SQLite runs, so a test can see that a later open changes nothing.
int alter_count = 0;
// Has the signature sqlite3_trace_v2 asks for; with SQLITE_TRACE_STMT the third argument is the
// statement about to run. Its text can be null, so that is checked before the search.
int trace_alter(unsigned, void*, void* stmt, void*) {
  const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (sql && std::string(sql).find("ALTER TABLE") != std::string::npos) ++alter_count;
  return 0;
}

TEST(Database, NewFileHasEveryTableIndexMigratedColumnAndPrivateModes) {
  testing::TempDir dir;
  const auto path = dir.path() / "network.db";
  {
    Database db = open_database(path, dir.path() / "inbox");
    EXPECT_EQ(db.inbox, dir.path() / "inbox");
    EXPECT_FALSE(std::filesystem::exists(db.inbox)) << "the inbox is made only when files arrive";
    auto objects = schema_objects(db.connection);
    for (const char* name : {"messages", "messages_unread", "outbox", "kv", "sessions", "sessions_key", "counts"})
      EXPECT_TRUE(objects.contains(name)) << name;
    auto msg = columns(db.connection, "messages");
    for (const char* col : {"approval", "files", "peer", "held", "read_at"}) EXPECT_TRUE(msg.contains(col)) << col;
    auto ses = columns(db.connection, "sessions");
    EXPECT_TRUE(ses.contains("attached"));
    EXPECT_TRUE(ses.contains("mailbox"));
    auto jm = db.connection.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm.step());
    EXPECT_EQ(jm.text(0), "wal");
    // Unlike the journal mode, which is stored in the file, this setting belongs to the
    // connection, so it has to be read on the one open_database returned.
    auto sd = db.connection.prepare("PRAGMA secure_delete");
    ASSERT_TRUE(sd.step());
    EXPECT_EQ(sd.integer(0), 1);

    // Checked while the database is still open, because SQLite normally deletes the -wal and -shm
    // files when the last connection closes. The log holds row contents too, so it needs the same
    // mode as the main file.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      auto p = std::filesystem::path(path.string() + suffix);
      ASSERT_TRUE(std::filesystem::exists(p)) << p;
      EXPECT_EQ(mode_of(p), 0600u) << p;
    }
  }
}

TEST(Database, LooseModesAreTightenedOnOpen) {
  testing::TempDir dir;
  const auto path = dir.path() / "network.db";
  { open_database(path, dir.path() / "inbox"); }
  // The file already exists at the next open, so a mode applied only on creation would leave it at
  // 0644.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Database db = open_database(path, dir.path() / "inbox");
  EXPECT_EQ(mode_of(path), 0600u);
}

// A file from before the approval, files and peer columns and the session flags.
void make_old_file(const std::filesystem::path& path) {
  // Opened as a bare connection, so the old schema stays as written until a test calls
  // open_database. Each session row probes one condition of the backfill.
  Connection c = Connection::open(path.string());
  c.exec(R"(
CREATE TABLE messages (id TEXT PRIMARY KEY, sender TEXT NOT NULL, sender_agent TEXT, sender_repo TEXT,
  recipient TEXT NOT NULL, via TEXT, reply_to TEXT, body TEXT NOT NULL, wake INTEGER NOT NULL,
  sent_at INTEGER NOT NULL, read_at INTEGER, held INTEGER NOT NULL DEFAULT 0);
CREATE TABLE sessions (name TEXT PRIMARY KEY, key TEXT NOT NULL, agent TEXT NOT NULL, cwd TEXT NOT NULL,
  repo TEXT, branch TEXT, doing TEXT, tier TEXT NOT NULL, last_seen INTEGER NOT NULL);
INSERT INTO messages VALUES ('01A', 'ann/x', NULL, NULL, 'bob/y', NULL, NULL, 'old mail', 0, 5, NULL, 0);
INSERT INTO sessions VALUES
  ('terminal', 'cli:terminal', 'cli', '/w', NULL, NULL, NULL, 'pull', 1),
  ('ask-0a1b2c', 'cli:ask', 'cli', '/w', NULL, NULL, NULL, 'pull', 1),
  ('ask-0A1B2C', 'cli:ask2', 'cli', '/w', NULL, NULL, NULL, 'pull', 1),
  ('ask-0a1b2c3', 'cli:ask3', 'cli', '/w', NULL, NULL, NULL, 'pull', 1),
  ('ask-0a1b2g', 'cli:ask4', 'cli', '/w', NULL, NULL, NULL, 'pull', 1),
  ('reviewer', 'claude-code:1', 'claude-code', '/w', NULL, NULL, NULL, 'push', 1);
)");
}

TEST(Database, OlderFileGainsColumnsAndBackfillRunsOnceSparingPopupSessions) {
  testing::TempDir dir;
  const auto path = dir.path() / "network.db";
  make_old_file(path);
  {
    Database db = open_database(path, dir.path() / "inbox");
    auto msg = columns(db.connection, "messages");
    EXPECT_TRUE(msg.contains("approval") && msg.contains("files") && msg.contains("peer"));
    auto body = db.connection.prepare("SELECT body, approval, files, peer FROM messages");
    ASSERT_TRUE(body.step());
    EXPECT_EQ(body.text(0), "old mail");
    EXPECT_TRUE(body.is_null(1) && body.is_null(2) && body.is_null(3));

    auto st = db.connection.prepare("SELECT name, attached, mailbox FROM sessions ORDER BY name");
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> flags;
    while (st.step()) flags[st.text(0)] = {st.integer(1), st.integer(2)};
    // attached becomes 1 for every row. mailbox becomes 1 for the cli sessions, except those named
    // "ask-" plus exactly six lower-case hex digits: ask-0a1b2c has ten characters and fits, so it
    // gets 0.
    const std::map<std::string, std::pair<std::int64_t, std::int64_t>> want = {
        {"terminal", {1, 1}},
        {"ask-0a1b2c", {1, 0}},   // a pop-up session: left prunable
        {"ask-0A1B2C", {1, 1}},   // upper-case hex is not the pop-up form
        {"ask-0a1b2c3", {1, 1}},  // eleven characters
        {"ask-0a1b2g", {1, 1}},   // not hex
        {"reviewer", {1, 0}},     // not a terminal session
    };
    EXPECT_EQ(flags, want);
    // Later changes must survive the next open: the backfill runs only with the column.
    db.connection.exec("UPDATE sessions SET mailbox = 0 WHERE name = 'terminal'");
  }
  alter_count = 0;
  {
    Connection probe = Connection::open(path.string());
    // The trace must be in place before the migration runs, which is why migrate is called by hand
    // on a bare connection; open_database would return only after migrating.
    sqlite3_trace_v2(probe.handle(), SQLITE_TRACE_STMT, trace_alter, nullptr);
    migrate(probe);
    EXPECT_EQ(alter_count, 0);
  }
  Database db = open_database(path, dir.path() / "inbox");
  auto st = db.connection.prepare("SELECT mailbox FROM sessions WHERE name = 'terminal'");
  ASSERT_TRUE(st.step());
  // A second backfill would have set this cli session back to 1.
  EXPECT_EQ(st.integer(0), 0);
}

TEST(Database, FailedBackfillStepLeavesSessionsUntouchedAndIsRetried) {
  testing::TempDir dir;
  const auto path = dir.path() / "network.db";
  make_old_file(path);
  {
    // A trigger that makes the backfill fail part-way.
    Connection c = Connection::open(path.string());
    // The trigger refuses the update of one row only. RAISE(ABORT) makes that statement fail with
    // the given text, which is expected again at the end of the error message.
    c.exec("CREATE TABLE guard (x);"
           "CREATE TRIGGER stop BEFORE UPDATE ON sessions WHEN NEW.name = 'terminal' "
           "BEGIN SELECT RAISE(ABORT, 'backfill refused'); END;");
  }
  try {
    open_database(path, dir.path() / "inbox");
    FAIL() << "the open should fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "opening " + path.string() + ": backfill refused");
  }
  {
    Connection c = Connection::open(path.string());
    // The column and its backfill have to vanish together. If the column stayed, the next open
    // would take the backfill for done and the sessions would never get their flag.
    EXPECT_FALSE(columns(c, "sessions").contains("mailbox"));
    EXPECT_TRUE(columns(c, "sessions").contains("attached")) << "steps before the failure stay";
    c.exec("DROP TRIGGER stop");
  }
  Database db = open_database(path, dir.path() / "inbox");
  auto st = db.connection.prepare("SELECT mailbox FROM sessions WHERE name = 'terminal'");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 1);
}

TEST(Database, SavepointRollsBackUnlessCommitted) {
  testing::TempDir dir;
  Database db = open_database(dir.path() / "network.db", dir.path() / "inbox");
  {
    // Leaving the block without commit rolls the insert back. The name can be used again below
    // because this savepoint has ended by then.
    Savepoint sp(db.connection, "t");
    db.connection.exec("INSERT INTO kv VALUES ('a', '1')");
  }
  {
    Savepoint sp(db.connection, "t");
    db.connection.exec("INSERT INTO kv VALUES ('b', '2')");
    sp.commit();
  }
  // Joins all keys into one value, so "b" proves both that the first insert is gone and that the
  // second one stayed.
  auto st = db.connection.prepare("SELECT group_concat(key) FROM kv");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), "b");
}

// A clean stop leaves no write-ahead log behind: what it held is in the database file itself (a copy
// of that file alone has it) and the log is cut to nothing while the connection is still open.
TEST(Database, CheckpointAtStopEmptiesTheLogIntoTheFile) {
  testing::TempDir dir;
  const auto path = dir.path() / "network.db";
  Database db = open_database(path, dir.path() / "inbox");
  // By default SQLite checkpoints by itself once the log reaches about 1000 pages. Turned off,
  // everything written below stays in the log until checkpoint_wal is called.
  db.connection.exec("PRAGMA wal_autocheckpoint = 0");
  const std::string body(2000, 'x');
  for (int i = 0; i < 200; ++i)
    db.connection.exec("INSERT INTO kv VALUES ('k" + std::to_string(i) + "', '" + body + "')");
  const auto wal = std::filesystem::path(path.string() + "-wal");
  // 200 rows with bodies of 2000 bytes are 400,000 bytes before any overhead, so the log must be
  // larger than that if it holds them all.
  ASSERT_GT(std::filesystem::file_size(wal), 400'000u);

  checkpoint_wal(db);
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);
  // Only the main file is copied, without its log, so rows that had not been moved into it would
  // be missing from the count.
  const auto copy = dir.path() / "copy.db";
  std::filesystem::copy_file(path, copy);
  Connection alone = Connection::open(copy.string());
  auto st = alone.prepare("SELECT count(*) FROM kv");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 200);
  // Still usable after it: a later write goes to the log as before.
  db.connection.exec("INSERT INTO kv VALUES ('after', '1')");
  EXPECT_GT(std::filesystem::file_size(wal), 0u);
}

}  // namespace
}  // namespace zn::store
