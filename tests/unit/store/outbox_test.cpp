#include "store/outbox.hpp"

#include <gtest/gtest.h>

#include "store/message.hpp"
#include "temp_dir.hpp"

namespace zn::store {
namespace {

// What the sender keeps in memory of a backlog is read without the texts: each message's id, place,
// size and whether it has files, in the order the outbox gives; a row that does not read as a message
// is left out (it stays in the table), and a message is read whole only when it goes.
TEST(Outbox, EntriesGiveEachMessagesPlaceSizeAndFilesWithoutItsText) {
  testing::TempDir dir;
  Database db = open_database(dir.path() / "network.db", dir.path() / "inbox");
  auto message = [](std::string id, std::int64_t sent_at, std::size_t body, bool files) {
    Message m;
    m.id = std::move(id);
    m.from = "bob/terminal";
    m.to = "ann/reviewer";
    m.body = std::string(body, 'x');
    m.sent_at = sent_at;
    if (files) m.files.push_back({"a.txt", std::string(3000, 'f'), std::nullopt});
    return serialize_message(m);
  };
  const std::string peer(64, 'a'), other(64, 'b');
  const std::string big = message("B", 20, 60'000, false), filed = message("F", 30, 10, true),
                    small = message("A", 10, 5, false);
  outbox_put(db, "B", peer, big, 20);
  outbox_put(db, "F", peer, filed, 30);
  outbox_put(db, "A", peer, small, 10);
  outbox_put(db, "X", peer, "{not a message", 15);
  outbox_put(db, "O", other, small, 5);
  const auto entries = outbox_entries(db, peer);
  ASSERT_EQ(entries.size(), 3u);
  struct Want {
    std::string id;
    std::int64_t sent_at;
    std::size_t bytes;
    bool files;
  };
  const std::vector<Want> want = {{"A", 10, small.size(), false}, {"B", 20, big.size(), false},
                                  {"F", 30, filed.size(), true}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(entries[i].id, want[i].id);
    EXPECT_EQ(entries[i].sent_at, want[i].sent_at);
    EXPECT_EQ(entries[i].bytes, want[i].bytes);
    EXPECT_EQ(entries[i].files, want[i].files);
  }
  EXPECT_EQ(outbox_get(db, "B", peer), big);
  EXPECT_EQ(outbox_get(db, "B", other), std::nullopt) << "only the row meant for that machine";
  outbox_delete(db, "B", peer);
  EXPECT_EQ(outbox_get(db, "B", peer), std::nullopt);
}

}  // namespace
}  // namespace zn::store
