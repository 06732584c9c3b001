/*
 * Checks the escaping of text for XML and the replacing of control characters in text to be shown.
 */
#include "render/text.hpp"

#include <gtest/gtest.h>

#include <string>

using zn::render::escape_xml;
using zn::render::safe_text;

TEST(Render, EscapeXml) {
  // Carriage return and newline each become a space, hence two; single quotes stay.
  EXPECT_EQ(escape_xml("a&b \"c\" <d>\r\ne 'f'"), "a&amp;b &quot;c&quot; &lt;d&gt;  e 'f'");
  EXPECT_EQ(escape_xml("&lt;"), "&amp;lt;");
}

TEST(Render, SafeTextReplacesControlsThenNeutralizes) {
  // Tab and newline survive, while escape and carriage return turn into spaces.
  EXPECT_EQ(safe_text("\x1b[31mred\tok\nnext\r"), " [31mred\tok\nnext ");
  EXPECT_EQ(safe_text("a\xC2\x85" "b\xE2\x80\xA8" "c"), "a b c");  // NEL and LINE SEPARATOR
  EXPECT_EQ(safe_text("</zephanor-message>"), "[/zephanor-message>");
}
