#include <gtest/gtest.h>

#include <filesystem>

#include "commit_counter.hpp"
#include "crypto/ulid.hpp"
#include "mail/mail.hpp"
#include "fixture.hpp"
#include "rt/error.hpp"
#include "store/messages.hpp"
#include "util/time.hpp"
#include "wait.hpp"

namespace zn::test {
namespace {

class Settle : public Mail {
 protected:
  // A held message as a peer's would be stored: files kept inside the row.
  store::Message held(const std::string& to, std::vector<files::Attachment> files = {}) {
    store::Message m;
    m.id = crypto::new_ulid();
    m.from = "bob/web";
    m.to = to;
    m.body = "from bob";
    m.wake = true;
    m.sent_at = util::now_ms();
    m.files = std::move(files);
    daemon::StateLock lock(*s);
    store::insert_message(s->store->guarded.db, m, true, std::string(64, 'a'));
    return m;
  }
  sqlite3* db_handle() {
    daemon::StateLock lock(*s);
    return s->store->guarded.db.connection.handle();
  }
  std::string kept_dir(const std::string& id) {
    daemon::StateLock lock(*s);
    auto st = s->store->guarded.db.connection.prepare("SELECT json_extract(files, '$.dir') FROM messages WHERE id = ?1");
    st.bind(1, id);
    st.step();
    return st.text(0);
  }
};

TEST_F(Settle, ReleaseSavesFilesEvenOverALeftoverFolderAndDeliversToTheLiveSession) {
  add("cli:night", "night");
  {
    daemon::StateLock lock(*s);
    s->inbox_waiters["cli:night"] = 1;  // its delivery answer is "delivered"; nothing else to watch
  }
  auto m = held("ann/night", {{"notes.md", "# notes\n", std::nullopt}});
  const auto folder = dir.path / "state" / "inbox" / kept_dir(m.id);
  EXPECT_FALSE(std::filesystem::exists(folder));  // held files are not in the inbox folder
  // A crash between saving the files and the update left the folder behind, with a stray file.
  std::filesystem::create_directories(folder);
  dir.write(folder.lexically_relative(dir.path) / "notes.md", "half");

  EXPECT_EQ(mail::settle_held(s, {}, true), 1u);
  auto rows = rows_for("ann/night");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].held);
  std::ifstream in(folder / "notes.md");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "# notes\n");
  EXPECT_EQ(mail::settle_held(s, {}, true), 0u);  // nothing held any more
}

TEST_F(Settle, ADamagedFilesRecordStaysHeld) {
  auto m = held("ann/night", {{"a.txt", "a", std::nullopt}});
  {
    daemon::StateLock lock(*s);
    auto st = s->store->guarded.db.connection.prepare(
        "UPDATE messages SET files = json_set(files, '$.dir', '../escape') WHERE id = ?1");
    st.bind(1, m.id);
    st.run();
  }
  EXPECT_EQ(mail::settle_held(s, {m.id}, true), 0u);
  EXPECT_TRUE(rows_for("ann/night")[0].held);
  EXPECT_FALSE(std::filesystem::exists(dir.path / "state" / "escape"));
}

TEST_F(Settle, RejectDeletesOnlyTheNamedHeldMessages) {
  auto a = held("ann/x");
  auto b = held("ann/x");
  EXPECT_EQ(mail::settle_held(s, {a.id, "01JNOTHELDNOTHELDNOTHELD00"}, false), 1u);
  auto rows = rows_for("ann/x");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, b.id);
  EXPECT_TRUE(rows[0].held);
}

// Settling many held messages, either way, is one commit under the state lock, not one per row.
TEST_F(Settle, ManyMessagesSettleInOneCommit) {
  for (const bool release : {true, false}) {
    SCOPED_TRACE(release ? "release" : "reject");
    for (int i = 0; i < 40; ++i) held("ann/x", {{"a.txt", "a", std::nullopt}});
    CommitCounter counter(db_handle());
    EXPECT_EQ(mail::settle_held(s, {}, release), 40u);
    EXPECT_EQ(counter.commits(), 1);
  }
  EXPECT_EQ(rows_for("ann/x").size(), 40u);  // the released ones
}

// A release that fails part-way: what was released before stays released and is delivered; the
// failing message stays held and the folder saved for it is removed again; the error is returned.
TEST_F(Settle, AFailedUpdateKeepsTheEarlierReleaseAndLeavesNoFolderBehind) {
  add("cli:night", "night");
  auto first = held("ann/night");
  auto second = held("ann/night", {{"b.txt", "b", std::nullopt}});
  const auto folder = dir.path / "state" / "inbox" / kept_dir(second.id);
  exec("CREATE TRIGGER refuse BEFORE UPDATE ON messages WHEN OLD.id = '" + second.id +
       "' BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  auto read = waiting_read("cli:night");
  try {
    mail::settle_held(s, {}, true);
    ADD_FAILURE() << "the failed update is the error";
  } catch (const Error& e) {
    EXPECT_EQ(e.short_form(), "disk says no");
  }
  auto rows = rows_for("ann/night");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].held);
  EXPECT_TRUE(rows[1].held);
  EXPECT_FALSE(std::filesystem::exists(folder));
  ASSERT_EQ(read.wait_for(zn::test::kHangGuard), std::future_status::ready);
  auto got = read.get();
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0]["id"], first.id);
}

}  // namespace
}  // namespace zn::test
