// The parsers of program output and log text, at their limits.

#include <gtest/gtest.h>

#include "dispatch/agent/probe.hpp"

namespace zn::dispatch::agent {
namespace {

TEST(Probe, LinesAndPrefixedValues) {
  // A carriage return before the line end is dropped and an empty line in the middle is kept, but
  // a final line end opens no further line.
  EXPECT_EQ(lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(lines("a\n"), (std::vector<std::string_view>{"a"}));
  // The spaces and the tab around a line are not part of its value, so "state = running" is found
  // behind its indent and without its trailing blanks.
  std::string out = "x = 1\n\t  state = running  \n  pid = 123\nlast exit code = (never exited)\n";
  EXPECT_EQ(line_value(out, "state = "), "running");
  EXPECT_EQ(line_value(out, "pid = "), "123");
  EXPECT_EQ(line_value(out, "last exit code = "), "(never exited)");
  EXPECT_EQ(line_value(out, "nothing = "), std::nullopt);
  EXPECT_EQ(parse_unsigned("+42", UINT32_MAX), 42u);
  // One more than UINT32_MAX: a value above the given limit is refused, not wrapped to 0.
  EXPECT_EQ(parse_unsigned("4294967296", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("-", UINT32_MAX), std::nullopt);
  EXPECT_EQ(parse_unsigned("", UINT32_MAX), std::nullopt);
}

// A line holds the pid, the memory in KiB and the command. The entry keeps bytes, so 456 becomes
// 456 * 1024.
TEST(Probe, PsLines) {
  struct Case {
    std::string line;
    std::optional<PsEntry> want;
  };
  // The name is what follows the last slash, with runs of spaces made one. A missing command or a
  // path ending in a slash still gives an entry with an empty name, while a bad or missing number
  // refuses the whole line.
  const std::vector<Case> cases = {
      {"  12   456 /usr/bin/zsh", PsEntry{456 * 1024, 12, "zsh"}},
      {"1 2 /Applications/My   App.app/Contents/MacOS/My   App", PsEntry{2048, 1, "My App"}},
      {"7 8", PsEntry{8192, 7, ""}},
      {"7 8 /usr/", PsEntry{8192, 7, ""}},
      {"7 8 launchd", PsEntry{8192, 7, "launchd"}},
      {"+7 +8 x", PsEntry{8192, 7, "x"}},
      {"7 8a x", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
      {"4294967296 1 x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ps_line(c.line), c.want) << c.line;
}

TEST(Probe, UpdateTitlesAndPrinters) {
  std::string out = "Software Update found:\n* Label: macOS 14.2-23C64\n\tTitle: x [restart]\n   * Safari 17\n* Label:\n";
  // The marker "* " and an optional "Label:" are taken off. The indented Title line has no marker
  // and is skipped, and a label with nothing after it still counts, as an empty title.
  EXPECT_EQ(update_titles(out), (std::vector<std::string>{"macOS 14.2-23C64", "Safari 17", ""}));
  std::string many;
  for (int i = 0; i < 60; ++i) many += "* t" + std::to_string(i) + "\n";
  // 60 titles are offered and 50 kept; one title is cut at 200 characters.
  EXPECT_EQ(update_titles(many).size(), 50u);
  EXPECT_EQ(update_titles("* " + std::string(250, 'u'))[0], std::string(200, 'u') + "…");

  std::string printers;
  // The blank line after each printer is not counted, so the limit of 100 falls on real entries.
  for (int i = 0; i < 150; ++i) printers += "printer p" + std::to_string(i) + " is idle\n\n";
  auto p = printer_lines(printers);
  ASSERT_EQ(p.size(), 100u);
  EXPECT_EQ(p[0], "printer p0 is idle");
  EXPECT_EQ(printer_lines(std::string(400, 'p'))[0], std::string(300, 'p') + "…");
  std::string wide;
  for (int i = 0; i < 120; ++i) wide += std::string(300, 'w') + "\n";
  EXPECT_EQ(printer_lines(wide).size(), 100u);  // 100 cut lines always fit the budget
}

TEST(Probe, LastLinesWithinCountAndBudget) {
  std::string text;
  // Blank lines do not count and trailing spaces are dropped, so the last 200 of 300 lines are 100
  // to 299.
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + "  \n\n";
  auto last = last_lines(text, 200, 300);
  ASSERT_EQ(last.size(), 200u);
  EXPECT_EQ(last.front(), "line 100");
  EXPECT_EQ(last.back(), "line 299");
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += std::string(1000, 'x') + "\n";
  // Each cut line costs its 300 bytes, 3 for the ellipsis and 4 more, 307 in all. The budget of
  // 49152 bytes therefore holds 160 lines, fewer than the 200 asked for.
  EXPECT_EQ(last_lines(wide, 200, 300).size(), 49152u / 307);
  // 50 lines of 907 bytes are 45350, within the budget, so here the count is the limit; with 200
  // asked for, the budget stops at 54.
  EXPECT_EQ(last_lines(wide, 50, 900).size(), 50u);
  EXPECT_EQ(last_lines(wide, 200, 900).size(), 49152u / 907);
  EXPECT_EQ(last_lines("", 5, 300).size(), 0u);
  EXPECT_EQ(last_lines(std::string(2000, 'e'), 1, 900)[0], std::string(900, 'e') + "…");
  // The header line is among the four lines passed on, and event_entries leaves it out.
  auto events = event_entries(last_lines("Timestamp Type\na\nb\nc\n", 5, 900));
  EXPECT_EQ(events.dump(), R"([{"message":"a"},{"message":"b"},{"message":"c"}])");
}

}  // namespace
}  // namespace zn::dispatch::agent
