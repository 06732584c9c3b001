/*
 * Keeps the agents, their orders and an audit trail in SQLite, and writes order rows out as JSON.
 * open_database comes first: it creates the tables, then migrate adds the columns and indexes that
 * the later queries count on. An order is open while its state is 'sent' or 'received', and the
 * queries for open orders and for cancelling rest on that pair. Audit rows are written by
 * insert_audit, either directly or through audit_throttled, which limits how many get that far.
 */
#include "dispatch/central/db.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "store/database.hpp"
#include "util/time.hpp"

namespace zn::dispatch::central {

// Run at every open. IF NOT EXISTS leaves an existing table as it is, so a column added here would
// not reach older databases; that is what migrate is for.
const std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS agents (
  id TEXT PRIMARY KEY, name TEXT NOT NULL, os TEXT NOT NULL, version TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('active', 'revoked')),
  paired_at INTEGER NOT NULL, revoked_at INTEGER, last_seen INTEGER, status TEXT
);
CREATE TABLE IF NOT EXISTS orders (
  id TEXT PRIMARY KEY, agent TEXT NOT NULL, action TEXT NOT NULL, args TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('sent','received','reported','failed','confirmed','closed','cancelled','expired')),
  created INTEGER NOT NULL, updated INTEGER NOT NULL, deadline INTEGER NOT NULL,
  result TEXT, error TEXT, note TEXT
);
CREATE INDEX IF NOT EXISTS orders_agent ON orders (agent, state);
CREATE TABLE IF NOT EXISTS audit (ts INTEGER NOT NULL, agent TEXT, order_id TEXT, kind TEXT NOT NULL, detail TEXT);
)";

namespace {

constexpr int64_t kMinute = 60'000;

// A reader of dispatch.db (sqlite3 on a terminal, a backup) holds its lock for a moment; 2 s covers
// that, so acks and reports do not fail on it.
constexpr std::chrono::milliseconds kBusyTimeout{2000};

std::vector<std::string> text_rows(store::Statement& st) {
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text(0));
  return out;
}

}  // namespace

store::Connection open_database(const std::filesystem::path& path) {
  auto db = store::Connection::open(path.string(), kBusyTimeout);
  db.exec(kSchema);
  central::migrate(db);
  return db;
}

void migrate(store::Connection& db) {
  auto st = db.prepare("SELECT name FROM pragma_table_info('orders')");
  // All names are collected before the first ALTER, so the table is not changed halfway through
  // reading its columns.
  auto columns = text_rows(st);
  auto has = [&](std::string_view name) { return std::find(columns.begin(), columns.end(), name) != columns.end(); };
  if (!has("retry_of")) db.exec("ALTER TABLE orders ADD COLUMN retry_of TEXT");
  // SQLite accepts a new NOT NULL column only with a default that is not null; orders already
  // stored become attempt 1.
  if (!has("attempt")) db.exec("ALTER TABLE orders ADD COLUMN attempt INTEGER NOT NULL DEFAULT 1");
  if (!has("alerted")) {
    // The column and its backfill land together: a start that dies between them would otherwise
    // leave every finished old order looking like a new alert.
    store::Savepoint sp(db, "alerted");
    db.exec("ALTER TABLE orders ADD COLUMN alerted INTEGER NOT NULL DEFAULT 0");
    // Open orders keep 0, so only those already finished are marked as alerted.
    db.exec("UPDATE orders SET alerted = 1 WHERE state NOT IN ('sent', 'received')");
    sp.commit();
  }
  // At most one order can be the retry of a given order; a second insert fails. Orders that retry
  // nothing are outside the index. It has to come after retry_of has been added.
  db.exec("CREATE UNIQUE INDEX IF NOT EXISTS orders_retry ON orders (retry_of) WHERE retry_of IS NOT NULL");
  // list reads the newest orders: without this every list sorted every order ever made.
  db.exec("CREATE INDEX IF NOT EXISTS orders_created ON orders (created, id)");
}

void insert_audit(store::Connection& db, const std::optional<AgentKey>& agent, const std::optional<std::string>& order,
                  std::string_view kind, const Json& detail) {
  try {
    auto st = db.cached("INSERT INTO audit (ts, agent, order_id, kind, detail) VALUES (?1, ?2, ?3, ?4, ?5)");
    st.bind(1, util::now_ms());
    if (agent)
      st.bind(2, key_hex(*agent));
    else
      st.bind_null(2);
    st.bind(3, order);
    st.bind(4, kind);
    st.bind(5, json::compact(detail));
    st.run();
  } catch (const std::exception&) {
    // Audit never fails its caller: the work it records stands.
  }
}

void audit_throttled(Throttle& t, store::Connection& db, const AgentKey& agent, const std::optional<std::string>& order,
                     std::string_view kind, Json detail, int64_t now) {
  // A new window starts with the first event at least a minute after the old one began, not on a
  // fixed beat.
  if (now - t.window_start >= kMinute) {
    t.window_start = now;
    t.window_count = 0;
    // Forgets entries with nothing to report and no row in the last minute. Those with left-out
    // events stay, so that their count can still be written.
    std::erase_if(t.entries,
                  [&](const auto& e) { return e.second.left_out == 0 && (!e.second.last || now - *e.second.last >= kMinute); });
    // Bounds the memory when many agents or kinds are held; the counts not yet written are lost
    // with them.
    if (t.entries.size() > 4096) t.entries.clear();
  }
  auto& e = t.entries[{agent, std::string(kind)}];
  // Two limits apply: one row a minute for each agent and kind, and 100 rows a window over all of
  // them.
  if ((e.last && now - *e.last < kMinute) || t.window_count >= 100) {
    // Stops at the top instead of wrapping back to 0, which would hide the left-out events.
    if (e.left_out < UINT32_MAX) ++e.left_out;
    return;
  }
  // The next row written carries the gap: of five events within a minute the first is written and
  // four are counted, so the row after that minute has left_out 4. `detail` must be an object or
  // null for this.
  if (e.left_out > 0) detail["left_out"] = e.left_out;
  e.last = now;
  e.left_out = 0;
  ++t.window_count;
  insert_audit(db, agent, order, kind, detail);
}

AgentState agent_state(store::Connection& db, const AgentKey& agent) {
  auto st = db.cached("SELECT state FROM agents WHERE id = ?1");
  st.bind(1, key_hex(agent));
  if (!st.step()) return AgentState::None;
  // Anything but "active" counts as revoked; the schema's CHECK allows just these two. An unknown
  // agent is None, not revoked.
  return st.text(0) == "active" ? AgentState::Active : AgentState::Revoked;
}

// Text that does not parse becomes null, so one bad stored value does not fail the whole order.
Json json_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  try {
    // Through the strict reader: its nesting limit keeps a hostile stored text from the stack.
    auto doc = json::Document::parse(*text);
    return doc.root().to_json();
  } catch (const std::exception&) {
    return nullptr;
  }
}

// Stored text is parsed and written anew, never copied raw, so the surrounding JSON stays well
// formed.
void append_stored_json(std::string& out, const std::optional<std::string>& text) {
  out += json::compact(json_or_null(text));
}

// Reads the columns by position, so a SELECT used with it must list them in exactly this order, as
// kOrderColumns has to.
void append_order(std::string& out, const store::Statement& st) {
  auto text = [&](std::string_view key, int col, bool first = false) {
    if (!first) out += ',';
    json::append_string(out, key);
    out += ':';
    if (st.is_null(col))
      out += "null";
    else
      json::append_string(out, st.text(col));
  };
  // No null check as in `text`: the four columns read this way are NOT NULL.
  auto integer = [&](std::string_view key, int col) {
    out += ',';
    json::append_string(out, key);
    out += ':';
    out += std::to_string(st.integer(col));
  };
  out += '{';
  text("id", 0, true);
  text("agent", 1);
  text("action", 2);
  out += ",\"args\":";
  append_stored_json(out, st.text(3));
  text("state", 4);
  integer("created", 5);
  integer("updated", 6);
  integer("deadline", 7);
  out += ",\"result\":";
  append_stored_json(out, st.opt_text(8));
  text("error", 9);
  text("note", 10);
  text("retry_of", 11);
  integer("attempt", 12);
  out += '}';
}

Json load_order(store::Connection& db, std::string_view id) {
  // Built once and kept for the life of the program, so each call passes the same text to the
  // statement cache.
  static const std::string sql = fmt::format("SELECT {} FROM orders WHERE id = ?1", kOrderColumns);
  auto st = db.cached(sql);
  st.bind(1, id);
  // A missing order is an exception here, so callers must know the id exists or catch the Error.
  if (!st.step()) throw Error("Query returned no rows");
  std::string text;
  append_order(text, st);
  return Json::parse(text);
}

std::vector<OpenOrder> open_order_rows(store::Connection& db, std::string_view agent_hex) {
  auto st = db.cached("SELECT id, action, args FROM orders WHERE agent = ?1 AND state IN ('sent', 'received') ORDER BY created");
  st.bind(1, agent_hex);
  std::vector<OpenOrder> out;
  while (st.step()) out.push_back({st.text(0), st.text(1), st.text(2)});
  return out;
}

int64_t cancel_agent_orders(store::Connection& db, std::string_view agent_hex, int64_t now) {
  // SQLite works out the right-hand sides from the row as it was, so CASE still sees the old state
  // although the same UPDATE sets 'cancelled'. A received order may already have been running, and
  // its note says so.
  auto st = db.cached(R"(UPDATE orders SET state = 'cancelled', updated = ?2,
                   note = CASE state WHEN 'received' THEN '끊김 — 실행 중이었을 수 있음' ELSE '끊김' END
                 WHERE agent = ?1 AND state IN ('sent', 'received'))");
  st.bind(1, agent_hex);
  st.bind(2, now);
  st.run();
  // Has to be read straight after the UPDATE, because a later change on this connection would
  // replace the count.
  return db.changes();
}

}  // namespace zn::dispatch::central
