/*
 * Checks the short text read_doing gives for what an agent is working on: a title, the to-do item
 * in progress, or both joined by " · ". The fixture points the agents' configuration folders into
 * a temporary one, and the tests then write transcripts, task files or a thread index there and
 * compare the text. Transcripts are often appended to between reads of the same path, so the tests
 * also cover what is kept from one read to the next, what a shrunk file forgets and where a large
 * file is entered.
 */
#include "agents/doing.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>
#include <vector>

#include "temp_dir.hpp"

namespace zn::agents {
namespace {

// The title goes into the JSON unescaped, so a caller passes JSON escapes itself: "a\\tb" in C++
// becomes a\tb in the file and a tab once parsed.
std::string title_line(std::string_view t) {
  return std::string(R"({"type":"ai-title","aiTitle":")") + std::string(t) + "\"}\n";
}
// The active item has both a content "x" and an activeForm; tests expect the second, so they also
// fix which key is preferred. The completed item before it must be passed over.
std::string todos_line(std::string_view active) {
  return std::string(R"({"message":{"content":[{"input":{"todos":[{"content":"done one","status":"completed"},)"
                     R"({"content":"x","activeForm":")") +
         std::string(active) + R"(","status":"in_progress"}]}}]}})" "\n";
}
const std::string kNoneInProgress = R"({"todos":[{"content":"a","status":"completed"}]})" "\n";

class Doing : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so both variables are overwritten for each test.
  // Lookups by session id then stay inside this test's folder instead of reading the user's real
  // sessions.
  void SetUp() override {
    ::setenv("CLAUDE_CONFIG_DIR", (dir.path / "claude").c_str(), 1);
    ::setenv("CODEX_HOME", (dir.path / "codex").c_str(), 1);
  }
  // With no session id given, the text can come from the transcript path alone.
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
  // Title and item are compared without regard to case but before runs of blanks are folded: "run
  // tests" repeats "Run Tests" and is dropped, while "run  tests" with two blanks counts as
  // different and is shown, folded to one blank. A blank title gives an empty text, which is not
  // the same as no text.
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
    // A new name for each case keeps what was remembered of one transcript from reaching the next.
    auto t = dir.write("case" + std::to_string(i++) + ".jsonl", c.content);
    EXPECT_EQ(of(t), c.want) << c.content;
  }
}

// Lines are only parsed when they may hold a title or a to-do list; these give the same text as
// parsing every line would.
TEST_F(Doing, LinesLookedIntoOnlyWhenTheyMayMatterTable) {
  struct Case {
    const char* what;
    std::string content;
    std::optional<std::string> want;
  } cases[] = {
      {"keys written with escaped letters",
       title_line("T") + R"({"type":"ai-title","ai\u0054itle":"escaped title"})" "\n" +
           R"({"t\u006fdos":[{"st\u0061tus":"in_progress","activeForm":"escaped item"}]})" "\n",
       "escaped title · escaped item"},
      {"status written with escaped letters around a string holding a list",
       R"({"r":"{\"todos\":[{\"st\u0061tus\":\"active\",\"step\":\"outer escape\"}]}"})" "\n", "outer escape"},
      {"an escaped letter inside a string holding a list",
       R"({"r":"{\"todos\":[{\"status\":\"active\",\"st\\u0065p\":\"inner escaped\"}]}"})" "\n", "inner escaped"},
      {"status without a list key does nothing",
       todos_line("kept") + R"({"status":"in_progress","activeForm":"not a list"})" "\n", "kept"},
      {"a plan key holds a list too", R"({"plan":[{"status":"in-progress","step":"planned"}]})" "\n", "planned"},
      {"status and plan as words of a text", todos_line("kept") + R"({"text":"plan: check status"})" "\n", "kept"},
      {"anchors on neighbouring lines, the last decides",
       title_line("one") + R"({"status":1})" "\n" + todos_line("first") + "{\"x\":\"\\u00e9\"}\n" + title_line("two") +
           kNoneInProgress + todos_line("second") + R"({"aiTitle":"no type"})" "\n",
       "two · second"},
      {"two anchors in one line parse it once, in order",
       R"({"todos":[{"status":"active","content":"a"}],"m":{"type":"ai-title","aiTitle":"both"}})" "\n", "both · a"},
      {"a line ending in CR LF", R"({"type":"ai-title","aiTitle":"crlf"})" "\r\n", "crlf"},
      {"a line holding the keys but nested too deep is passed over",
       title_line("T") + std::string(200, '[') + title_line("deep").substr(0, title_line("deep").size() - 1) +
           std::string(200, ']') + "\n",
       "T"},
      {"a document over several lines is read whole",
       "{\n  \"type\": \"ai-title\",\n  \"aiTitle\": \"whole\",\n  \"todos\": [{\"status\": \"active\", \"step\": "
       "\"doc step\"}]\n}\n",
       "whole · doc step"},
      {"a broken line with the keys", "{\"type\":\"ai-title\",\"aiTitle\":\"broken\"\n" + title_line("after"),
       "after"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto t = dir.write("matter" + std::to_string(i++) + ".jsonl", c.content);
    EXPECT_EQ(of(t), c.want) << c.what;
  }
}

// The 2 MiB mark can fall inside a character; the cut line is skipped whatever it holds, and the lines
// after it are read.
TEST_F(Doing, LargeTranscriptCutInsideACharacter) {
  const std::string filler = R"({"type":"progress","data":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})" "\n";
  std::string body;
  while (body.size() < 1024 * 1024) body += filler;
  // A title line holding é (two bytes) at the mark, then filler up to exactly 2 MiB from the end.
  std::string tail = todos_line("after the cut") + title_line("late title");
  std::string cut = title_line("cut é title");
  const std::size_t e_at = cut.find("é");
  // Counted back from the end, the 2 MiB hold the tail, the padding and the part of the cut line
  // after the first byte of é. Solving for the padding puts the mark between that character's two
  // bytes.
  const std::size_t pad_size = 2097152 - (cut.size() - e_at - 1) - tail.size();
  std::string pad;
  while (pad.size() + filler.size() + 40 <= pad_size) pad += filler;
  // The loop stops with at least 40 bytes to go, so rest - 9 cannot wrap below zero. The 9 are the
  // fixed bytes around the y's: six before them and three after, newline included.
  const std::size_t rest = pad_size - pad.size();
  pad += std::string(R"({"p":")") + std::string(rest - 9, 'y') + "\"}\n";
  const std::string content = body + cut + pad + tail;
  // The mark falls just after the first byte of é.
  ASSERT_EQ(content.size() - 2097152, body.size() + e_at + 1);
  auto t = dir.write("t.jsonl", content);
  EXPECT_EQ(of(t), "late title · after the cut");
  // What is appended later is read on from where the last read stopped.
  dir.write("t.jsonl", title_line("appended"), true);
  EXPECT_EQ(of(t), "appended · after the cut");
}

// Many transcripts read side by side, each also by two threads at once while it grows: each thread
// sees one of the texts the transcript has held, and the last read sees the last.
TEST_F(Doing, TranscriptsReadSideBySide) {
  constexpr int kFiles = 6, kRounds = 20;
  std::vector<std::filesystem::path> files;
  for (int f = 0; f < kFiles; ++f) files.push_back(dir.write("p" + std::to_string(f) + ".jsonl", title_line("t") + "\n"));
  std::atomic<int> odd{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kFiles * 2; ++th)
    threads.emplace_back([&, th] {
      // Threads f and f + 6 share file f, and just the first six append, so each file has one
      // writer and two readers.
      const auto& path = files[th % kFiles];
      for (int r = 0; r < kRounds; ++r) {
        if (th < kFiles) dir.write(path.filename(), todos_line("step " + std::to_string(r)), true);
        auto text = of(path);
        // The texts a file has held are "t" and "t · step N", so a missing text or another first
        // letter means a torn or mixed-up read.
        if (!text || !text->starts_with("t")) ++odd;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(odd.load(), 0);
  for (const auto& path : files) EXPECT_EQ(of(path), "t · step " + std::to_string(kRounds - 1));
}

TEST_F(Doing, LengthIsCutAt120Characters) {
  std::string t120;
  // Each é takes two bytes, so 120 of them are 240 bytes and still uncut: the limit counts
  // characters. One more character leaves 119 and the ellipsis, again 120.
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
  // The piece is valid JSON even without its newline, yet "two" has to stay until the line is
  // ended.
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
  // The line of blanks makes the first version clearly longer than its replacement, so the rewrite
  // shows as a smaller file.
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
  // The cut line's tail, the padding and the late item add up to exactly 2 MiB, which puts the
  // boundary right after "junk ". Reading the cut line would give "cut · late item".
  const std::size_t rest = 2097152 - cut_tail.size() - tail_part.size();
  std::string pad_line = std::string(R"({"p":")") + std::string(rest - 9, 'y') + "\"}\n";
  ASSERT_EQ(pad_line.size(), rest);
  auto t = dir.write("t.jsonl", head + junk + cut_tail + pad_line + tail_part);
  EXPECT_EQ(of(t), "late item");
}

TEST_F(Doing, FifoTranscriptGivesNoTextAndDoesNotHang) {
  auto fifo = dir.path / "fifo.jsonl";
  // Opening a pipe that has no writer can block forever, so a transcript path has to be checked or
  // opened without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(of(fifo), std::nullopt);
  EXPECT_EQ(of(dir.path / "missing.jsonl"), std::nullopt);
}

TEST_F(Doing, ClaudeTaskFolderPicksTheHighestNumericId) {
  auto tasks = std::filesystem::path("claude/tasks/s1");
  // Ids are strings but compare as numbers: 12 beats 3, although "3" sorts after "12" as text. The
  // finished 99, the non-numeric x9 and the broken file do not count, and the winner's text comes
  // from its subject.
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
  // This file really exists where "../elsewhere" leads from the tasks folder, so following the id
  // would give "escaped" rather than nothing.
  dir.write("claude/elsewhere/t.json", R"({"id":"1","status":"active","activeForm":"escaped"})");
  dir.write("claude/projects/p/x.jsonl", title_line("escaped"));
  for (std::string id : {"../elsewhere", ".hidden", "a/b", "../projects/p/x"}) {
    EXPECT_EQ(read_doing(DoingQuery{"claude-code", id, std::nullopt}), std::nullopt) << id;
    EXPECT_EQ(claude_transcript_path(id), std::nullopt) << id;
  }
}

TEST_F(Doing, CodexThreadNameFromTheIndexInCodexHome) {
  // The index can name a thread more than once, and the later line wins: t1 ends as "renamed". The
  // garbage between the entries must not stop the search.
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
}  // namespace zn::agents
