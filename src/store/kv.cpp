/*
 * Runs the SQL for a key-value table and for daily counters of sent and received messages. The
 * key-value functions work by exact key or by a prefix range and keep no state. The counters share
 * db.counts_window: counts_between stores its latest answer there, and bump_count clears it before
 * writing so that old totals are not served again.
 */
#include "store/kv.hpp"

namespace zn::store {

std::optional<std::string> kv_get(Database& db, std::string_view key) {
  auto st = db.connection.cached("SELECT value FROM kv WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

void kv_put(Database& db, std::string_view key, std::string_view value) {
  auto st = db.connection.cached("INSERT OR REPLACE INTO kv (key, value) VALUES (?1, ?2)");
  st.bind(1, key).bind(2, value);
  st.run();
}

void kv_delete(Database& db, std::string_view key) {
  // Not the prefix range: that would also take longer keys, such as another live invite code.
  auto st = db.connection.cached("DELETE FROM kv WHERE key = ?1");
  st.bind(1, key);
  st.run();
}

std::vector<std::pair<std::string, std::string>> kv_scan_prefix(Database& db, std::string_view prefix) {
  // || binds tighter than <, so the upper bound is the prefix plus byte 0xFF, which sorts after
  // UTF-8 text. For "code:" the range holds "code:" itself and "code:a", but not "code;".
  auto st = db.connection.cached("SELECT key, value FROM kv WHERE key >= ?1 AND key < ?1 || x'ff'");
  st.bind(1, prefix);
  std::vector<std::pair<std::string, std::string>> out;
  while (st.step()) out.emplace_back(st.text(0), st.text(1));
  return out;
}

void kv_delete_prefix(Database& db, std::string_view prefix) {
  auto st = db.connection.cached("DELETE FROM kv WHERE key >= ?1 AND key < ?1 || x'ff'");
  st.bind(1, prefix);
  st.run();
}

void bump_count(Database& db, std::int64_t at_ms, bool received) {
  db.counts_window.reset();
  // A column name cannot be a bound parameter, so it is spliced into the SQL; it is one of these
  // two literals.
  const std::string column = received ? "received" : "sent";
  const std::string sql = "INSERT INTO counts (day, " + column +
                          ") VALUES (date(?1 / 1000, 'unixepoch'), 1)\n"
                          "                 ON CONFLICT (day) DO UPDATE SET " +
                          column + " = " + column + " + 1";
  auto st = db.connection.cached(sql);
  // Integer division turns milliseconds into seconds: 86400000 becomes 86400, which is day
  // 1970-01-02.
  st.bind(1, at_ms);
  st.run();
  auto trim = db.connection.cached(
      "DELETE FROM counts WHERE rowid NOT IN (SELECT rowid FROM counts ORDER BY rowid DESC LIMIT ?1)");
  trim.bind(1, std::int64_t{8});
  trim.run();
}

std::vector<DayCountRow> counts_between(Database& db, const std::string& first, const std::string& last) {
  // Only the exact same pair of days hits the window; a narrower range inside it queries again and
  // replaces it.
  if (db.counts_window && db.counts_window->first == first && db.counts_window->last == last)
    return db.counts_window->rows;
  auto st = db.connection.cached("SELECT day, sent, received FROM counts WHERE day BETWEEN ?1 AND ?2 ORDER BY day");
  st.bind(1, first).bind(2, last);
  std::vector<DayCountRow> rows;
  while (st.step()) rows.push_back(DayCountRow{st.text(0), st.integer(1), st.integer(2)});
  db.counts_window = Database::CountsWindow{first, last, rows};
  return rows;
}

}  // namespace zn::store
