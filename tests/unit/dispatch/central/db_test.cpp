/*
 * Runs the central's database functions against real SQLite files, each in its own temporary
 * directory, and reads the tables back with plain SQL. Opening comes first: a new file, a reopened
 * one and one holding only the base schema must all end with the same usable orders table. The
 * later tests fill that table or the audit table by hand and call one function on it: loading an
 * order, cancelling an agent's orders, or writing audit rows. Times are small numbers passed in as
 * arguments, so no test waits.
 */
#include <gtest/gtest.h>

#include "dispatch/central/db.hpp"
#include "store/database.hpp"
#include "temp_dir.hpp"

namespace zn::dispatch::central {
namespace {

// Only the first column of each row is returned, so a query for several values joins them with ||.
// Counts get || '' to turn them into text, and a null comes back as "<null>".
std::vector<std::string> texts(store::Connection& db, std::string_view sql) {
  auto st = db.prepare(sql);
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.is_null(0) ? "<null>" : st.text(0));
  return out;
}

// An edit to the schema text fails here even if the SQL still works. Existing files were created
// from this batch, so new columns belong in the migration that open_database runs.
TEST(DispatchDb, SchemaBatchIsFixed) {
  EXPECT_EQ(kSchema.size(), 815u);
  EXPECT_EQ(kSchema.front(), '\n');
}

TEST(DispatchDb, FreshFileGetsTablesIndexesAndMigratedColumnsAndReopensUnchanged) {
  zn::test::TempDir dir;
  auto path = dir.path / "dispatch.db";
  {
    auto db = open_database(path);
    // The name filter hides the indexes SQLite makes by itself for keys, leaving only the named
    // ones.
    EXPECT_EQ(texts(db, "SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              (std::vector<std::string>{"agents", "audit", "orders", "orders_agent", "orders_created", "orders_retry"}));
    EXPECT_EQ(texts(db, "SELECT name FROM pragma_table_info('orders') WHERE name IN ('retry_of','attempt','alerted')"),
              (std::vector<std::string>{"retry_of", "attempt", "alerted"}));
    // The default rollback journal: nothing set.
    EXPECT_EQ(texts(db, "PRAGMA journal_mode"), (std::vector<std::string>{"delete"}));
  }
  // The first connection closed with its block, so this open meets a file that is already
  // migrated. Adding a column twice is an error in SQLite; a total of 14 shows the second pass
  // left the table alone.
  auto db = open_database(path);
  EXPECT_EQ(texts(db, "SELECT count(*) || '' FROM pragma_table_info('orders')"), (std::vector<std::string>{"14"}));
}

TEST(DispatchDb, OlderFileGainsColumnsAndOnlyFinishedOrdersCountAsAlerted) {
  zn::test::TempDir dir;
  auto path = dir.path / "dispatch.db";
  {
    auto db = store::Connection::open(path.string());
    // The base schema alone stands for an older file: the rows go in before open_database has
    // added its columns.
    db.exec(kSchema);
    const char* states[] = {"sent", "received", "reported", "expired", "closed"};
    int i = 0;
    for (auto* st : states) {
      auto q = db.prepare("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES (?1, 'a', 'x', '{}', ?2, 1, 1, 1)");
      q.bind(1, "O" + std::to_string(i++)).bind(2, st).run();
    }
  }
  auto db = open_database(path);
  // The ids O0 to O4 follow the order of the states array. The open states, sent and received,
  // start with alerted 0 and the three finished ones with 1. Joining a null with || would make the
  // whole row null, hence the ifnull.
  EXPECT_EQ(texts(db, "SELECT state || ':' || alerted || ':' || attempt || ':' || ifnull(retry_of, '-') FROM orders ORDER BY id"),
            (std::vector<std::string>{"sent:0:1:-", "received:0:1:-", "reported:1:1:-", "expired:1:1:-", "closed:1:1:-"}));
  // A second repeat of the same order is refused by the index.
  db.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, retry_of, attempt) VALUES ('R1','a','x','{}','sent',1,1,1,'O3',2)");
  // R2 is a new id, so the primary key can't be what refuses it; only the second use of O3 in
  // retry_of can.
  EXPECT_THROW(db.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, retry_of, attempt) VALUES ('R2','a','x','{}','sent',1,1,1,'O3',2)"),
               Error);
}

TEST(DispatchDb, TheNewestOrdersAreReadThroughAnIndexNotASortOfEveryOrder) {
  zn::test::TempDir dir;
  auto db = open_database(dir.path / "dispatch.db");
  // Column 3 of the plan is its readable text. SQLite names a TEMP B-TREE there when it has to
  // sort, which would mean reading every order to return 100.
  auto st = db.prepare("EXPLAIN QUERY PLAN SELECT id FROM orders ORDER BY created DESC, id DESC LIMIT 100");
  std::string plan;
  while (st.step()) plan += st.text(3) + "; ";
  EXPECT_NE(plan.find("orders_created"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST(DispatchDb, LoadOrderReadsBadJsonAsNullAndRefusesUnknownIds) {
  zn::test::TempDir dir;
  auto db = open_database(dir.path / "dispatch.db");
  // The args are broken JSON and must load as null without failing the whole order. The result has
  // b before a, so the exact dump also shows that key order survives.
  db.exec("INSERT INTO orders (id, agent, action, args, state, created, updated, deadline, result) VALUES ('A','ag','x','{nope','reported',1,2,3,'[1,{\"b\":2,\"a\":1}]')");
  auto o = load_order(db, "A");
  EXPECT_EQ(o.dump(),
            R"({"id":"A","agent":"ag","action":"x","args":null,"state":"reported","created":1,"updated":2,"deadline":3,"result":[1,{"b":2,"a":1}],"error":null,"note":null,"retry_of":null,"attempt":1})");
  try {
    load_order(db, "B");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Query returned no rows");
  }
}

TEST(DispatchDb, CancelSetsNotesByStateAndCountsOnlyOpenOrders) {
  zn::test::TempDir dir;
  auto db = open_database(dir.path / "dispatch.db");
  db.exec(
      "INSERT INTO orders (id, agent, action, args, state, created, updated, deadline) VALUES "
      "('S','ag','x','{}','sent',1,1,1), ('R','ag','x','{}','received',1,1,1), ('P','ag','x','{}','reported',1,1,1),"
      "('O','other','x','{}','sent',1,1,1)");
  // Only S and R count: P is already finished and O belongs to another agent. The 50 becomes their
  // updated time, and the note for R adds that it may have been running.
  EXPECT_EQ(cancel_agent_orders(db, "ag", 50), 2);
  EXPECT_EQ(texts(db, "SELECT id || ':' || state || ':' || updated || ':' || ifnull(note, '-') FROM orders ORDER BY id"),
            (std::vector<std::string>{"O:sent:1:-", "P:reported:1:-", "R:cancelled:50:끊김 — 실행 중이었을 수 있음",
                                      "S:cancelled:50:끊김"}));
}

TEST(DispatchDb, AuditThrottlePerPairAndPerWindow) {
  zn::test::TempDir dir;
  auto db = open_database(dir.path / "dispatch.db");
  Throttle t;
  AgentKey a{};
  a[0] = 1;
  int64_t t0 = 1'000'000;
  // The window is 60,000 ms per agent and kind. The call at 59,999 is left out, the one at 60,000
  // is written and carries left_out 1, and late.dropped has a window of its own.
  audit_throttled(t, db, a, std::nullopt, "pair.refused", {{"reason", "x"}}, t0);
  audit_throttled(t, db, a, std::nullopt, "pair.refused", {{"reason", "y"}}, t0 + 59'999);
  audit_throttled(t, db, a, std::nullopt, "late.dropped", nlohmann::ordered_json::object(), t0 + 1);
  audit_throttled(t, db, a, std::nullopt, "pair.refused", {{"reason", "z"}}, t0 + 60'000);
  EXPECT_EQ(texts(db, "SELECT kind || ' ' || detail FROM audit ORDER BY rowid"),
            (std::vector<std::string>{R"(pair.refused {"reason":"x"})", "late.dropped {}",
                                      R"(pair.refused {"reason":"z","left_out":1})"}));

  // 101 agents within one window: 100 rows, the 101st left out.
  Throttle w;
  db.exec("DELETE FROM audit");
  // Each key differs in its first byte, so the per-pair rule never applies and only the cap across
  // agents can drop a row.
  for (int i = 0; i < 101; ++i) {
    AgentKey k{};
    k[0] = static_cast<uint8_t>(i);
    k[1] = 9;
    audit_throttled(w, db, k, std::nullopt, "hello.revoked", nlohmann::ordered_json::object(), t0 + i);
  }
  EXPECT_EQ(texts(db, "SELECT count(*) || '' FROM audit"), (std::vector<std::string>{"100"}));
  AgentKey last{};
  last[0] = 100;
  last[1] = 9;
  EXPECT_EQ((w.entries[{last, "hello.revoked"}].left_out), 1u);
}

// The first open creates the tables, so the insert fails only because the file is read-only. The
// caller must not see that error.
TEST(DispatchDb, AuditWriteIntoReadOnlyDatabaseIsDropped) {
  zn::test::TempDir dir;
  auto path = dir.path / "dispatch.db";
  { open_database(path); }
  auto db = store::Connection::open("file:" + path.string() + "?mode=ro");
  EXPECT_NO_THROW(insert_audit(db, std::nullopt, std::nullopt, "code.made", {{"expires", 1}}));
}

}  // namespace
}  // namespace zn::dispatch::central
