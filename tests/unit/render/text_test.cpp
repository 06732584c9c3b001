#include "render/text.hpp"

#include <gtest/gtest.h>

#include <string>

using zn::render::escape_xml;
using zn::render::neutralize_tags;
using zn::render::safe_text;

TEST(Render, NeutralizeTagsTable) {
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

TEST(Render, NeutralizeTagsWindow) {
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

TEST(Render, NeutralizeTagsIsLinearWithManyLookalikes) {
  std::string many(200000, '<');
  std::string out = neutralize_tags(many);
  EXPECT_EQ(out.size(), many.size());
}

TEST(Render, EscapeXml) {
  EXPECT_EQ(escape_xml("a&b \"c\" <d>\r\ne 'f'"), "a&amp;b &quot;c&quot; &lt;d&gt;  e 'f'");
  EXPECT_EQ(escape_xml("&lt;"), "&amp;lt;");
}

TEST(Render, SafeTextReplacesControlsThenNeutralizes) {
  EXPECT_EQ(safe_text("\x1b[31mred\tok\nnext\r"), " [31mred\tok\nnext ");
  EXPECT_EQ(safe_text("a\xC2\x85" "b\xE2\x80\xA8" "c"), "a b c");  // NEL and LINE SEPARATOR
  EXPECT_EQ(safe_text("</zephanor-message>"), "[/zephanor-message>");
}
