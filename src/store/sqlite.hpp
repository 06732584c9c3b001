#pragma once
// A thin RAII layer over the SQLite C API: one connection, its prepared statements, and a cache of
// statements that hot queries reuse. Errors carry SQLite's own text and nothing more.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "rt/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zn::store {

// One prepared statement. Parameters are 1-based, columns 0-based (as SQLite counts them).
class Statement {
 public:
  Statement() = default;
  // `in_use` is the cache slot's flag for a cached statement, null for a one-off one.
  Statement(sqlite3_stmt* stmt, bool* in_use);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::optional<std::string>& value);
  Statement& bind_null(int index);

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Steps until done (for statements that return no rows).
  void run();

  // Column readers check the stored type: a wrong type is an error naming the column.
  std::string text(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::int64_t integer(int col) const;
  bool is_null(int col) const;

  void reset();

 private:
  [[noreturn]] void type_error(int col, const char* wanted) const;

  void release();

  sqlite3_stmt* stmt_ = nullptr;
  bool* in_use_ = nullptr;
};

class Connection {
 public:
  // Opens `path` read-write (created when missing), URI names allowed, no per-connection mutex,
  // extended result codes on. A statement that meets another connection's lock retries for up to
  // `busy_timeout` before it fails.
  static Connection open(const std::string& path,
                         std::chrono::milliseconds busy_timeout = std::chrono::milliseconds(5000));

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of statements.
  void exec(std::string_view sql);
  // A statement prepared for this call only.
  Statement prepare(std::string_view sql);
  // A statement from the cache; it is reset and its bindings cleared when the handle goes.
  Statement cached(std::string_view sql);

  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }

  // SQLite's text for the connection's last failure.
  Error error() const;

 private:
  void close() noexcept;

  sqlite3* db_ = nullptr;
  struct Slot {
    sqlite3_stmt* stmt = nullptr;
    bool in_use = false;
  };
  std::unordered_map<std::string, Slot> cache_;
};

}  // namespace zn::store
