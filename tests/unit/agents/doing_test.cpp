#include "agents/doing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "temp_dir.hpp"

namespace zn::doing {
namespace {

std::string title_line(std::string_view t) {
  return std::string(R"({"type":"ai-title","aiTitle":")") + std::string(t) + "\"}\n";
}
std::string todos_line(std::string_view active) {
  return std::string(R"({"message":{"content":[{"input":{"todos":[{"content":"done one","status":"completed"},)"
                     R"({"content":"x","activeForm":")") +
         std::string(active) + R"(","status":"in_progress"}]}}]}})" "\n";
}
const std::string kNoneInProgress = R"({"todos":[{"content":"a","status":"completed"}]})" "\n";

class Doing : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (dir.path / "codex").c_str(), 1);
  }
  std::optional<std::string> of(const std::filesystem::path& transcript, std::string agent = "cursor") {
    return read_doing(DoingQuery{std::move(agent), std::nullopt, transcript.string()});
  }
  test::TempDir dir;
};

TEST_F(Doing, TitleAndItemInProgressJoined) {
  auto t = dir.write("t.jsonl", title_line("Fix login") + todos_line("Running the tests"));
  EXPECT_EQ(of(t), "Fix login · Running the tests");
}

TEST_F(Doing, JoiningAndCleaningTable) {
  struct Case {
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {title_line("Run Tests") + todos_line("run tests"), "Run Tests"},
      {title_line("Run Tests") + todos_line("run  tests"), "Run Tests · run tests"},
      {title_line("a\\tb\\n\\n  c  "), "a b c"},
      {title_line("   "), ""},
      {todos_line("only doing"), "only doing"},
      {"not json\n", std::nullopt},
      // A later list with nothing in progress clears the earlier item.
      {title_line("T") + todos_line("first") + kNoneInProgress, "T"},
      // An item in progress without any text key: a list seen, no text.
      {R"({"plan":[{"status":"active","other":1},{"status":"active","step":"second"}]})" "\n", std::nullopt},
      // A JSON string holding a to-do list is looked into.
      {R"({"tool_result":"{\"todos\":[{\"status\":\"in-progress\",\"step\":\"inner step\"}]}"})" "\n", "inner step"},
      // A line nested too deep to walk is passed over.
      {title_line("T") + std::string(100000, '[') + std::string(100000, ']') + "\n" + todos_line("after"), "T · after"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto t = dir.write("case" + std::to_string(i++) + ".jsonl", c.content);
    EXPECT_EQ(of(t), c.want) << c.content;
  }
}

TEST_F(Doing, LengthIsCutAt120Characters) {
  std::string t120;
  for (int i = 0; i < 120; ++i) t120 += "é";
  auto a = dir.write("a.jsonl", title_line(t120));
  EXPECT_EQ(of(a), t120);
  auto b = dir.write("b.jsonl", title_line(t120 + "x"));
  std::string want;
  for (int i = 0; i < 119; ++i) want += "é";
  EXPECT_EQ(of(b), want + "…");
}

TEST_F(Doing, UnfinishedLastLineIsReadOnTheNextCall) {
  auto t = dir.write("t.jsonl", title_line("one") + title_line("two"));
  EXPECT_EQ(of(t), "two");
  std::string three = title_line("three");
  three.pop_back();
  dir.write("t.jsonl", three, true);
  EXPECT_EQ(of(t), "two");
  dir.write("t.jsonl", "\n", true);
  EXPECT_EQ(of(t), "three");
}

TEST_F(Doing, SingleLineIsOneDocumentThenLinesAfterAppend) {
  auto t = dir.write("t.jsonl", title_line("whole"));
  EXPECT_EQ(of(t), "whole");
  dir.write("t.jsonl", todos_line("next"), true);
  EXPECT_EQ(of(t), "whole · next");
}

TEST_F(Doing, ShrunkTranscriptForgetsWhatItHad) {
  auto t = dir.write("t.jsonl", title_line("old title") + todos_line("old item") + std::string(100, ' ') + "\n");
  EXPECT_EQ(of(t), "old title · old item");
  dir.write("t.jsonl", todos_line("new"));
  EXPECT_EQ(of(t), "new");
}

TEST_F(Doing, LargeTranscriptReadsOnlyItsLast2MiBAndSkipsTheCutLine) {
  const std::string filler = R"({"type":"progress","data":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})" "\n";
  std::string head = title_line("too early");
  while (head.size() < 3u * 1024 * 1024) head += filler;
  // The line cut by the 2 MiB boundary: its tail from the boundary on is itself valid JSON with a
  // title, so only skipping the cut line keeps it out.
  const std::string junk = "junk ";
  const std::string cut_tail = title_line("cut");
  std::string tail_part = todos_line("late item");
  const std::size_t rest = 2097152 - cut_tail.size() - tail_part.size();
  std::string pad_line = std::string(R"({"p":")") + std::string(rest - 9, 'y') + "\"}\n";
  ASSERT_EQ(pad_line.size(), rest);
  auto t = dir.write("t.jsonl", head + junk + cut_tail + pad_line + tail_part);
  EXPECT_EQ(of(t), "late item");
}

TEST_F(Doing, FifoTranscriptGivesNoTextAndDoesNotHang) {
  auto fifo = dir.path / "fifo.jsonl";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(of(fifo), std::nullopt);
  EXPECT_EQ(of(dir.path / "missing.jsonl"), std::nullopt);
}

TEST_F(Doing, ClaudeTaskFolderPicksTheHighestNumericId) {
  auto tasks = std::filesystem::path("claude/tasks/s1");
  dir.write(tasks / "a.json", R"({"id":"3","status":"in_progress","activeForm":"three"})");
  dir.write(tasks / "b.json", R"({"id":"12","status":"active","subject":"twelve"})");
  dir.write(tasks / "c.json", R"({"id":"x9","status":"in_progress","activeForm":"not a number"})");
  dir.write(tasks / "d.json", R"({"id":"99","status":"completed","activeForm":"finished"})");
  dir.write(tasks / "e.json", "{broken");
  EXPECT_EQ(read_doing(DoingQuery{"claude-code", "s1", std::nullopt}), "twelve");
}

TEST_F(Doing, ClaudeTranscriptFoundFromTheSessionId) {
  dir.write("claude/projects/-work-app/s2.jsonl", title_line("from projects"));
  auto path = claude_transcript_path("s2");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename(), "s2.jsonl");
  EXPECT_EQ(read_doing(DoingQuery{"claude-code", "s2", std::nullopt}), "from projects");
}

TEST_F(Doing, SessionIdThatCouldNameAnotherPathIsNeverUsed) {
  dir.write("claude/elsewhere/t.json", R"({"id":"1","status":"active","activeForm":"escaped"})");
  dir.write("claude/projects/p/x.jsonl", title_line("escaped"));
  for (std::string id : {"../elsewhere", ".hidden", "a/b", "../projects/p/x"}) {
    EXPECT_EQ(read_doing(DoingQuery{"claude-code", id, std::nullopt}), std::nullopt) << id;
    EXPECT_EQ(claude_transcript_path(id), std::nullopt) << id;
  }
}

TEST_F(Doing, CodexThreadNameFromTheIndexInCodexHome) {
  dir.write("codex/session_index.jsonl",
            R"({"id":"t1","thread_name":"first name"})" "\n" R"({"id":"t2","thread_name":"other"})" "\n"
            "garbage\n" R"({"id":"t1","thread_name":"renamed"})" "\n");
  EXPECT_EQ(read_doing(DoingQuery{"codex", "t1", std::nullopt}), "renamed");
  EXPECT_EQ(read_doing(DoingQuery{"codex", "t9", std::nullopt}), std::nullopt);
  // A transcript title wins over the thread name.
  auto t = dir.write("c.jsonl", title_line("transcript title"));
  EXPECT_EQ(read_doing(DoingQuery{"codex", "t1", t.string()}), "transcript title");
}

}  // namespace
}  // namespace zn::doing
