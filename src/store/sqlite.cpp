/*
 * Runs SQL over SQLite's C interface and turns failed calls into thrown errors that carry SQLite's
 * message. A connection hands out statement handles, either one-off or borrowed from a cache keyed
 * by the exact SQL text. The caller binds parameters, steps, and reads columns while a row is
 * current. When a handle goes, a one-off statement is finalized, while a borrowed one is reset and
 * its slot marked free through a flag both sides share. Cached handles must therefore go before
 * their connection closes, because closing destroys those flags.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace zn::store {

namespace {

// A null handle means SQLite could not even allocate the connection, so there is no message to ask
// for.
Error db_error(sqlite3* db) { return Error(db ? sqlite3_errmsg(db) : "out of memory"); }

const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

Statement::Statement(sqlite3_stmt* stmt, bool* in_use) : stmt_(stmt), in_use_(in_use) {}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), in_use_(other.in_use_) {
  other.stmt_ = nullptr;
  other.in_use_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    stmt_ = other.stmt_;
    in_use_ = other.in_use_;
    other.stmt_ = nullptr;
    other.in_use_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() {
  if (!stmt_) return;
  if (in_use_) {
    // Back to the cache, ready for the next user.
    sqlite3_reset(stmt_);
    // A reset alone keeps the old parameter values, which the next borrower would inherit wherever
    // it binds nothing.
    sqlite3_clear_bindings(stmt_);
    *in_use_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  in_use_ = nullptr;
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) throw db_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it.
  if (sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
      SQLITE_OK)
    throw db_error(sqlite3_db_handle(stmt_));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind_null(index);
}

Statement& Statement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) throw db_error(sqlite3_db_handle(stmt_));
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, since a later call on the connection may replace it.
  Error err = db_error(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  throw err;
}

void Statement::run() {
  while (step()) {
  }
}

// Bound values survive, so the same statement can run again with only the changed parameters
// rebound.
void Statement::reset() { sqlite3_reset(stmt_); }

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

void Statement::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(stmt_, col);
  throw Error(fmt::format("column {} ({}) holds {}, not {}", col, name ? name : "?",
                          type_name(sqlite3_column_type(stmt_, col)), wanted));
}

std::string Statement::text(int col) const {
  // The type is checked before the read because sqlite3_column_text would convert a number to text
  // instead of failing.
  if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT) type_error(col, "text");
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::int64_t Statement::integer(int col) const {
  if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER) type_error(col, "integer");
  return sqlite3_column_int64(stmt_, col);
}

Connection Connection::open(const std::string& path, std::chrono::milliseconds busy_timeout) {
  Connection c;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &c.db_, flags, nullptr);
  if (rc != SQLITE_OK) throw db_error(c.db_);  // c's destructor closes the half-open handle
  sqlite3_extended_result_codes(c.db_, 1);
  sqlite3_busy_timeout(c.db_, static_cast<int>(busy_timeout.count()));
  return c;
}

Connection::Connection(Connection&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)) {
  other.db_ = nullptr;
  // A moved-from map may still hold entries; any left here would be finalized by both connections.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() noexcept {
  for (auto& [sql, slot] : cache_) sqlite3_finalize(slot.stmt);
  cache_.clear();
  // The v2 close tolerates one-off statements still alive: SQLite frees the connection once the
  // last is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating NUL, which a view does not promise.
  std::string owned(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, owned.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    throw Error(text);
  }
}

Statement Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) throw error();
  return Statement(stmt, nullptr);
}

Statement Connection::cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    // A statement already handed out (a nested use of the same query) gets a one-off twin.
    if (it->second.in_use) return prepare(sql);
    it->second.in_use = true;
    return Statement(it->second.stmt, &it->second.in_use);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) throw error();
  // The slot is added only after a successful compile, so bad SQL leaves no entry. Its flag's
  // address can be handed out because growth of an unordered_map does not move its elements.
  auto& slot = cache_[std::string(sql)];
  slot.stmt = stmt;
  slot.in_use = true;
  return Statement(stmt, &slot.in_use);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Error Connection::error() const { return db_error(db_); }

}  // namespace zn::store
