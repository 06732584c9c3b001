// Mail with files queued for a machine that was stopped, more than its person's hourly file quota lets
// in: what the quota turns away waits, and the small mail both ways goes on in its order meanwhile.

#include <gtest/gtest.h>

#include <fstream>

#include "two_machines.hpp"

namespace {

using zn::test::slurp;

class FileBacklog : public zn::test::TwoMachines {
 protected:
  // A text file of exactly `bytes` bytes in the test's folder.
  std::string text_file(const std::string& name, std::size_t bytes) {
    const auto path = root / name;
    std::ofstream out(path, std::ios::binary);
    const std::string line = "a line of notes to read later\n";
    std::string content;
    while (content.size() < bytes) content += line;
    content.resize(bytes);
    content.back() = '\n';
    out << content;
    return path.string();
  }
  // `count` small messages `word n` from `m` to `to`, numbered from `first`; returns their bodies.
  std::vector<std::string> small(zn::test::Machine& m, const std::string& to, const std::string& word, int first, int count) {
    std::vector<std::string> bodies;
    for (int i = first; i < first + count; ++i) {
      bodies.push_back(word + " " + std::to_string(i));
      auto r = zn(m, {"send", to, bodies.back()});
      EXPECT_EQ(r.exit.code, 0) << r.err;
    }
    return bodies;
  }
};

// 60 messages with two 256 KiB files each (31 MB) for b1 while its daemon is stopped: bob's hourly file
// quota (20 MB from one person) takes fewer than all of them. Small mail queued behind them and sent
// both ways once b1 is back is stored, in the order it was sent; what the quota turned away waits in
// a1's outbox, nothing lost; a1 never drops a connection for what it queued. When all went at once on
// the next connection, a1 dropped it ("reads too slowly") again and again, and no later small message
// to b1 was stored.
TEST_F(FileBacklog, SmallMailBothWaysGoesOnInOrderWhileTheQuotaTurnsFilesAway) {
  both_up();
  receiver = session(b, "night", "bob/night");
  sender = session(a, "day", "ann/day");  // receives b1's replies
  ASSERT_TRUE(knows(a, "bob/night"));
  ASSERT_TRUE(knows(b, "ann/day"));
  const std::string one = text_file("one.txt", 262'144), two = text_file("two.txt", 262'144);
  stop_away(b, receiver, a);
  constexpr int kWithFiles = 60;
  for (int i = 0; i < kWithFiles; ++i) {
    auto r = zn(a, {"send", "bob/night", "files " + std::to_string(i), "--file", one, "--file", two});
    ASSERT_EQ(r.exit.code, 0) << r.err;
  }
  std::vector<std::string> to_b = small(a, "bob/night", "later", 0, 10);
  start(b);
  // Once the files drain (b1 stored the first of them), the rest of the small mail, each way.
  ASSERT_TRUE(zn::test::eventually([&] { return !stored(b, "files").empty(); })) << slurp(a.log_path());
  for (const auto& body : small(a, "bob/night", "later", 10, 10)) to_b.push_back(body);
  const std::vector<std::string> to_a = small(b, "ann/day", "reply", 0, 10);

  std::vector<std::string> got_b, got_a;
  ASSERT_TRUE(zn::test::eventually([&] { return (got_b = stored(b, "later")).size() >= to_b.size(); }))
      << got_b.size() << " of the small mail to b1 stored\n" << slurp(a.log_path());
  ASSERT_TRUE(zn::test::eventually([&] { return (got_a = stored(a, "reply")).size() >= to_a.size(); }))
      << got_a.size() << " of the small mail to a1 stored\n" << slurp(b.log_path());
  EXPECT_EQ(got_b, to_b);
  EXPECT_EQ(got_a, to_a);

  // Some files were turned away, and each message with files ends stored once or still queued (the
  // sum is above the count while a1 waits for an answer to mail b1 stored).
  std::size_t with_files = 0;
  EXPECT_TRUE(zn::test::eventually(
      [&] { return (with_files = stored(b, "files").size()) + outbox(a) == static_cast<std::size_t>(kWithFiles); }))
      << with_files << " with files stored, " << outbox(a) << " in a1's outbox";
  EXPECT_LT(with_files, static_cast<std::size_t>(kWithFiles));
  EXPECT_EQ(slurp(a.log_path()).find("reads too slowly"), std::string::npos) << slurp(a.log_path());
}

}  // namespace
