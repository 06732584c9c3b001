#include "migrate/migrate.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "rt/error.hpp"
#include "util/daemon_stop.hpp"
#include "util/lock.hpp"
#include "util/paths.hpp"

namespace zn::migrate {

namespace fs = std::filesystem;

namespace {

bool status_ok(const fs::path& p, struct stat& st, bool follow) {
  return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return status_ok(p, st, true);
}

bool is_dir_followed(const fs::path& p) {
  struct stat st {};
  return status_ok(p, st, true) && S_ISDIR(st.st_mode);
}

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;

struct FinalizeStmt {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

Error db_error(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// The home of the move lock is the process's HOME, never the program's HOME setting.
fs::path move_lock_folder() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/") / ".zephanor";
}

// Steps a and b of the move, run with the lock held. Throws to give up.
void move_locked(const std::optional<std::string>& home_setting, const fs::path& old_dir, const fs::path& new_dir) {
  if (needs_move(home_setting, old_dir, new_dir)) {
    util::stop_daemon_at(old_dir);
    ::rmdir(new_dir.c_str());  // an empty new folder would block the rename; anything else stays
    fs::rename(old_dir, new_dir);
  }
  if (util::db_base_name(new_dir) == "vantor") {
    util::stop_daemon_at(new_dir);
    sqlite3* raw = nullptr;
    fs::path old_db = new_dir / "vantor.db";
    int rc = sqlite3_open_v2(old_db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
      Error e = raw ? db_error(raw) : Error(sqlite3_errstr(rc));
      sqlite3_close(raw);
      throw e;
    }
    checkpoint_wal(raw);
    fs::rename(old_db, new_dir / "network.db");
    for (const char* name : {"vantor.db-wal", "vantor.db-shm", "vantor.sock", "daemon.log"}) {
      std::error_code ignored;
      fs::remove(new_dir / name, ignored);
    }
  }
}

}  // namespace

bool needs_move(const std::optional<std::string>& home_setting, const fs::path& old_dir, const fs::path& new_dir) {
  if (home_setting) return false;
  struct stat st {};
  if (!status_ok(old_dir, st, false) || !S_ISDIR(st.st_mode)) return false;
  if (!exists_followed(old_dir / "vantor.db")) return false;
  return !util::has_database(new_dir);
}

void checkpoint_wal(sqlite3* raw) {
  DbPtr db(raw);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.get(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    throw db_error(db.get());
  }
  StmtPtr stmt(s);
  if (!stmt) throw Error("the checkpoint statement is empty");
  if (sqlite3_bind_parameter_count(stmt.get()) != 0) throw Error("the checkpoint statement takes no parameters");
  int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) throw Error("the checkpoint gave no row");
  if (rc != SQLITE_ROW) throw db_error(db.get());
  // (busy, frames in the log, frames checkpointed). Removing the log is safe only when nobody held the
  // checkpoint back and every frame reached the database file; -1/-1 means the file isn't in WAL mode.
  const auto busy = sqlite3_column_int64(stmt.get(), 0);
  const auto log = sqlite3_column_int64(stmt.get(), 1);
  const auto done = sqlite3_column_int64(stmt.get(), 2);
  if (busy != 0 || log != done)
    throw Error(fmt::format("the database's log is still in use ({} of {} pages checkpointed)", done, log));
}

void move_at_start(const std::optional<std::string>& home_setting, const fs::path& old_dir, const fs::path& new_dir) {
  try {
    if (!needs_move(home_setting, old_dir, new_dir) && util::db_base_name(new_dir) != "vantor") return;

    fs::path lock_dir = move_lock_folder();
    std::error_code ec;
    fs::create_directories(lock_dir, ec);
    if (ec) return;
    auto lock = util::lock_file(lock_dir / ".network-move.lock", true);
    if (!lock) return;

    try {
      move_locked(home_setting, old_dir, new_dir);
    } catch (...) {
      return;  // given up for this start; the next one retries what is left
    }

    // A link at the old path keeps tools and configurations that still name ~/.vantor working.
    if (!home_setting && !exists_followed(old_dir) && is_dir_followed(new_dir)) {
      std::error_code ignored;
      fs::create_symlink(new_dir, old_dir, ignored);
    }
  } catch (...) {
    // The move is never allowed to stop the program from starting.
  }
}

}  // namespace zn::migrate
