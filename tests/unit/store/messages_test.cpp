/*
 * Follows mail through the messages table and the inbox folder beside it. An insert either saves
 * the files into a new folder and leaves a record of them in the row or, for held mail, keeps
 * their contents in the row itself; the list functions then rebuild messages from those records.
 * The tests check both sides, reading the raw column and the disk as well as the returned
 * messages, and they damage rows or add triggers to see what a failure leaves behind. The map of
 * shown ids belongs to the caller and is passed to each unread query.
 */
#include "store/messages.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "commit_counter.hpp"
#include "crypto/ulid.hpp"
#include "temp_dir.hpp"

namespace zn::store {
namespace {

using namespace std::chrono_literals;

// Insertion takes the message by reference and may rewrite its files, so tests keep it in a named
// variable and look at it afterwards.
Message msg(std::string id, std::string to = "ann/reviewer", std::int64_t sent_at = 1000) {
  Message m;
  m.id = std::move(id);
  m.from = "bob/terminal@laptop";
  m.to = std::move(to);
  m.body = "hello";
  m.sent_at = sent_at;
  return m;
}

// The key is new on each call and the signature is filler of 128 letters, so a test has to keep
// the returned value if it wants to compare it later.
team::Signed<team::Approval> approval() {
  team::Signed<team::Approval> a;
  a.body = {"01HZ", "bob/x", "ann", true, "Ship it?", "ship", "", 5};
  a.by = crypto::SigningKey::generate().public_key();
  a.sig = std::string(128, 'a');
  return a;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Members are built in order of declaration: `dir` has to stand before `db`, whose initializer
// asks it for both paths.
class Messages : public ::testing::Test {
 protected:
  testing::TempDir dir;
  Database db = open_database(dir.path() / "network.db", dir.path() / "inbox");
  ShownIds shown;

  // Gives the column as stored, with nullopt for SQL NULL. The row must exist; a missing one fails
  // the test at the step.
  std::optional<std::string> files_column(const std::string& id) {
    auto st = db.connection.prepare("SELECT files FROM messages WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.step());
    return st.opt_text(0);
  }
  // Overwrites the record behind the store's back, leaving the saved folder alone, to imitate a
  // damaged or foreign row.
  void set_files(const std::string& id, const std::string& text) {
    auto st = db.connection.prepare("UPDATE messages SET files = ?2 WHERE id = ?1");
    st.bind(1, id).bind(2, text);
    st.run();
  }
  std::vector<std::string> ids(const std::vector<Message>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m.id);
    return out;
  }
};

TEST_F(Messages, StoredMessageReadsBackWithEveryColumnAndNotifyFalse) {
  Message m = msg("01A");
  m.from_agent = "codex";
  m.from_repo = "";
  m.via = "ann/*";
  m.reply_to = "00Z";
  m.wake = true;
  m.notify = true;
  m.sent_at = -5;
  m.approval = approval();
  EXPECT_TRUE(insert_message(db, m, false, std::nullopt));
  auto list = unread_messages(db, "ann/reviewer", shown);
  ASSERT_EQ(list.size(), 1u);
  Message want = m;
  // The notify flag is the one field that doesn't come back: it goes in as true and reads as
  // false.
  want.notify = false;
  EXPECT_EQ(list[0], want);
}

TEST_F(Messages, SameIdTwiceStoresNothingTheSecondTime) {
  Message first = msg("01A");
  ASSERT_TRUE(insert_message(db, first, false, std::nullopt));
  Message second = msg("01A");
  second.body = "changed";
  second.files = {{"a.txt", "x", std::nullopt}};
  EXPECT_FALSE(insert_message(db, second, false, std::nullopt));
  // The repeat carries a file, yet no inbox appears: a duplicate id must not leave a folder that
  // no row refers to.
  EXPECT_FALSE(std::filesystem::exists(db.inbox));
  EXPECT_EQ(unread_messages(db, "ann/reviewer", shown)[0].body, "hello");
  EXPECT_TRUE(message_exists(db, "01A"));
  EXPECT_FALSE(message_exists(db, "01B"));
}

TEST_F(Messages, NoFilesStoresNullAndHeldFilesStayInTheRow) {
  Message plain = msg("01A");
  insert_message(db, plain, false, std::nullopt);
  EXPECT_EQ(files_column("01A"), std::nullopt);

  Message held = msg("01B");
  held.files = {{"notes.txt", "line\n", std::nullopt}, {"b.md", "# b", std::nullopt}};
  ASSERT_TRUE(insert_message(db, held, true, "ab"));
  EXPECT_FALSE(std::filesystem::exists(db.inbox)) << "held mail writes no folder";
  EXPECT_EQ(held.files[0].content, "line\n") << "a held message keeps its files as they came";
  auto kept = deserialize_kept(*files_column("01B"));
  // Five bytes for "line\n" and three for "# b".
  EXPECT_EQ(kept.bytes, 8u);
  EXPECT_EQ(kept.files, held.files);
  // A folder id is already set aside in the record although nothing has been written to disk.
  EXPECT_TRUE(crypto::Ulid::parse(kept.dir));

  EXPECT_TRUE(unread_messages(db, "ann/reviewer", shown).size() == 1) << "held mail is not unread mail";
  auto list = held_messages(db);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].files, held.files);
}

// A store keeps the mail it has shown; the held list must not cost a pass over all of it.
TEST_F(Messages, HeldMailIsListedOldestFirstThroughItsOwnIndex) {
  auto add = [&](std::string id, std::int64_t sent_at, bool held) {
    Message m = msg(std::move(id), "ann/reviewer", sent_at);
    ASSERT_TRUE(insert_message(db, m, held, std::nullopt));
  };
  // Fifty ordinary rows, all sent before the held ones, give the list something it must leave out.
  for (int i = 0; i < 50; ++i) add(fmt::format("R{:02}", i), 500 + i, false);
  add("H3", 900, true);
  add("H1", 700, true);
  add("H2", 700, true);  // the same time as H1: stored order
  std::vector<std::string> ids;
  for (const auto& m : held_messages(db)) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"H1", "H2", "H3"}));

  // Column 3 of the plan output is its readable detail. It has to name the index, and a "TEMP
  // B-TREE" there would mean that SQLite sorts the rows in a separate step because the index
  // doesn't supply the order.
  auto st = db.connection.prepare("EXPLAIN QUERY PLAN SELECT id FROM messages WHERE held = 1 ORDER BY sent_at, rowid");
  std::string plan;
  while (st.step()) plan += st.text(3) + "; ";
  EXPECT_NE(plan.find("messages_held"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

TEST_F(Messages, SavedFilesGetAFreshUlidFolderAndTheMessageCarriesTheirPaths) {
  Message m = msg("01A");
  m.files = {{"b.txt", "één", std::nullopt}, {"c.txt", "", std::nullopt}};
  ASSERT_TRUE(insert_message(db, m, false, std::nullopt));
  auto kept = deserialize_kept(*files_column("01A"));
  // Sizes count bytes and not characters: é takes two bytes in UTF-8, so "één" counts as 5.
  EXPECT_EQ(kept.bytes, std::string("één").size());
  auto folder = kept_dir_path(db, kept.dir);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->parent_path(), db.inbox);
  ASSERT_EQ(m.files.size(), 2u);
  // After a save the content lives only on disk. The message swaps it for a path, and the row
  // keeps just the name, from which the path is rebuilt when the message is read.
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    EXPECT_EQ(m.files[i].content, "");
    ASSERT_TRUE(m.files[i].path);
    EXPECT_EQ(*m.files[i].path, (*folder / kept.files[i].name).string());
    EXPECT_EQ(kept.files[i].content, "");
  }
  EXPECT_EQ(slurp(*m.files[0].path), "één");
  auto read = unread_messages(db, "ann/reviewer", shown);
  EXPECT_EQ(read[0].files, m.files);
}

// Two files with the same name can't share a folder, so the second becomes "a-2.txt". Row, path
// and disk must all use the new name; with the old one, the second entry would point at the first
// file's content.
TEST_F(Messages, TheNameTheSaveChoseIsWhatTheRowAndThePathSay) {
  Message m = msg("01A");
  m.files = {{"a.txt", "one", std::nullopt}, {"a.txt", "two", std::nullopt}};
  ASSERT_TRUE(insert_message(db, m, false, std::nullopt));
  auto kept = deserialize_kept(*files_column("01A"));
  ASSERT_EQ(kept.files.size(), 2u);
  EXPECT_EQ(kept.files[1].name, "a-2.txt");
  EXPECT_EQ(kept.bytes, 6u);
  ASSERT_TRUE(m.files[1].path);
  EXPECT_TRUE(m.files[1].path->ends_with("/a-2.txt"));
  EXPECT_EQ(slurp(*m.files[1].path), "two");
}

TEST_F(Messages, ANameThatIsNotOneFileNameIsNeverWritten) {
  // Callers clean names first; a path slipping through must not leave the message's folder.
  for (const char* name : {"../escape.txt", "a/b.txt", "..", ""}) {
    // The name's length makes the id, giving 0113, 017, 012 and 010, so no case can be turned away
    // as a duplicate of another.
    Message m = msg(std::string("01") + std::to_string(std::strlen(name)));
    // The good file comes first, so a refusal at the second one must also undo what was already
    // written: the inbox exists afterwards but is empty.
    m.files = {{"ok.txt", "x", std::nullopt}, {name, "x", std::nullopt}};
    EXPECT_THROW(insert_message(db, m, false, std::nullopt), Error) << name;
    EXPECT_TRUE(std::filesystem::is_empty(db.inbox)) << name;
    EXPECT_FALSE(message_exists(db, m.id));
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.txt"));
}

TEST_F(Messages, FailedInsertRemovesTheSavedFolder) {
  // The trigger makes the row insert fail with a known text. By then the file has been saved, so
  // the folder must be taken away again, and the error that reaches the caller must still be the
  // database's own.
  db.connection.exec("CREATE TRIGGER stop BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'full'); END");
  Message m = msg("01A");
  m.files = {{"a.txt", "x", std::nullopt}};
  try {
    insert_message(db, m, false, std::nullopt);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "full");
  }
  EXPECT_TRUE(std::filesystem::is_empty(db.inbox));
  // The caller's message keeps its content after a failure, so the same object could be inserted
  // again; contents are given up only on success.
  EXPECT_EQ(m.files[0].content, "x");
}

TEST_F(Messages, UnreadableOrForeignKeptRecordsGiveNoFiles) {
  Message m = msg("01A");
  m.files = {{"a.txt", "x", std::nullopt}};
  insert_message(db, m, false, std::nullopt);
  const std::string good = *files_column("01A");
  const std::string dir_text = deserialize_kept(good).dir;
  std::string lower = dir_text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // In turn: no JSON, no byte count, a folder that climbs out of the inbox, an id one character
  // short, and text after the object. Each costs the message its files but not its place in the
  // list.
  const char* cases[] = {
      "not json",
      R"({"dir":"01ARZ3NDEKTSV4RRFFQ69G5FAV","files":[]})",
      R"({"dir":"../x","bytes":1,"files":[{"name":"a.txt","content":""}]})",
      R"({"dir":"01ARZ3NDEKTSV4RRFFQ69G5FA","bytes":1,"files":[{"name":"a.txt","content":""}]})",
      R"({"dir":"01ARZ3NDEKTSV4RRFFQ69G5FAV","bytes":1,"files":[]} x)",
  };
  for (const char* text : cases) {
    set_files("01A", text);
    auto list = unread_messages(db, "ann/reviewer", shown);
    ASSERT_EQ(list.size(), 1u) << text;
    EXPECT_TRUE(list[0].files.empty()) << text;
  }
  // Takes the folder id the store made itself and changes only its case, so the refusal comes from
  // the spelling alone.
  set_files("01A", R"({"dir":")" + lower + R"(","bytes":1,"files":[{"name":"a.txt","content":""}]})");
  EXPECT_TRUE(unread_messages(db, "ann/reviewer", shown)[0].files.empty());
  // The array form carries the same values by position: folder, byte count, files.
  set_files("01A", R"([")" + dir_text + R"(",1,[{"name":"a.txt","content":""}]])");
  EXPECT_EQ(unread_messages(db, "ann/reviewer", shown)[0].files.size(), 1u) << "array form reads";
}

TEST(KeptDir, OnlyCanonicalUlidsNameAFolder) {
  // Only the inbox path is filled in. The check works on the text of the name, so neither an open
  // database nor a folder on disk is needed.
  Database db{"/state/inbox", {}, std::nullopt};
  const char* refused[] = {"", ".", "..", "../x", "01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FA",
                           "01ARZ3NDEKTSV4RRFFQ69G5FAVX", "01ARZ3NDEKTSV4RRFFQ69G5FA/", "81ARZ3NDEKTSV4RRFFQ69G5FAV",
                           "01ARZ3NDEKTSV4RRFFQ69G5FAI", "/01ARZ3NDEKTSV4RRFFQ69G5FA"};
  for (const char* dir : refused) EXPECT_EQ(kept_dir_path(db, dir), std::nullopt) << dir;
  EXPECT_EQ(kept_dir_path(db, "01ARZ3NDEKTSV4RRFFQ69G5FAV"),
            std::filesystem::path("/state/inbox/01ARZ3NDEKTSV4RRFFQ69G5FAV"));
}

TEST_F(Messages, UnreadSkipsShownIdsFor90SecondsButCountsThem) {
  for (auto* id : {"01A", "01B"}) {
    Message m = msg(id);
    insert_message(db, m, false, std::nullopt);
  }
  const auto now = std::chrono::steady_clock::now();
  shown["01A"] = now - 10s;
  // The time is passed in, so the test can move 80 seconds ahead without waiting. 01A was shown 10
  // seconds earlier, which makes it exactly 90 seconds old at the second call: the limit itself
  // already counts as expired.
  EXPECT_EQ(ids(unread_messages(db, "ann/reviewer", shown, now)), std::vector<std::string>{"01B"});
  EXPECT_EQ(count_unread(db, "ann/reviewer"), 2u);
  EXPECT_EQ(ids(unread_messages(db, "ann/reviewer", shown, now + 80s)), (std::vector<std::string>{"01A", "01B"}));
  EXPECT_TRUE(shown.empty()) << "entries 90 s old are pruned";
}

TEST_F(Messages, OrderIsSentTimeThenInsertion) {
  // The ids run against the insertion order: 03 and 02 share time 5 and 03 went in first, so
  // sorting ties by id would give a different list.
  for (auto [id, at] : {std::pair{"03", 5}, {"01", 7}, {"02", 5}}) {
    Message m = msg(id, "ann/reviewer", at);
    insert_message(db, m, false, std::nullopt);
  }
  EXPECT_EQ(ids(unread_messages(db, "ann/reviewer", shown)), (std::vector<std::string>{"03", "02", "01"}));
}

TEST_F(Messages, UnreadSendersFollowTheUnreadListExactly) {
  // Held, read, shown and other people's mail must drop out of the summary as they drop out of the list.
  struct Row { const char* id; const char* from; const char* to; std::int64_t at; bool held; };
  for (const Row& r : {Row{"05", "cy/a", "ann/reviewer", 9, false}, Row{"04", "bob/b", "ann/reviewer", 3, false},
                       Row{"03", "dee/c", "ann/reviewer", 4, true}, Row{"02", "eve/d", "ann/other", 1, false},
                       Row{"01", "fay/e", "ann/reviewer", 2, false}, Row{"06", "gus/f", "ann/reviewer", 5, false},
                       Row{"07", "cy/a", "ann/reviewer", 6, false}}) {
    Message m = msg(r.id, r.to, r.at);
    m.from = r.from;
    insert_message(db, m, r.held, std::nullopt);
  }
  // Of the seven rows, 06 is now read, 01 is marked as shown on the next line, 03 is held and 02
  // is for someone else. That leaves times 3, 6 and 9, with cy/a named twice: one entry per
  // message, not per sender.
  mark_read(db, {"06"}, 50);
  shown["01"] = std::chrono::steady_clock::now();
  std::vector<std::string> expected;
  for (const auto& m : unread_messages(db, "ann/reviewer", shown)) expected.push_back(m.from);
  EXPECT_EQ(expected, (std::vector<std::string>{"bob/b", "cy/a", "cy/a"}));
  EXPECT_EQ(unread_senders(db, "ann/reviewer", shown), expected);
}

TEST_F(Messages, MarkReadKeepsTheFirstTime) {
  Message m = msg("01A");
  insert_message(db, m, false, std::nullopt);
  // An id with no row is passed over without an error and doesn't stop the others from being
  // marked.
  mark_read(db, {"01A", "nope"}, 50);
  mark_read(db, {"01A"}, 60);
  auto st = db.connection.prepare("SELECT read_at FROM messages");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.integer(0), 50);
  EXPECT_EQ(count_unread(db, "ann/reviewer"), 0u);
}

// A read mark over many ids is one commit; a failure part-way keeps the marks before it.
TEST_F(Messages, MarkReadOfManyIdsCommitsOnce) {
  std::vector<std::string> all;
  for (int i = 0; i < 300; ++i) {
    Message m = msg(fmt::format("{:03}", i));
    insert_message(db, m, false, std::nullopt);
    all.push_back(m.id);
  }
  db.connection.exec("CREATE TRIGGER stop BEFORE UPDATE ON messages WHEN OLD.id = '200' "
                     "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  {
    // The inner scope ends this counter before the second one starts on the same connection, so
    // each sees the commits of a single call.
    test::CommitCounter counter(db.connection.handle());
    mark_read(db, std::vector<std::string>(all.begin(), all.begin() + 150), 50);
    EXPECT_EQ(counter.commits(), 1);
  }
  test::CommitCounter counter(db.connection.handle());
  // The first 150 are already read and keep time 50, ids 150 to 199 get time 60, and the trigger
  // refuses 200. The call throws but still commits once, which leaves 100 rows unread.
  EXPECT_THROW(mark_read(db, all, 60), Error);
  EXPECT_EQ(counter.commits(), 1);
  auto st = db.connection.prepare("SELECT read_at, count(*) FROM messages GROUP BY read_at ORDER BY read_at");
  std::vector<std::string> groups;
  // SQLite sorts NULL before numbers, so the unread group comes first.
  while (st.step())
    groups.push_back(fmt::format("{}:{}", st.is_null(0) ? "unread" : std::to_string(st.integer(0)), st.integer(1)));
  EXPECT_EQ(groups, (std::vector<std::string>{"unread:100", "50:150", "60:50"}));
}

TEST_F(Messages, KeptBytesCountEveryKeptRowAndMatchWholePersonNames) {
  auto add = [&](const char* id, const char* from, const char* content, bool held) {
    Message m = msg(id);
    m.from = from;
    m.files = {{"f.txt", content, std::nullopt}};
    insert_message(db, m, held, std::nullopt);
  };
  add("1", "ann/x", "aaaa", false);
  add("2", "ann/y@m", "bb", true);
  add("3", "anna/x", "ccccccc", false);
  Message none = msg("4");
  none.from = "ann/z";
  insert_message(db, none, false, std::nullopt);
  // 4 + 2 + 7 bytes, held mail included; the message without files adds nothing.
  EXPECT_EQ(kept_bytes_total(db), 13u);
  // The two rows from ann, 4 + 2, whatever follows the slash. A plain text prefix would also take
  // in anna's 7 bytes and would let "an" match all three.
  EXPECT_EQ(kept_bytes_from(db, "ann"), 6u);
  EXPECT_EQ(kept_bytes_from(db, "anna"), 7u);
  EXPECT_EQ(kept_bytes_from(db, "an"), 0u);
}

TEST_F(Messages, UnreadableApprovalReadsAsNone) {
  Message m = msg("01A");
  m.approval = approval();
  insert_message(db, m, false, std::nullopt);
  // Text after the JSON value makes the stored approval unreadable; the message must still be
  // listed, just without it.
  db.connection.exec("UPDATE messages SET approval = approval || ' x'");
  EXPECT_EQ(unread_messages(db, "ann/reviewer", shown)[0].approval, std::nullopt);
}

}  // namespace
}  // namespace zn::store
