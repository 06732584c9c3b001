#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <fstream>

#include "../util/scoped_env.hpp"
#include "migrate/migrate.hpp"
#include "rt/error.hpp"
#include "util/lock.hpp"

namespace zn::migrate {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

void touch(const fs::path& p, const std::string& content = "") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg);
  }
}

sqlite3* open_db(const fs::path& p) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    throw std::runtime_error("open " + p.string());
  return db;
}

// Rows in table t, or -1 when the file has no such table.
int count_rows(const fs::path& p) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* s = nullptr;
  int n = -1;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return n;
}

// A WAL database with `rows` committed rows, all of them still only in the log: made by a child that
// is killed without closing (so nothing checkpoints the log on the way out).
void make_uncheckpointed_db(const fs::path& db_path, int rows) {
  pid_t pid = ::fork();
  if (pid == 0) {
    sqlite3* db = open_db(db_path);
    exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x)");
    for (int i = 0; i < rows; ++i) exec(db, "INSERT INTO t VALUES (randomblob(500))");
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
}

// A child writer that keeps its connections open: a reader holds an old snapshot while the writer
// commits more rows, so the log can't be fully checkpointed while the child lives.
class BusyWriter {
 public:
  BusyWriter(const fs::path& db_path, int rows) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      sqlite3* w = open_db(db_path);
      exec(w, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t(x); INSERT INTO t VALUES (1)");
      sqlite3* r = open_db(db_path);
      exec(r, "BEGIN; SELECT count(*) FROM t");  // the snapshot sits before the rows below
      for (int i = 1; i < rows; ++i) exec(w, "INSERT INTO t VALUES (randomblob(500))");
      char c = 'y';
      (void)!::write(ready[1], &c, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    if (::read(ready[0], &c, 1) != 1) throw std::runtime_error("writer did not start");
    ::close(ready[0]);
  }
  // Dies without closing, as a crash would: the log keeps the committed rows.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~BusyWriter() { crash(); }

 private:
  pid_t pid_ = -1;
};

struct MoveFixture : ::testing::Test {
  ScopedEnv env;
  TempDir home;
  fs::path old_dir, new_dir, lock_path;
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.unset("ZEPHANOR_NETWORK_HOME");
    env.unset("VANTOR_HOME");
    old_dir = home.path() / ".vantor";
    new_dir = home.path() / ".zephanor" / "network";
    lock_path = home.path() / ".zephanor" / ".network-move.lock";
  }
};

TEST_F(MoveFixture, NeedsMoveTable) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> setting;
    bool expected;
  };
  const Case cases[] = {
      {"nothing at all", [] {}, {}, false},
      {"old folder with vantor.db", [&] { touch(old_dir / "vantor.db"); }, {}, true},
      {"HOME setting present", [&] { touch(old_dir / "vantor.db"); }, "", false},
      {"old folder without vantor.db", [&] { touch(old_dir / "network.db"); touch(old_dir / "config.toml"); }, {}, false},
      {"new folder already has network.db", [&] { touch(old_dir / "vantor.db"); touch(new_dir / "network.db"); }, {}, false},
      {"new folder has vantor.db", [&] { touch(old_dir / "vantor.db"); touch(new_dir / "vantor.db"); }, {}, false},
      {"new folder has files but no database", [&] { touch(old_dir / "vantor.db"); touch(new_dir / "config.toml"); }, {}, true},
      {"old path is a link", [&] { touch(new_dir / "vantor.db"); fs::create_symlink(new_dir, old_dir); }, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(old_dir);
    fs::remove_all(home.path() / ".zephanor");
    c.arrange();
    EXPECT_EQ(needs_move(c.setting, old_dir, new_dir), c.expected);
  }
}

TEST_F(MoveFixture, NothingToMoveCreatesNothing) {
  touch(new_dir / "network.db");
  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_FALSE(fs::exists(lock_path));
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
}

TEST_F(MoveFixture, OldFolderWithoutDatabaseIsLeftAlone) {
  touch(old_dir / "config.toml", "person = \"ann\"\n");
  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(old_dir)));
  EXPECT_FALSE(fs::exists(new_dir));
  EXPECT_FALSE(fs::exists(lock_path));
}

TEST_F(MoveFixture, MovesFolderCheckpointsAndLinks) {
  fs::create_directories(old_dir);
  make_uncheckpointed_db(old_dir / "vantor.db", 40);
  ASSERT_GT(fs::file_size(old_dir / "vantor.db-wal"), 0u);
  touch(old_dir / "config.toml", "person = \"ann\"\n");
  touch(old_dir / "daemon.log", "old log\n");
  touch(old_dir / "vantor.sock");
  fs::create_directories(new_dir);  // an empty new folder doesn't block the move

  move_at_start(std::nullopt, old_dir, new_dir);

  EXPECT_EQ(count_rows(new_dir / "network.db"), 40);
  for (const char* gone : {"vantor.db", "vantor.db-wal", "vantor.db-shm", "vantor.sock", "daemon.log"})
    EXPECT_FALSE(fs::exists(new_dir / gone)) << gone;
  EXPECT_TRUE(fs::exists(new_dir / "config.toml"));
  ASSERT_TRUE(fs::is_symlink(old_dir));
  EXPECT_EQ(fs::read_symlink(old_dir), new_dir);
  EXPECT_TRUE(fs::exists(lock_path));
  EXPECT_FALSE(util::lock_is_held(lock_path));

  // A second start finds nothing left to do.
  EXPECT_FALSE(needs_move(std::nullopt, old_dir, new_dir));
  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_EQ(count_rows(new_dir / "network.db"), 40);
}

TEST_F(MoveFixture, HomeSettingRenamesDatabaseInPlace) {
  fs::path state = home.path() / "custom";
  fs::create_directories(state);
  make_uncheckpointed_db(state / "vantor.db", 5);
  touch(old_dir / "vantor.db");  // must not be touched: the setting rules out folder moves

  move_at_start(state.string(), old_dir, state);

  EXPECT_EQ(count_rows(state / "network.db"), 5);
  EXPECT_FALSE(fs::exists(state / "vantor.db"));
  EXPECT_FALSE(fs::exists(state / "vantor.db-wal"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(old_dir)));
  EXPECT_TRUE(fs::exists(old_dir / "vantor.db"));
}

TEST_F(MoveFixture, NonEmptyNewFolderBlocksTheMove) {
  touch(old_dir / "vantor.db");
  touch(new_dir / "notes.txt", "mine");
  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_TRUE(fs::exists(old_dir / "vantor.db"));
  EXPECT_FALSE(fs::is_symlink(old_dir));
  EXPECT_EQ(fs::file_size(new_dir / "notes.txt"), 4u);
}

// Committed rows in the log of a database that another process still uses must survive: the move
// gives up instead of removing a log it couldn't fully checkpoint, and finishes at a later start.
TEST_F(MoveFixture, LogStillInUseIsNeverThrownAway) {
  fs::create_directories(old_dir);
  BusyWriter writer(old_dir / "vantor.db", 30);

  move_at_start(std::nullopt, old_dir, new_dir);

  // The folder may have moved, but the database keeps its old name and its log.
  EXPECT_FALSE(fs::exists(new_dir / "network.db"));
  ASSERT_TRUE(fs::exists(new_dir / "vantor.db"));
  EXPECT_TRUE(fs::exists(new_dir / "vantor.db-wal"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(old_dir)));
  EXPECT_FALSE(util::lock_is_held(lock_path));

  writer.crash();
  EXPECT_EQ(count_rows(new_dir / "vantor.db"), 30);

  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_EQ(count_rows(new_dir / "network.db"), 30);
  EXPECT_FALSE(fs::exists(new_dir / "vantor.db-wal"));
  EXPECT_TRUE(fs::is_symlink(old_dir));
}

TEST_F(MoveFixture, CheckpointRefusesWhileAReaderHoldsTheLog) {
  fs::path db_path = home.path() / "x.db";
  BusyWriter writer(db_path, 10);
  sqlite3* db = open_db(db_path);
  try {
    checkpoint_wal(db);
    ADD_FAILURE() << "expected a refusal";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("still in use"), std::string::npos) << e.what();
  }
  writer.crash();
  EXPECT_NO_THROW(checkpoint_wal(open_db(db_path)));
  // Closing the last connection may remove the emptied log altogether.
  EXPECT_TRUE(!fs::exists(home.path() / "x.db-wal") || fs::file_size(home.path() / "x.db-wal") == 0);
  EXPECT_EQ(count_rows(db_path), 10);
}

TEST_F(MoveFixture, CheckpointOfARollbackJournalDatabaseIsFine) {
  fs::path db_path = home.path() / "plain.db";
  sqlite3* db = open_db(db_path);
  exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)");
  EXPECT_NO_THROW(checkpoint_wal(db));
}

TEST_F(MoveFixture, DaemonThatWontStopBlocksTheMove) {
  touch(old_dir / "vantor.db");
  auto held = util::lock_file(old_dir / "daemon.lock", false);  // a daemon that ignores shutdown
  ASSERT_TRUE(held);
  move_at_start(std::nullopt, old_dir, new_dir);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(old_dir)));
  EXPECT_TRUE(fs::exists(old_dir / "vantor.db"));
  EXPECT_FALSE(fs::exists(new_dir));
}

TEST_F(MoveFixture, TwoStartsAtOnceMoveOnce) {
  fs::create_directories(old_dir);
  make_uncheckpointed_db(old_dir / "vantor.db", 20);
  pid_t pid = ::fork();
  if (pid == 0) {
    move_at_start(std::nullopt, old_dir, new_dir);
    ::_exit(0);
  }
  move_at_start(std::nullopt, old_dir, new_dir);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(count_rows(new_dir / "network.db"), 20);
  EXPECT_FALSE(fs::exists(new_dir / "vantor.db"));
  EXPECT_TRUE(fs::is_symlink(old_dir));
}

}  // namespace
}  // namespace zn::migrate
