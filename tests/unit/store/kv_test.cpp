/*
 * Exercises the key-value calls and the per-day counters on a database opened in a temporary
 * folder. Writes go through the store's own functions, while the fixture reads the tables back
 * with plain SQL, so a fault in a reader can't hide one in a writer. The counter tests pass the
 * time in as milliseconds, which makes each expected date exact.
 */
#include "store/kv.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace zn::store {
namespace {

class Kv : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Database db = open_database(dir.path() / "network.db", dir.path() / "inbox");

  // Sorting by key makes the result independent of the order in which a test wrote its entries.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto st = db.connection.prepare("SELECT key FROM kv ORDER BY key");
    while (st.step()) out.push_back(st.text(0));
    return out;
  }
  // A column name can't be a bound parameter, so it is joined into the SQL. Rows come in rowid
  // order, not by day, which is how a test sees which row was added last.
  std::vector<std::pair<std::string, std::int64_t>> counts(const char* column) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    auto st = db.connection.prepare(std::string("SELECT day, ") + column + " FROM counts ORDER BY rowid");
    while (st.step()) out.emplace_back(st.text(0), st.integer(1));
    return out;
  }
};

TEST_F(Kv, PutReplacesAndGetReadsBack) {
  EXPECT_EQ(kv_get(db, "team"), std::nullopt);
  kv_put(db, "team", "one");
  kv_put(db, "team", "two");
  EXPECT_EQ(kv_get(db, "team"), "two");
  EXPECT_EQ(keys(), std::vector<std::string>{"team"});
}

TEST_F(Kv, SingleKeyDeleteSparesLongerKeysThatShareItsText) {
  for (const char* k : {"code:apple-bird", "code:apple-bird-cat", "team", "teammate"}) kv_put(db, k, "1");
  kv_delete(db, "code:apple-bird");
  kv_delete(db, "team");
  EXPECT_EQ(keys(), (std::vector<std::string>{"code:apple-bird-cat", "teammate"}));
}

TEST_F(Kv, PrefixRangeHoldsThePrefixAndLongerKeysOnly) {
  // The neighbours sit just outside the range: "presence" lacks the colon, "presencf" sorts after
  // the whole group, and "Presence:aa" differs only in case, which SQLite's LIKE would match by
  // default.
  for (const char* k : {"presence:", "presence:aa", "presence:zz\xc3\xa9", "presence", "presencf", "presenc",
                        "Presence:aa", "code:1"})
    kv_put(db, k, k);
  auto group = kv_scan_prefix(db, "presence:");
  std::vector<std::string> got;
  for (auto& [k, v] : group) {
    EXPECT_EQ(k, v);
    got.push_back(k);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"presence:", "presence:aa", "presence:zz\xc3\xa9"}));
  kv_delete_prefix(db, "presence:");
  EXPECT_EQ(keys(), (std::vector<std::string>{"Presence:aa", "code:1", "presenc", "presence", "presencf"}));
}

constexpr std::int64_t kDay = 86'400'000;

TEST_F(Kv, CountsFallOnUtcDays) {
  // 1970-01-01 23:59:59.999 and the next midnight; 999 ms and 1,500 ms share the first day.
  bump_count(db, 999, false);
  bump_count(db, 1500, false);
  // The last millisecond of the first day goes to "received", so that row ends as 2 sent and 1
  // received; one millisecond later a second row starts with 0 sent.
  bump_count(db, kDay - 1, true);
  bump_count(db, kDay, true);
  EXPECT_EQ(counts("sent"), (std::vector<std::pair<std::string, std::int64_t>>{{"1970-01-01", 2}, {"1970-01-02", 0}}));
  EXPECT_EQ(counts("received"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"1970-01-01", 1}, {"1970-01-02", 1}}));
}

TEST_F(Kv, CountsKeepTheEightNewestRowsEvenWhenTheClockGoesBack) {
  const std::int64_t base = 1'700'000'000'000;
  // The base falls on 2023-11-14, so nine bumps cover the 14th to the 22nd and the ninth pushes
  // out the 14th.
  for (int d = 0; d < 9; ++d) bump_count(db, base + d * kDay, false);
  auto rows = counts("sent");
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.front().first, "2023-11-15");  // the first of nine days is gone
  // A day before all of them: it is the newest row now, and the oldest row goes.
  bump_count(db, base - 5 * kDay, true);
  rows = counts("received");
  ASSERT_EQ(rows.size(), 8u);
  // Age here means order of insertion: 2023-11-09 is the earliest date yet stands last, and the
  // 15th is dropped to make room for it.
  EXPECT_EQ(rows.back(), (std::pair<std::string, std::int64_t>{"2023-11-09", 1}));
  EXPECT_EQ(rows.front().first, "2023-11-16");
}

TEST_F(Kv, ACountsWindowIsReadAgainAfterEveryCountWritten) {
  bump_count(db, 0, false);
  bump_count(db, 3 * kDay, true);
  const std::vector<DayCountRow> first = {{"1970-01-01", 1, 0}, {"1970-01-04", 0, 1}};
  EXPECT_EQ(counts_between(db, "1970-01-01", "1970-01-04"), first);
  // A narrower window asked for between two equal ones must get its own answer, not the rows kept
  // for the wider one.
  EXPECT_EQ(counts_between(db, "1970-01-02", "1970-01-04"), (std::vector<DayCountRow>{{"1970-01-04", 0, 1}}));
  EXPECT_EQ(counts_between(db, "1970-01-01", "1970-01-04"), first);  // kept
  // One bump adds a day inside the window and the next raises an existing row from 1 to 2, so rows
  // kept from before would be wrong in both ways. The new day is inserted last but is expected
  // between the others, by date.
  bump_count(db, kDay, false);
  bump_count(db, 3 * kDay, true);
  EXPECT_EQ(counts_between(db, "1970-01-01", "1970-01-04"),
            (std::vector<DayCountRow>{{"1970-01-01", 1, 0}, {"1970-01-02", 1, 0}, {"1970-01-04", 0, 2}}));
  EXPECT_TRUE(counts_between(db, "1970-01-05", "1970-01-09").empty());
}

}  // namespace
}  // namespace zn::store
