/*
 * Checks what happens to attachments before they travel: names are cleaned, shortened and made
 * unique, contents are held to size and text rules, and the list is written to and read from JSON.
 * clean_file_name and unique_file_name are tested alone first, then through check_attachments,
 * which returns the adjusted list or throws an Error with the message for the user. The JSON tests
 * stand apart from those rules.
 */
#include <gtest/gtest.h>

#include "files/attachment.hpp"
#include "rt/error.hpp"
#include "files/attachment_json.hpp"
#include "text/unicode.hpp"

namespace zn::files {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FileNames, CleaningTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.txt", "a_b.txt"},
      {"..secret", "secret"},
      {"report..final.md", "report.final.md"},
      {"a....b", "a.b"},
      {"CON.txt", "_CON.txt"},
      {"com1.log", "_com1.log"},
      {"nul", "_nul"},
      {"conout$.x", "_conout$.x"},
      {"COM\u00b9.txt", "_COM\u00b9.txt"},
      {"lpt10.txt", "lpt10.txt"},
      {"console.txt", "console.txt"},
      {"...", "file"},
      {"", "file"},
      {" \u3000-.-x- . ", "x-"},
      {"re\u200bport\ufeff.md", "report.md"},
      {"a\x01" "b\x7f" "c\u0085d.txt", "a_b_c_d.txt"},
      {"what?*:|\"<>\\.txt", "what________.txt"},
      {"\u2039zephanor-message.md", "[zephanor-message.md"},
      {"\u2039div.md", "\u2039div.md"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean_file_name(in), want) << in;
}

TEST(FileNames, LongNamesAreCutKeepingShortExtensions) {
  std::string cut = clean_file_name(repeat("n", 150) + ".md");
  // The limit is 100 characters with the extension included: 97 letters plus the three of ".md".
  EXPECT_EQ(cut, repeat("n", 97) + ".md");
  // Two-byte letters reach the byte limit first; four-byte ones sooner still.
  EXPECT_EQ(unique_file_name(repeat("\u00e9", 150) + ".md", ""), repeat("\u00e9", 97) + ".md");
  // Here bytes decide: 49 letters of 4 bytes plus 3 for ".md" make 199, and one more letter would
  // make 203. The two-byte case above needs just 197 bytes for its 100 characters.
  EXPECT_EQ(unique_file_name(repeat("\U0001F600", 80) + ".md", ""), repeat("\U0001F600", 49) + ".md");
  // An extension of 17 characters is part of the stem and may itself be cut.
  std::string long_ext = "." + repeat("e", 16);
  // The name is 100 letters plus 17, and since the long ending isn't protected, the cut at 100
  // removes it entirely.
  std::string got = unique_file_name(repeat("n", 100) + long_ext, "");
  EXPECT_EQ(text::scalar_count(got), 100u);
  EXPECT_EQ(got, repeat("n", 100));
  // A dot or space left at the cut goes.
  EXPECT_EQ(unique_file_name(repeat("n", 94) + ". x" + repeat("y", 10) + ".md", "-2"), repeat("n", 94) + "-2.md");
  // The suffix and ".md" take 5 of the 100 characters, leaving 95 for the stem: 93 letters, a
  // space and a dot. Both of those are then trimmed, so the result is shorter than the limit.
  EXPECT_EQ(unique_file_name(repeat("n", 93) + " .x" + repeat("y", 10) + ".md", "-2"), repeat("n", 93) + "-2.md");
  // A dot at the very start doesn't begin an extension, so the number goes at the end. In the next
  // case only the part after the last dot counts as the extension.
  EXPECT_EQ(unique_file_name(".bashrc", "-2"), ".bashrc-2");
  EXPECT_EQ(unique_file_name("a.b.tar", "-3"), "a.b-3.tar");
}

// Names are compared without regard to case, since some file systems would treat these as one
// file. The first keeps its name, later ones are numbered in order, and each keeps its own
// capitals.
TEST(FileNames, DuplicateNamesDifferingInCaseGetNumbers) {
  auto list = check_attachments({{"README.md", "a", {}}, {"readme.md", "b", {}}, {"Readme.md", "c", {}}, {"x", "", "/p"}});
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, "README.md");
  EXPECT_EQ(list[1].name, "readme-2.md");
  EXPECT_EQ(list[2].name, "Readme-3.md");
  EXPECT_EQ(list[2].content, "c");
  EXPECT_EQ(list[3].path, std::nullopt) << "a path never passes the check";
}

// An empty result means the files were accepted, which is how the table below marks its passing
// cases.
std::string check_error(std::vector<Attachment> files) {
  try {
    check_attachments(std::move(files));
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

TEST(FileChecks, LimitsAndTextOnly) {
  // Exactly 256 KB, the largest file allowed. One byte more is reported as 257 KB, so the size in
  // the message is rounded up. Two such files fill the 512 KB total exactly: a third with one byte
  // is refused, an empty third is not.
  const std::string full(262'144, 'a');
  std::vector<Attachment> eleven(11, Attachment{"a.txt", "x", {}});
  const std::string note = "only text files can be sent (markdown, source code, JSON, logs, config)";
  struct Case {
    std::vector<Attachment> files;
    std::string error;
  };
  const Case cases[] = {
      {eleven, "11 files; a message carries at most 10"},
      {{{"big.txt", full + "a", {}}}, "big.txt is 257 KB; a file can be at most 256 KB (send a link for bigger ones)"},
      {{{"a", full, {}}, {"b", full, {}}}, ""},
      {{{"a", full, {}}, {"b", full, {}}, {"c", "x", {}}},
       "the files come to more than 512 KB; a message carries at most 512 KB of files (send a link for more)"},
      {{{"a", full, {}}, {"b", full, {}}, {"c", "", {}}}, ""},
      {{{"ff.txt", "page\fbreak", {}}}, "ff.txt has control characters, so it looks like a binary file: " + note},
      {{{"nel.txt", "next\u0085line", {}}}, "nel.txt has control characters, so it looks like a binary file: " + note},
      {{{"del.txt", "x\x7f", {}}}, "del.txt has control characters, so it looks like a binary file: " + note},
      {{{"ok.txt", "tab\there\r\nand \u00a0 \u2028 text", {}}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check_error(c.files), c.error) << c.error;
}

// The writer produces a bare "files" member without braces, ready to be placed inside a larger
// object. On reading, a missing content becomes empty, a null path counts as unset and unknown
// members are skipped. A missing name, a repeated member, a top level that isn't an array and text
// after the array are each refused.
TEST(AttachmentJson, WritesPathOnlyWhenSetAndReadsStrictly) {
  std::string out;
  serialize_attachments({{"a.txt", "x\n", {}}, {"b", "", "/in/b"}}, out);
  EXPECT_EQ(out, R"("files":[{"name":"a.txt","content":"x\n"},{"name":"b","content":"","path":"/in/b"}])");
  auto list = deserialize_attachment_list(R"([{"name":"a"},{"name":"b","content":"c","path":null,"x":1}])");
  EXPECT_EQ(list, (std::vector<Attachment>{{"a", "", {}}, {"b", "c", {}}}));
  EXPECT_THROW(deserialize_attachment_list(R"([{"content":"c"}])"), Error);
  EXPECT_THROW(deserialize_attachment_list(R"([{"name":"a","name":"b"}])"), Error);
  EXPECT_THROW(deserialize_attachment_list(R"({"name":"a"})"), Error);
  EXPECT_THROW(deserialize_attachment_list(R"([{"name":"a"}] [])"), Error);
}

}  // namespace
}  // namespace zn::files
