/*
 * Drives is_busy over session files written in pieces and checks which turn event decides the
 * answer. Started events give busy, completed and aborted ones idle, and the newest wins. Several
 * tests change one path between calls, so the answer has to follow a file that has grown, was
 * rewritten or ends in half a line.
 */
#include "agents/codex.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace zn::agents {
namespace {

std::string event(std::string_view type) {
  return std::string(R"({"type":"event_msg","payload":{"type":")") + std::string(type) + "\"}}\n";
}
const std::string kOther = R"({"type":"response_item","payload":{"type":"message","text":"hello"}})" "\n";

TEST(CodexBusy, NewestTurnEventDecidesAsTheFileGrows) {
  test::TempDir dir;
  auto path = dir.write("r.jsonl", kOther + event("turn_started"));
  EXPECT_EQ(is_busy(path), Busy::busy);
  dir.write("r.jsonl", event("turn_complete"), true);
  EXPECT_EQ(is_busy(path), Busy::idle);
  // Both events arrive between two calls. Stopping at the start event would give busy; the abort
  // after it makes the answer idle.
  dir.write("r.jsonl", event("task_started") + event("turn_aborted"), true);
  EXPECT_EQ(is_busy(path), Busy::idle);
  // Lines that are no events keep the state.
  dir.write("r.jsonl", event("task_started") + kOther + kOther, true);
  EXPECT_EQ(is_busy(path), Busy::busy);
  dir.write("r.jsonl", kOther, true);
  EXPECT_EQ(is_busy(path), Busy::busy);
}

TEST(CodexBusy, UnfinishedLineIsNotSeenUntilComplete) {
  test::TempDir dir;
  auto path = dir.write("r.jsonl", event("turn_complete"));
  EXPECT_EQ(is_busy(path), Busy::idle);
  std::string started = event("task_started");
  // Without its newline the text is already valid JSON, so the missing line end alone keeps the
  // answer idle.
  started.pop_back();
  dir.write("r.jsonl", started, true);
  EXPECT_EQ(is_busy(path), Busy::idle);
  dir.write("r.jsonl", "\n", true);
  EXPECT_EQ(is_busy(path), Busy::busy);
}

// A readable file without a usable event gives idle, not undetermined. The line with the bad UTF-8
// byte does name task_started, yet it is ignored as a whole.
TEST(CodexBusy, TableOfFiles) {
  struct Case {
    const char* what;
    std::string content;
    Busy want;
  } cases[] = {
      {"empty file", "", Busy::idle},
      {"no event lines", kOther + kOther, Busy::idle},
      {"words only inside text", R"({"type":"response_item","text":"event_msg task_started"})" "\n", Busy::idle},
      {"payload type not a string", R"({"type":"event_msg","payload":{"type":1}})" "\n", Busy::idle},
      {"invalid utf-8 line", std::string("{\"type\":\"event_msg\",\"payload\":{\"type\":\"task_started\"},\"x\":\"\xff\"}\n"),
       Busy::idle},
      {"task_complete after turn_started", event("turn_started") + event("task_complete"), Busy::idle},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto path = dir.write("r.jsonl", c.content);
    EXPECT_EQ(is_busy(path), c.want) << c.what;
  }
}

TEST(CodexBusy, MissingFileFolderAndFifoAreUndetermined) {
  test::TempDir dir;
  EXPECT_EQ(is_busy(dir.path / "missing"), Busy::undetermined);
  EXPECT_EQ(is_busy(dir.path), Busy::undetermined);
  auto fifo = dir.path / "fifo";
  // No process writes to this pipe, so a plain blocking open for reading would wait forever and
  // hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(is_busy(fifo), Busy::undetermined);
}

TEST(CodexBusy, RewrittenShorterStartsAgainFromIdle) {
  test::TempDir dir;
  auto path = dir.write("r.jsonl", kOther + kOther + kOther + event("turn_started"));
  EXPECT_EQ(is_busy(path), Busy::busy);
  // write truncates by default, so the file drops from four lines to one and the earlier busy must
  // not survive.
  dir.write("r.jsonl", kOther);
  EXPECT_EQ(is_busy(path), Busy::idle);
}

TEST(CodexBusy, DecidingLineFarBeforeTheEndIsFoundInEarlierChunks) {
  test::TempDir dir;
  std::string filler;
  while (filler.size() < 700000) filler += kOther;
  auto path = dir.write("r.jsonl", event("turn_started") + filler);
  EXPECT_EQ(is_busy(path), Busy::busy);
  // A line longer than one chunk, straddling chunk borders, still decides.
  std::string long_line = R"({"type":"event_msg","pad":")" + std::string(600000, 'x') +
                          R"(","payload":{"type":"turn_complete"}})" "\n";
  dir.write("r.jsonl", long_line + filler, true);
  EXPECT_EQ(is_busy(path), Busy::idle);
}

}  // namespace
}  // namespace zn::agents
