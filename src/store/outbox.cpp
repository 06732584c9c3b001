/*
 * Queues message texts per target machine until they are deleted by id and target or expire by
 * age. outbox_entries gives a light listing from which a single text can then be fetched with
 * outbox_get. Both listings sort by created_at and then id, and must keep the same order.
 */
#include "store/outbox.hpp"

namespace zn::store {

void outbox_put(Database& db, std::string_view id, std::string_view target, std::string_view msg,
                std::int64_t created_at) {
  // A row that replaces an older one brings its own created_at, and outbox_expire goes by that new
  // time.
  auto st = db.connection.cached("INSERT OR REPLACE INTO outbox (id, target, msg, created_at) VALUES (?1, ?2, ?3, ?4)");
  st.bind(1, id).bind(2, target).bind(3, msg).bind(4, created_at);
  st.run();
}

std::int64_t outbox_delete(Database& db, std::string_view id, std::string_view target) {
  auto st = db.connection.cached("DELETE FROM outbox WHERE id = ?1 AND target = ?2");
  st.bind(1, id).bind(2, target);
  st.run();
  return db.connection.changes();
}

std::int64_t outbox_expire(Database& db, std::int64_t before) {
  // The bound is strict: a row created exactly at before stays.
  auto st = db.connection.cached("DELETE FROM outbox WHERE created_at < ?1");
  st.bind(1, before);
  st.run();
  return db.connection.changes();
}

std::vector<std::string> outbox_for(Database& db, std::string_view target) {
  auto st = db.connection.cached("SELECT msg FROM outbox WHERE target = ?1 ORDER BY created_at, id");
  st.bind(1, target);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

std::vector<OutboxEntry> outbox_entries(Database& db, std::string_view target) {
  // Rows with invalid JSON or no integer sent_at are skipped, so this list can be shorter than
  // that of outbox_for. The cast to BLOB makes length count bytes, not characters: "é" counts 2.
  // json_type is NULL for a missing member, which makes files false.
  auto st = db.connection.cached(
      "SELECT id, json_extract(msg, '$.sent_at'), length(CAST(msg AS BLOB)), json_type(msg, '$.files') IS NOT NULL "
      "FROM outbox WHERE target = ?1 AND json_valid(msg) AND json_type(msg, '$.sent_at') = 'integer' "
      "ORDER BY created_at, id");
  st.bind(1, target);
  std::vector<OutboxEntry> out;
  while (st.step())
    out.push_back({st.text(0), st.integer(1), static_cast<std::size_t>(st.integer(2)), st.integer(3) != 0});
  return out;
}

std::optional<std::string> outbox_get(Database& db, std::string_view id, std::string_view target) {
  auto st = db.connection.cached("SELECT msg FROM outbox WHERE id = ?1 AND target = ?2");
  st.bind(1, id).bind(2, target);
  if (!st.step()) return std::nullopt;
  return st.text(0);
}

}  // namespace zn::store
