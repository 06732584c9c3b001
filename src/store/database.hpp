#pragma once
// The state database `network.db`: its connection, schema and additive migrations.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace zn::store {

// One row of the daily message counts.
struct DayCountRow {
  std::string day;  // YYYY-MM-DD, UTC
  std::int64_t sent = 0;
  std::int64_t received = 0;
  bool operator==(const DayCountRow&) const = default;
};

// The open state database. It has no lock of its own: its users hold the Store's main lock.
struct Database {
  std::filesystem::path inbox;  // `inbox` in the state folder; not created here
  Connection connection;
  // The last window of counts read (`counts_between`), dropped by every count written: the team
  // information reads it at each request, and a read transaction costs more than the rest of it.
  struct CountsWindow {
    std::string first, last;
    std::vector<DayCountRow> rows;
  };
  std::optional<CountsWindow> counts_window;
};

// A savepoint: everything between its start and commit() lands together or not at all. Savepoints
// nest, so an operation that runs inside another one's savepoint joins it.
class Savepoint {
 public:
  Savepoint(Connection& conn, std::string name);
  Savepoint(const Savepoint&) = delete;
  Savepoint& operator=(const Savepoint&) = delete;
  ~Savepoint();  // rolls back unless committed
  void commit();

 private:
  Connection& conn_;
  std::string name_;
  bool done_ = false;
};

// What a batch left behind: the error its work threw, if any, and whether what it wrote landed.
struct BatchOutcome {
  std::exception_ptr error;
  bool landed = false;
};

// Runs `work` inside one savepoint: all of its statements cost one commit (one sync to disk) instead of
// one each. What `work` wrote before it threw still lands, as separate statements would have; a commit
// that fails leaves nothing landed and is the error. A failure to open the savepoint is thrown.
BatchOutcome run_batch(Connection& conn, const std::string& name, const std::function<void()>& work);

// The schema batch, run on every open (a no-op on an existing file apart from its pragmas).
extern const char* const kSchema;

// Opens (creating when missing) the database at `path`: connection settings, schema batch,
// secure_delete, 0600 modes on the file and its WAL files, then the column migrations.
Database open_database(const std::filesystem::path& path, std::filesystem::path inbox);

// At a clean stop: everything in the write-ahead log moved into the database and the log cut to
// nothing, so it does not stay on disk at its largest size. Errors are thrown.
void checkpoint_wal(Database& db);

// The column migrations alone, in order; each probes the column first.
void migrate(Connection& conn);

}  // namespace zn::store
