/*
 * Checks that a TOML document can be edited as text without disturbing what surrounds the edit.
 * Cases are mostly tables of input, key path and exact expected output, so a change in spacing,
 * comments, line endings or the byte-order mark fails the comparison. A Document is built from
 * text, changed through set or remove, and read back through text for the bytes and find for the
 * parsed value. Both views are checked after successful edits, because the two must agree. Invalid
 * input and refused edits surface as Error, while removing something absent only returns false.
 */
#include "tomledit/document.hpp"

#include <gtest/gtest.h>

#include "rt/error.hpp"

namespace zn::tomledit {
namespace {

// Documents the scanner must follow without changing a byte.
TEST(Document, KeepsEveryByteOfWhatItReads) {
  // Each text holds something that could mislead a scanner looking for where a value ends. The
  // multi-line string closes with four quotes, of which the first is content and the last three
  // are the delimiter; the literal one ends with five, so two are content. The inline table hides
  // a closing brace inside a string, and the array has comments and line breaks between its
  // elements.
  const char* docs[] = {
      "",
      "a = 1",
      "a = 1\n",
      "a = 1\r\nb = 'x'\r\n\r\n[t]\r\nc = true # note\r\n",
      "# top\n\n  a   =   \"x\"   # why\n[t]  # header note\n\tb = 2\n",
      "s = \"\"\"\nmulti \"\" line\\\n  end\"\"\"\"\nl = '''\nraw ''\n'''''\n",
      "arr = [\n  1, # one\n  2,\n  [\"x\", 'y'],\n]\n",
      "it = { a = 1, b = { c = \"}\" }, 'd.e' = [1, 2] }\n",
      "d = 1979-05-27 07:32:00Z\nt = 07:32:00\nf = -inf\nh = 0xDEAD\n",
      "[a.\"b.c\".'d']\nx = 1\n[[arr]]\ny = 2\n[[arr]]\ny = 3\n[arr.sub]\nz = 4\n",
      "a.b.c = 1\na.d = 2\n",
  };
  for (const char* text : docs) {
    Document doc(text);
    EXPECT_EQ(doc.text(), text);
  }
}

TEST(Document, RefusesInvalidTomlWithItsPosition) {
  // In order: a missing value, a key defined twice, a table defined twice, a string that runs into
  // the line end, and two pairs on one line.
  const char* docs[] = {"a = ", "a = 1\na = 2\n", "[t]\n[t]\n", "x = \"unterminated\n", "a = 1 b = 2\n"};
  for (const char* text : docs) {
    try {
      Document doc(text);
      // Reached only when the constructor did not throw. ADD_FAILURE records the failure without
      // leaving the test, so the remaining texts are still tried.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const Error& e) {
      // Only the word is required, so the exact wording and the reported number can change without
      // breaking this test.
      EXPECT_NE(e.message().find("line"), std::string::npos) << e.message();
    }
  }
}

TEST(Document, RefusesBytesThatAreNotUtf8) {
  // The byte 0xFF cannot occur anywhere in UTF-8, so the text must be refused even though its TOML
  // structure is otherwise complete.
  EXPECT_THROW(Document("a = \"\xff\"\n"), Error);
}

struct RemoveCase {
  const char* name;
  std::string before;
  // One element per nesting level, holding the bare key without TOML quoting: {"f", "/b"} finds
  // the entry written as "/b" under [f].
  Path path;
  std::string after;
};

TEST(Document, RemoveTakesTheKeyAndNothingElse) {
  // A comment above or below a removed key stays, but one on the same line goes with it. Removing
  // a table takes its inner comments and all its parts, even [t.s] and [t.r] with [u] between
  // them, yet a comment directly above the next header belongs to that header and stays. In inline
  // tables one comma goes too, so { a = 1, b = 2, c = 3 } without c ends as { a = 1, b = 2 }.
  const RemoveCase cases[] = {
      {"middle line", "a = 1\nb = 2 # gone too\nc = 3\n", {"b"}, "a = 1\nc = 3\n"},
      {"last line without newline", "a = 1\nb = 2", {"b"}, "a = 1\n"},
      {"crlf", "a = 1\r\nb = 2\r\nc = 3\r\n", {"b"}, "a = 1\r\nc = 3\r\n"},
      {"comments around stay", "# keep\n[t]\n# above\nx = 1\n# below\ny = 2\n", {"t", "x"},
       "# keep\n[t]\n# above\n# below\ny = 2\n"},
      {"multi-line value", "a = [\n 1,\n 2,\n]\nb = 1\n", {"a"}, "b = 1\n"},
      {"dotted key", "x.a = 1\nx.b = 2\n", {"x", "a"}, "x.b = 2\n"},
      {"quoted key", "[f]\n'/a' = \"off\"\n\"/b\" = \"off\"\n", {"f", "/b"}, "[f]\n'/a' = \"off\"\n"},
      {"inline first", "t = { a = 1, b = 2, c = 3 }\n", {"t", "a"}, "t = { b = 2, c = 3 }\n"},
      {"inline middle", "t = { a = 1, b = 2, c = 3 }\n", {"t", "b"}, "t = { a = 1, c = 3 }\n"},
      {"inline last", "t = { a = 1, b = 2, c = 3 }\n", {"t", "c"}, "t = { a = 1, b = 2 }\n"},
      {"inline last two", "t = { a = 1, b.x = 2, b.y = 3 }\n", {"t", "b"}, "t = { a = 1 }\n"},
      {"inline first two", "t = { b.x = 2, b.y = 3, a = 1 }\n", {"t", "b"}, "t = { a = 1 }\n"},
      {"byte-order mark", "\xEF\xBB\xBF" "a = 1\nb = 2\n", {"a"}, "\xEF\xBB\xBF" "b = 2\n"},
      {"inline only", "t = { a = 1 }\n", {"t", "a"}, "t = {}\n"},
      {"inline nested", "t = { u = { a = 1, b = 2 } }\n", {"t", "u", "b"}, "t = { u = { a = 1 } }\n"},
      {"whole inline table", "a = 1\nt = { x = 1 }\n", {"t"}, "a = 1\n"},
      {"table at the end", "a = 1\n\n[t]\n# inside\nx = 1\n", {"t"}, "a = 1\n"},
      {"table in the middle", "a = 1\n\n[t]\nx = 1\n\n[u]\ny = 2\n", {"t"}, "a = 1\n\n[u]\ny = 2\n"},
      {"table with a comment for the next one", "[t]\nx = 1\n# about u\n[u]\ny = 2\n", {"t"},
       "# about u\n[u]\ny = 2\n"},
      {"table with sub-tables and dotted keys", "t.q = 0\n[t.s]\nz = 1\n[u]\nw = 2\n[t.r]\nv = 3\n", {"t"},
       "[u]\nw = 2\n"},
      {"empty table header", "a = 1\n\n[t]\n", {"t"}, "a = 1\n"},
      {"table implied by its sub-table", "[t.s]\nz = 1\n", {"t"}, ""},
      {"array of tables", "a = 1\n[[t]]\nx = 1\n[[t]]\nx = 2\n", {"t"}, "a = 1\n"},
  };
  for (const auto& c : cases) {
    Document doc(c.before);
    EXPECT_TRUE(doc.remove(c.path)) << c.name;
    EXPECT_EQ(doc.text(), c.after) << c.name;
    // A table can be defined in several places, so a null result here shows that no sub-table or
    // dotted key still implies it.
    EXPECT_EQ(doc.find(c.path), nullptr) << c.name;
  }
}

TEST(Document, RemovingWhatIsNotThereChangesNothing) {
  Document doc("# c\n[t]\nx = 1\n");
  EXPECT_FALSE(doc.remove({"t", "y"}));
  EXPECT_FALSE(doc.remove({"u"}));
  // The path goes on below x, which is an integer. That counts as not found and is no error.
  EXPECT_FALSE(doc.remove({"t", "x", "deeper"}));
  EXPECT_EQ(doc.text(), "# c\n[t]\nx = 1\n");
}

struct SetCase {
  const char* name;
  std::string before;
  Path path;
  // TOML source, not plain text: a string value carries its own quotes, as in "\"off\"", while 3
  // is an integer.
  std::string value;
  std::string after;
};

TEST(Document, SetPutsANewKeyLastInItsTable) {
  // A comment directly above the next header belongs to that header, so the new key goes before
  // it; if a blank line separates them, the comment belongs to the current table and the key goes
  // after it. New headers get one blank line in front unless one is there already. Indent and CRLF
  // are copied from the existing text. A dotted table grows by another dotted key, f.b = 2, while
  // a table only implied by [f.s] gets its own [f] at the end.
  const SetCase cases[] = {
      {"empty document", "", {"f", "/a"}, "\"off\"", "[f]\n\"/a\" = \"off\"\n"},
      {"root key in empty document", "", {"a"}, "1", "a = 1\n"},
      {"new table after everything", "a = 1\n# end\n", {"f", "k"}, "1", "a = 1\n# end\n\n[f]\nk = 1\n"},
      {"new table, no final newline", "a = 1", {"f", "k"}, "1", "a = 1\n\n[f]\nk = 1\n"},
      {"new table, blank line already there", "a = 1\n\n", {"f", "k"}, "1", "a = 1\n\n[f]\nk = 1\n"},
      {"new table keeps crlf", "a = 1\r\n", {"f", "k"}, "1", "a = 1\r\n\r\n[f]\r\nk = 1\r\n"},
      {"after the last entry", "[f]\na = 1\n\n[g]\nb = 2\n", {"f", "c"}, "3", "[f]\na = 1\nc = 3\n\n[g]\nb = 2\n"},
      {"copies the indent", "[f]\n  a = 1\n", {"f", "c"}, "3", "[f]\n  a = 1\n  c = 3\n"},
      {"after a trailing comment of the table", "[f]\na = 1\n# note\n\n[g]\n", {"f", "c"}, "3",
       "[f]\na = 1\n# note\nc = 3\n\n[g]\n"},
      {"not into the next header's comment", "[f]\na = 1\n# about g\n[g]\n", {"f", "c"}, "3",
       "[f]\na = 1\nc = 3\n# about g\n[g]\n"},
      {"last line without newline", "[f]\na = 1", {"f", "c"}, "3", "[f]\na = 1\nc = 3\n"},
      {"header without newline", "[f]", {"f", "c"}, "3", "[f]\nc = 3\n"},
      {"empty header", "[f]\n[g]\nx = 1\n", {"f", "c"}, "3", "[f]\nc = 3\n[g]\nx = 1\n"},
      {"root before the first header", "a = 1\n\n[g]\nx = 1\n", {"b"}, "2", "a = 1\nb = 2\n\n[g]\nx = 1\n"},
      {"inline table", "f = { a = 1 }\n", {"f", "b"}, "2", "f = { a = 1, b = 2 }\n"},
      {"empty inline table", "f = {}\n", {"f", "/x"}, "\"off\"", "f = { \"/x\" = \"off\" }\n"},
      {"dotted table", "f.a = 1\nz = 0\n", {"f", "b"}, "2", "f.a = 1\nf.b = 2\nz = 0\n"},
      {"table implied by a sub-table", "[f.s]\nx = 1\n", {"f", "k"}, "1", "[f.s]\nx = 1\n\n[f]\nk = 1\n"},
      {"replace in place", "# c\na = 1 # why\nb = 2\n", {"a"}, "\"x\"", "# c\na = \"x\" # why\nb = 2\n"},
      {"replace in inline", "t = { a = 1, b = 2 }\n", {"t", "a"}, "5", "t = { a = 5, b = 2 }\n"},
      {"missing middle table in inline", "t = { a = 1 }\n", {"t", "u", "v"}, "1", "t = { a = 1, u.v = 1 }\n"},
      {"byte-order mark", "\xEF\xBB\xBF", {"a"}, "1", "\xEF\xBB\xBF" "a = 1\n"},
      {"key that needs quotes", "[f]\n", {"f", "C:\\x"}, "\"off\"", "[f]\n'C:\\x' = \"off\"\n"},
  };
  for (const auto& c : cases) {
    Document doc(c.before);
    doc.set(c.path, c.value);
    EXPECT_EQ(doc.text(), c.after) << c.name;
    EXPECT_NE(doc.find(c.path), nullptr) << c.name;
  }
}

TEST(Document, RemoveThenSetOfTheLastEntryGivesTheSameText) {
  // The comment sits between the two entries on purpose. Removing "/b" leaves it as the last line
  // of [f], and set appends after such a trailing comment but before the blank line, which is
  // exactly where "/b" stood. An entry from the middle of the table would come back at its end
  // instead.
  const std::string text = "x = 1\n\n[f]\n\"/a\" = \"off\"\n# note\n\"/b\" = \"off\"\n\n[g]\n";
  Document doc(text);
  ASSERT_TRUE(doc.remove({"f", "/b"}));
  // Takes the plain text and does the quoting itself, unlike set, which expects finished TOML.
  doc.set_string({"f", "/b"}, "off");
  EXPECT_EQ(doc.text(), text);
}

TEST(Document, AddsAndRemovesANestedTableOfAnotherProgram) {
  const std::string text = "model = \"o3\" # default\n\n[servers.other]\ncommand = \"x\"\n";
  Document doc(text);
  // The first call creates [servers.zn], the second adds to it, and the third needs a deeper table
  // and so creates [servers.zn.env]. The [servers.other] entry is never touched.
  doc.set({"servers", "zn", "command"}, quote_string("/usr/bin/zn"));
  doc.set({"servers", "zn", "args"}, "[\"mcp\"]");
  doc.set({"servers", "zn", "env", "HOME"}, quote_string("/tmp/x"));
  EXPECT_EQ(doc.text(), text +
                            "\n[servers.zn]\ncommand = \"/usr/bin/zn\"\nargs = [\"mcp\"]\n"
                            "\n[servers.zn.env]\nHOME = \"/tmp/x\"\n");
  doc.set({"servers", "zn", "args"}, "[\"mcp\", \"--quiet\"]");
  EXPECT_NE(doc.text().find("args = [\"mcp\", \"--quiet\"]\n"), std::string::npos);
  // Has to take both headers together with the blank lines added before them; otherwise the text
  // would not return to its starting bytes.
  ASSERT_TRUE(doc.remove({"servers", "zn"}));
  EXPECT_EQ(doc.text(), text);
}

TEST(Document, ReadsValuesAndKinds) {
  Document doc("f = { a = \"off\" }\n[g]\nb = 1\n");
  // Both f and g are tables to the parser. This call tells apart how they are written, which
  // decides where a new key can go.
  EXPECT_TRUE(doc.is_inline_table({"f"}));
  EXPECT_FALSE(doc.is_inline_table({"g"}));
  ASSERT_NE(doc.find({"f", "a"}), nullptr);
  EXPECT_EQ(doc.find({"f", "a"})->value<std::string>(), "off");
  EXPECT_TRUE(doc.find({"g"})->is_table());
  // Looking below an integer gives null instead of throwing.
  EXPECT_EQ(doc.find({"g", "b", "c"}), nullptr);
}

// All refusals run on the same document, so the single comparison at the end also catches an edit
// that was partly applied before its error.
TEST(Document, RefusedEditsChangeNothing) {
  const std::string text = "s = 'x'\n[[arr]]\ny = 1\n";
  Document doc(text);
  EXPECT_THROW(doc.set({"s", "k"}, "1"), Error);          // a string is not a table
  EXPECT_THROW(doc.set({"arr", "y"}, "2"), Error);        // inside an array of tables
  EXPECT_FALSE(doc.remove({"arr", "y"}));                // arrays hold no keys
  EXPECT_THROW(doc.set({"k"}, "not a value"), Error);
  // Begins with a valid value, but the line break would add a second key, so the value has to be
  // checked as a whole.
  EXPECT_THROW(doc.set({"k"}, "1\nb = 2"), Error);
  EXPECT_EQ(doc.text(), text);
}

}  // namespace
}  // namespace zn::tomledit
