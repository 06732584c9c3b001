#include "store/database.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace zn::store {

const char* const kSchema = R"(
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS messages (
    id TEXT PRIMARY KEY,
    sender TEXT NOT NULL,
    sender_agent TEXT,
    sender_repo TEXT,
    recipient TEXT NOT NULL,
    via TEXT,
    reply_to TEXT,
    body TEXT NOT NULL,
    wake INTEGER NOT NULL,
    sent_at INTEGER NOT NULL,
    read_at INTEGER,
    held INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS messages_unread ON messages (recipient, read_at);
-- Held mail is rare beside the read mail a store keeps: `held` and its settling look up only these rows.
CREATE INDEX IF NOT EXISTS messages_held ON messages (sent_at) WHERE held = 1;
CREATE TABLE IF NOT EXISTS outbox (
    id TEXT PRIMARY KEY,
    target TEXT NOT NULL,
    msg TEXT NOT NULL,
    created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS kv (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
    name TEXT PRIMARY KEY,
    key TEXT NOT NULL,
    agent TEXT NOT NULL,
    cwd TEXT NOT NULL,
    repo TEXT,
    branch TEXT,
    doing TEXT,
    tier TEXT NOT NULL,
    last_seen INTEGER NOT NULL,
    attached INTEGER NOT NULL DEFAULT 1,
    mailbox INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS sessions_key ON sessions (key);
CREATE TABLE IF NOT EXISTS counts (
    day TEXT PRIMARY KEY,
    sent INTEGER NOT NULL DEFAULT 0,
    received INTEGER NOT NULL DEFAULT 0
);
)";

namespace {

struct Migration {
  const char* probe;
  const char* statement;
};

// Columns that older databases lack, each added on its own; the mailbox column (below) needs a
// one-time backfill with it, so it is added apart.
constexpr Migration kColumns[] = {
    {"SELECT 1 FROM pragma_table_info('messages') WHERE name = 'approval'",
     "ALTER TABLE messages ADD COLUMN approval TEXT"},
    {"SELECT 1 FROM pragma_table_info('messages') WHERE name = 'files'",
     "ALTER TABLE messages ADD COLUMN files TEXT"},
    {"SELECT 1 FROM pragma_table_info('messages') WHERE name = 'peer'",
     "ALTER TABLE messages ADD COLUMN peer TEXT"},
    {"SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'attached'",
     "ALTER TABLE sessions ADD COLUMN attached INTEGER NOT NULL DEFAULT 1"},
};

constexpr const char* kMailboxProbe = "SELECT 1 FROM pragma_table_info('sessions') WHERE name = 'mailbox'";
constexpr const char* kMailboxColumn = "ALTER TABLE sessions ADD COLUMN mailbox INTEGER NOT NULL DEFAULT 0";
// Terminal sessions that predate the column keep their mail; the pop-up sessions ("ask-" and six
// hex digits) stay prunable.
constexpr const char* kMailboxBackfill =
    "UPDATE sessions SET mailbox = 1 WHERE agent = 'cli'\n"
    "                 AND NOT (length(name) = 10 AND name GLOB "
    "'ask-[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]')";

bool has_row(Connection& conn, const char* probe) { return conn.prepare(probe).step(); }

void secure_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;  // missing: nothing to secure
  if (::chmod(path.c_str(), 0600) != 0) throw Error::from_errno(errno);
}

}  // namespace

Savepoint::Savepoint(Connection& conn, std::string name) : conn_(conn), name_(std::move(name)) {
  conn_.exec("SAVEPOINT " + name_);
}

Savepoint::~Savepoint() {
  if (done_) return;
  try {
    conn_.exec("ROLLBACK TO " + name_);
    conn_.exec("RELEASE " + name_);
  } catch (...) {
    // The error that got us here is what the caller reports.
  }
}

void Savepoint::commit() {
  conn_.exec("RELEASE " + name_);
  done_ = true;
}

BatchOutcome run_batch(Connection& conn, const std::string& name, const std::function<void()>& work) {
  BatchOutcome out;
  Savepoint batch(conn, name);
  try {
    work();
  } catch (...) {
    out.error = std::current_exception();
  }
  try {
    batch.commit();
    out.landed = true;
  } catch (...) {
    if (!out.error) out.error = std::current_exception();
  }
  return out;
}

namespace {

bool migrations_missing(Connection& conn) {
  for (const auto& m : kColumns)
    if (!has_row(conn, m.probe)) return true;
  return !has_row(conn, kMailboxProbe);
}

// Rolls back to `name` and releases it; the first error is the one to report.
void undo_savepoint(Connection& conn, const std::string& name) noexcept {
  try {
    conn.exec("ROLLBACK TO " + name);
    conn.exec("RELEASE " + name);
  } catch (...) {
    // The caller reports the error that led here; the rollback's own failure would hide it.
  }
}

void rollback(Connection& conn) noexcept {
  try {
    conn.exec("ROLLBACK");
  } catch (...) {
    // A failed rollback leaves SQLite to undo on close.
  }
}

}  // namespace

void migrate(Connection& conn) {
  // Another process may open a fresh file at the same moment: the probes are read again under the
  // write lock, so only one of them adds each column.
  if (!migrations_missing(conn)) return;
  conn.exec("BEGIN IMMEDIATE");
  try {
    for (const auto& m : kColumns) {
      if (!has_row(conn, m.probe)) conn.prepare(m.statement).run();
    }
    if (!has_row(conn, kMailboxProbe)) {
      // The column and its backfill land together or not at all; the steps before stay.
      conn.exec("SAVEPOINT mailbox");
      try {
        conn.prepare(kMailboxColumn).run();
        conn.prepare(kMailboxBackfill).run();
        conn.exec("RELEASE mailbox");
      } catch (...) {
        undo_savepoint(conn, "mailbox");
        try {
          conn.exec("COMMIT");
        } catch (...) {
          rollback(conn);
        }
        throw;
      }
    }
    conn.exec("COMMIT");
  } catch (...) {
    if (sqlite3_get_autocommit(conn.handle()) == 0) rollback(conn);
    throw;
  }
}

void checkpoint_wal(Database& db) { db.connection.exec("PRAGMA wal_checkpoint(TRUNCATE);"); }

namespace {

// Switching a fresh file to WAL needs every other connection out of it, and SQLite reports "database
// is locked" at once instead of waiting: retry for as long as the busy timeout would have waited.
void set_wal_mode(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    try {
      conn.exec("PRAGMA journal_mode = WAL;");
      return;
    } catch (const Error&) {
      if ((sqlite3_extended_errcode(conn.handle()) & 0xff) != SQLITE_BUSY ||
          std::chrono::steady_clock::now() >= deadline)
        throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Database open_database_here(const std::filesystem::path& path, std::filesystem::path inbox) {
  Connection conn = Connection::open(path.string());
  // The batch runs under the write lock, after the journal mode is set outside any transaction: a
  // deferred batch that read the schema before another opener of a fresh file committed its tables
  // fails at once with "database is locked", without waiting for the busy timeout.
  set_wal_mode(conn);
  conn.exec("BEGIN IMMEDIATE");
  try {
    conn.exec(kSchema);
    conn.exec("COMMIT");
  } catch (...) {
    rollback(conn);
    throw;
  }
  conn.exec("PRAGMA secure_delete = ON;");
  const std::string base = path.string();
  for (const std::string& p : {base, base + "-wal", base + "-shm"}) secure_mode(p);
  migrate(conn);
  return Database{std::move(inbox), std::move(conn), std::nullopt};
}

}  // namespace

Database open_database(const std::filesystem::path& path, std::filesystem::path inbox) {
  // SQLite's texts ("file is not a database") do not say which file.
  return with_context("opening " + path.string(), [&] { return open_database_here(path, std::move(inbox)); });
}

}  // namespace zn::store
