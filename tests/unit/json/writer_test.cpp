/*
 * Compares the JSON writers' output with exact expected strings, then sends parsed documents back
 * through the writer. quote writes a single string, while compact and pretty write whole ordered
 * values, and the escapes, member order and indentation are pinned byte for byte.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace zn::json {
namespace {

TEST(JsonWriter, EscapesOnlyWhatTheFormatsFix) {
  std::string all;
  for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
  // U+00E9 and U+2028 as two and three raw bytes: they have to come out as they went in, like 0x7f
  // before them.
  all += "\xc3\xa9\xe2\x80\xa8";
  std::string expected = "\"\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
                         "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
                         "\\u001d\\u001e\\u001f !\\\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\\\]^_`"
                         "abcdefghijklmnopqrstuvwxyz{|}~\x7f\xc3\xa9\xe2\x80\xa8\"";
  EXPECT_EQ(quote(all), expected);
  // The nlohmann writer and the hand-written one agree byte for byte.
  EXPECT_EQ(compact(nlohmann::ordered_json(all)), expected);
  // The explicit length keeps the zero byte, which the loop above leaves out, inside the string.
  EXPECT_EQ(quote(std::string("a\0b", 3)), "\"a\\u0000b\"");
}

TEST(JsonWriter, CompactAndPrettyKeepInsertionOrder) {
  nlohmann::ordered_json v;
  v["z"] = -5;
  v["a"] = nlohmann::ordered_json::array();
  v["m"] = nlohmann::ordered_json::object();
  v["n"] = nullptr;
  v["l"] = {1, "x", true};
  // The largest unsigned 64-bit value; passed through a signed type it would print as -1.
  v["o"] = {{"k", 18446744073709551615ULL}};
  EXPECT_EQ(compact(v), R"({"z":-5,"a":[],"m":{},"n":null,"l":[1,"x",true],"o":{"k":18446744073709551615}})");
  EXPECT_EQ(pretty(v),
            "{\n  \"z\": -5,\n  \"a\": [],\n  \"m\": {},\n  \"n\": null,\n  \"l\": [\n    1,\n    \"x\",\n    true\n  ],\n"
            "  \"o\": {\n    \"k\": 18446744073709551615\n  }\n}");
}

TEST(JsonWriter, RefusesTextThatIsNotUtf8) {
  EXPECT_THROW(compact(nlohmann::ordered_json(std::string("\xff"))), zn::Error);
}

TEST(JsonWriter, ReadingWhatWasWrittenGivesItBack) {
  const std::vector<std::string> texts = {
      R"({"id":1,"op":"send","body":"line\nnext \"q\" \\ é","files":[],"n":null,"x":-9223372036854775808})",
      R"([1.5,-0.25,1e+20,{"a":{"b":[[],{}]}}])",
      R"("\u0000\u001f")",
  };
  // Only texts already in compact form can come back equal, hence no spaces and 1e+20 with its
  // plus sign.
  for (const auto& t : texts) EXPECT_EQ(compact(read<nlohmann::ordered_json>(t)), t);
}

}  // namespace
}  // namespace zn::json
