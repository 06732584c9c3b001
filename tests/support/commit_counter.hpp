#pragma once
// Counts the commits a SQLite connection makes while the counter lives: each one is a sync to disk, so
// an operation over many rows should make one.

#include <sqlite3.h>

namespace zn::test {

class CommitCounter {
 public:
  explicit CommitCounter(sqlite3* db) : db_(db) { sqlite3_commit_hook(db_, &CommitCounter::count_one, this); }
  ~CommitCounter() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  int commits() const { return commits_; }

 private:
  static int count_one(void* self) {
    ++static_cast<CommitCounter*>(self)->commits_;
    return 0;  // go on with the commit
  }
  sqlite3* db_;
  int commits_ = 0;
};

}  // namespace zn::test
