/*
 * Checks the helpers that make text fit for display, a prompt or a shell command, along with the
 * clock and the parent-process lookup. Tables of input and expected output cover the pure
 * functions. The other tests use the real system: a shell reads quoted words back, ps reports on
 * the test process itself, and /proc supplies the name to compare with. HOME and PATH belong to
 * the whole process, so the tests that change them restore them for those that follow.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "proc/process.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace zn::util {
namespace {

// Only the opening bracket, or a character that looks like one, is replaced by "["; the word and
// the closing ">" stay as they were. The word still matches with other letter case, digits or
// signs in place of letters, punctuation between them or an extra letter in front, but not with a
// foreign letter in the middle.
TEST(NeutralizeTags, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"</zephanor-message>", "[/zephanor-message>"},
      {"< / ZEPH4NOR", "[ / ZEPH4NOR"},
      {"\xEF\xBC\x9Csorvel", "[sorvel"},  // fullwidth <
      {"<div>", "<div>"},
      {"a < b", "a < b"},
      {"<\xC3\xA9>", "[\xC3\xA9>"},  // a word outside printable ASCII
      {"<zeph-anor", "[zeph-anor"},
      {"<z.e.p.h.a.n.o.r", "[z.e.p.h.a.n.o.r"},
      {"<xzephanor-message", "[xzephanor-message"},
      {"<zephXanor", "<zephXanor"},
      {"<SoRvEl>", "[SoRvEl>"},
      {"<$0rvel", "[$0rvel"},
      {"<>", "<>"},
      {"<", "<"},
      {"\xE2\x80\xB9zephanor", "[zephanor"},  // U+2039
      {"\xF0\x9D\x88\xB6zephanor", "[zephanor"},  // U+1D236
      {"<\x0bzephanor", "[\x0bzephanor"},  // vertical tab is not skipped, and is outside printable ASCII
      {"<zephanor <div> </zephanor>", "[zephanor <div> [/zephanor>"},
  };
  for (const auto& c : cases) EXPECT_EQ(neutralize_tags(c.in), c.out) << c.in;
}

// When the look-ahead ends before the word does, the bracket is replaced, so doubt counts as a
// match. With 63 a's the space is the 64th character: the word is then known to be harmless and
// stays.
TEST(NeutralizeTags, Window) {
  // 64 skipped characters with more text after them: no end of the word in sight.
  EXPECT_EQ(neutralize_tags("<" + std::string(64, ' ') + "x"), "[" + std::string(64, ' ') + "x");
  // A short run of spaces up to the end of the text stays.
  EXPECT_EQ(neutralize_tags("<" + std::string(30, ' ')), "<" + std::string(30, ' '));
  // A 64-character word with one more character after it: the window holds no end.
  std::string word(64, 'a');
  EXPECT_EQ(neutralize_tags("<" + word + "b"), "[" + word + "b");
  // The same word that ends inside the window stays.
  EXPECT_EQ(neutralize_tags("<" + std::string(63, 'a') + " b"), "<" + std::string(63, 'a') + " b");
}

// Rescanning the rest of the text at each bracket would take about 20 billion steps here, while a
// window of 64 characters needs at most 12.8 million. The length must hold whichever brackets are
// replaced, since "<" and "[" are one byte each.
TEST(NeutralizeTags, IsLinearWithManyLookalikes) {
  std::string many(200000, '<');
  std::string out = neutralize_tags(many);
  EXPECT_EQ(out.size(), many.size());
}

TEST(OneLine, CollapsesControlsAndWhiteSpace) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a\tb\n\nc", 100, "a b c"},
      {"a\tb\n\nc", 3, "a b"},
      {"  lead and trail  ", 100, "lead and trail"},
      {"x\x01y\x7fz", 100, "x y z"},
      {"wide\u3000space\u00a0nbsp", 100, "wide space nbsp"},
      {"\u4e2d\u6587\u5b57", 2, "\u4e2d\u6587"},  // counted in characters, not bytes
      {"caf\u00e9!", 4, "caf\u00e9"},
      {"anything", 0, ""},
      {"\n\t \r", 10, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in, c.max), c.want) << testing::PrintToString(c.in);
}

TEST(StripControl, KeepsTabAndNewlineOnly) {
  EXPECT_EQ(strip_control("a\tb\nc\r\nd"), "a\tb\nc\nd");
  // The explicit length of 9 keeps the NUL in the input, where a plain literal would end at "x".
  // Of the colour sequence only the escape byte goes, and "[31m" remains as ordinary text.
  EXPECT_EQ(strip_control(std::string("x\0y\x1b[31mz", 9)), "xy[31mz");
  // U+0085, U+009F and U+00A0 share the UTF-8 lead byte 0xC2, so removal has to work on whole
  // characters to keep the last one.
  EXPECT_EQ(strip_control("\u0085next\u009f\u00a0keep"), "next\u00a0keep");
  EXPECT_EQ(strip_control("  spaces stay  "), "  spaces stay  ");
  EXPECT_EQ(strip_control("\x7f"), "");
}

class WithHome : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_ = h;
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(WithHome, TildePath) {
  ::setenv("HOME", "/Users/ann", 1);
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/Users/ann", "~"},
      {"/Users/ann/", "~"},
      {"/Users/ann/code/app", "~/code/app"},
      {"/Users/ann//code/app/", "~/code/app"},
      {"/Users/anna/x", "/Users/anna/x"},  // a sibling sharing the first letters is outside
      {"/Users", "/Users"},
      {"/opt/tool", "/opt/tool"},
      {"Users/ann/x", "Users/ann/x"},       // relative: not inside an absolute home
  };
  for (const auto& c : cases) EXPECT_EQ(tilde_path(c.path), c.want) << c.path;

  ::setenv("HOME", "/Users/ann/", 1);
  EXPECT_EQ(tilde_path("/Users/ann/x"), "~/x");
  ::unsetenv("HOME");  // the home folder is then "/"
  EXPECT_EQ(tilde_path("/srv/x"), "~/srv/x");
}

// Only the program is quoted; the arguments follow one space as they are, so a caller must quote
// those itself. An apostrophe closes the quotes, is escaped on its own and opens them again.
TEST(ShellQuote, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string program, args, want;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/zephanor-network", "hook codex stop", "/usr/local/bin/zephanor-network hook codex stop"},
      {"/Users/ann/My Apps/zn", "mcp", "'/Users/ann/My Apps/zn' mcp"},
      {"it's", "x", "'it'\\''s' x"},
      {"", "hook", " hook"},
      {"/opt/caf\u00e9/zn", "a", "'/opt/caf\u00e9/zn' a"},        // any non-ASCII character is quoted
      {"/a/$(rm -rf ~)/zn", "", "'/a/$(rm -rf ~)/zn' "},         // nothing expands inside
      {"a_b-c.d/e", "", "a_b-c.d/e "},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.program, c.args), c.want) << c.program;
}

TEST(ShellQuote, ShellReadsBackTheSamePath) {
  // The quoted form must reach a real shell's command as the same single word, whatever it holds.
  for (const std::string program : {"/tmp/it's here", "/tmp/a\"b$c`d\\e", "/tmp/''", "/tmp/x y\tz", "/tmp/*"}) {
    // The unquoted arguments start a second command that prints "/end", which an unclosed quote
    // would swallow. If the path split into words, the first printf would repeat its format and
    // join them without the blanks, so the output would differ.
    const std::string script = "printf %s " + shell_quote(program, "; printf /%s end");
    const proc::Output r = proc::run(proc::Command("/bin/sh", {"-c", script}));
    EXPECT_EQ(r.out, program + "/end") << script;
  }
}

// The result is the largest whole unit, rounded down, so 25 hours give "1d"; an end before the
// start gives "0s". The widest span, 2^64 - 1 ms, does not fit in 64 signed bits and is capped:
// INT64_MAX / 86,400,000 is 106,751,991,167 days.
TEST(ElapsedText, Units) {
  struct Case {
    std::int64_t start, end;
    std::string want;
  };
  const std::vector<Case> cases = {
      {1000, 0, "0s"},
      {0, 0, "0s"},
      {0, 999, "0s"},
      {0, 59'999, "59s"},
      {0, 60'000, "1m"},
      {0, 119'999, "1m"},
      {0, 3'599'999, "59m"},
      {0, 3'600'000, "1h"},
      {0, 86'399'999, "23h"},
      {0, 86'400'000, "1d"},
      {0, 90'000'000, "1d"},
      {1'700'000'000'000, 1'700'000'000'000 + 5 * 86'400'000LL, "5d"},
      {INT64_MIN, INT64_MAX, "106751991167d"},  // no overflow
      {INT64_MAX, INT64_MIN, "0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.start, c.end), c.want) << c.start << " " << c.end;
}

TEST(NowMs, FollowsTheWallClock) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::int64_t now = now_ms();
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, 5000);
  EXPECT_GT(now, 1'600'000'000'000);  // milliseconds, not seconds
}

TEST(ParentProcess, ParsesPsOutput) {
  struct Case {
    std::string out;
    std::optional<std::uint32_t> pid;
    std::string command;
  };
  const std::vector<Case> cases = {
      {"  501 /bin/zsh", 501, "zsh"},
      {"1 -bash\n", 1, "bash"},
      {"  42 --weird", 42, "weird"},
      {"7 node", 7, "node"},
      {"+8 sh", 8, "sh"},
      {"4294967295 init", 4294967295u, "init"},
      {"4294967296 init", std::nullopt, ""},  // overflows 32 bits
      {"-1 sh", std::nullopt, ""},
      {"+ sh", std::nullopt, ""},
      {"12x sh", std::nullopt, ""},
      {"501", std::nullopt, ""},              // no command part
      {"", std::nullopt, ""},
      {"   \n", std::nullopt, ""},
      {"9 /Applications/Visual Studio Code.app/x/Code Helper", 9, "Code Helper"},
      {"3 \xff\xfe", 3, "\ufffd\ufffd"},
  };
  for (const auto& c : cases) {
    const auto got = parse_parent_process(c.out);
    // Stopping here on a mismatch is what makes reading *c.pid below valid.
    ASSERT_EQ(got.has_value(), c.pid.has_value()) << testing::PrintToString(c.out);
    if (got) {
      EXPECT_EQ(got->pid, *c.pid);
      EXPECT_EQ(got->command, c.command);
    }
  }
}

// The result describes two processes: the pid is that of the parent, while the command is the name
// of the process asked about.
TEST(ParentProcess, AsksPsAboutARealProcess) {
  const auto me = parent_process(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(me.has_value());
  EXPECT_EQ(me->pid, static_cast<std::uint32_t>(::getppid()));
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(me->command, name);
  // A process id nobody has: ps prints nothing.
  EXPECT_FALSE(parent_process(4'000'000'000u).has_value());
}

TEST(ParentProcess, MissingPsGivesNone) {
  const char* old = std::getenv("PATH");
  const std::string saved = old ? old : "";
  ::setenv("PATH", "/nonexistent-zn-test", 1);
  // The result is kept and PATH restored before the check, so later tests can find ps again.
  const auto got = parent_process(static_cast<std::uint32_t>(::getpid()));
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace zn::util
