/*
 * Pins down the strict JSON reader: its syntax errors with line and column, its depth and value
 * limits, and its rules for integers, records, word variants and tagged records. Most tests are
 * tables of input text and exact message, run through one helper that reads the text as a chosen
 * type. The small record types here show how a reader is written: open the value as an object or
 * record, ask for fields, then call finish. Problems with fields are held back until then, so the
 * one met first in the text can win.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <array>

namespace zn::json {
namespace {

// The full error text of reading `text` as T, or "ok".
template <typename T>
std::string outcome(std::string_view text) {
  // The value is thrown away; only success or the message counts. Exceptions other than ParseError
  // are not caught and fail the test.
  try {
    (void)read<T>(text);
    return "ok";
  } catch (const ParseError& e) {
    return e.message();
  }
}

// The message is compared whole, so a change of wording or position in the reader breaks the case.
struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(JsonSyntax, ErrorsCarryTextAndPosition) {
  const std::vector<SyntaxCase> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1}x", "trailing characters at line 1 column 8"},
      {"{\"a\":1} {", "trailing characters at line 1 column 9"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{a:1}", "key must be a string at line 1 column 2"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"x", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\n\n  x", "expected value at line 3 column 3"},
      {"{\"a\":\n1,\n}", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<nlohmann::ordered_json>(c.text), c.error) << c.text;
}

TEST(JsonSyntax, AcceptsWhiteSpaceAroundAndValidEscapes) {
  auto v = read<nlohmann::ordered_json>(" \r\n\t{\"a\":\"\\u00e9\\ud83d\\ude00\\n\\/\",\"b\":[-0.5,1e2,-3]} \n\r\t");
  EXPECT_EQ(v["a"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80\n/");
  EXPECT_EQ(v["b"][2].get<int64_t>(), -3);
  EXPECT_EQ(v["b"][1].get<double>(), 100.0);
}

TEST(JsonSyntax, NestingStopsAt128Levels) {
  // 127 open levels are the most that are read; the bracket that would open level 128 is refused,
  // hence column 128 below.
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome<nlohmann::ordered_json>(ok), "ok");
  std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(outcome<nlohmann::ordered_json>(deep), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  // Each opening takes 5 bytes, so the 128th brace is byte 127 * 5 + 1 = 636. The objects are left
  // unclosed, which does not matter because the reader stops at that brace.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(outcome<nlohmann::ordered_json>(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonSyntax, AValueLimitCountsValuesNotKeys) {
  struct Case {
    std::string text;
    size_t max_values;
    std::string error;  // empty: read
  };
  // Containers count as values too: [1,2,3] is four, the list and its three numbers, so with a
  // limit of 3 the last number fails at byte 6. In the object case the object, 1, the list and 2
  // make four, and the keys add nothing. A limit of 0 means no value at all, not no limit.
  const std::vector<Case> cases = {
      {"[1,2,3]", 4, ""},
      {"[1,2,3]", 3, "more than 3 values at line 1 column 6"},
      {R"({"a":1,"b":[2]})", 4, ""},
      {R"({"a":1,"b":[2]})", 3, "more than 3 values at line 1 column 13"},
      {"\n 7", 0, "more than 0 values at line 2 column 2"},
  };
  for (const auto& c : cases) {
    // Stays empty when parsing succeeds, which is how the table marks a text that is read.
    std::string got;
    try {
      (void)Document::parse(c.text, c.max_values);
    } catch (const ParseError& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.error) << c.text << " / " << c.max_values;
  }
}

// The check made before parsers without a limit refuses exactly what the reader refuses for depth.
TEST(JsonSyntax, TheDepthCheckAgreesWithTheReader) {
  // Builds n openings, the inner text and n closings, so the depth is n plus whatever the inner
  // text opens.
  auto nest = [](int n, std::string_view open, std::string_view inner, std::string_view close) {
    std::string s;
    for (int i = 0; i < n; ++i) s += open;
    s += inner;
    for (int i = 0; i < n; ++i) s += close;
    return s;
  };
  // The pairs of 127 and 128 sit on both sides of the limit. With 126 lists, the inner object
  // makes level 127, so counting even one bracket inside its string would wrongly refuse it. In
  // the escaped backslash case the list and 127 objects make 128 levels; a check that took the
  // key's closing quote as escaped would lose track of the strings and miscount.
  const std::vector<std::string> cases = {
      nest(127, "[", "", "]"),
      nest(128, "[", "", "]"),
      nest(127, "{\"a\":", "1", "}"),
      nest(128, "{\"a\":", "1", "}"),
      nest(126, "[", "{\"k\":\"[[[[\"}", "]"),       // brackets in a string do not count
      nest(126, "[", "{\"k\":\"\\\"[[\"}", "]"),    // nor after an escaped quote
      "[" + nest(127, "{\"\\\\\":", "0", "}") + "]",  // an escaped backslash ends its key
      std::string(100000, '['),
  };
  for (const auto& text : cases) {
    // The reader's own answer is the measure. Other errors do not count as refusal for depth, so
    // the two may differ on bad syntax but not on nesting.
    const bool refused = outcome<nlohmann::ordered_json>(text).starts_with("recursion limit exceeded");
    EXPECT_EQ(too_deep(text), refused) << text.substr(0, 80);
  }
}

TEST(JsonScalars, IntegersAreStrictAboutTypeAndRange) {
  // One text is read as four integer types, with the expected outcome for each.
  struct Case {
    std::string text;
    std::string u64, u32, i64, u16;
  };
  // A wrong kind of value gives "invalid type", a whole number out of range "invalid value". The
  // large numbers sit at the edges: 65536 is the first too big for u16, 4294967296 for u32 and
  // 9223372036854775808 (2 to the 63rd) for i64, though u64 still takes it. 1e2 is refused
  // although it equals 100, because an exponent makes it floating point. For scalars the column is
  // that of the last byte, for a list or map that of its opening bracket.
  const std::vector<Case> cases = {
      {"5", "ok", "ok", "ok", "ok"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3",
       "invalid type: string \"5\", expected u32 at line 1 column 3",
       "invalid type: string \"5\", expected i64 at line 1 column 3",
       "invalid type: string \"5\", expected u16 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2",
       "invalid value: integer `-1`, expected u32 at line 1 column 2", "ok",
       "invalid value: integer `-1`, expected u16 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 3",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 3",
       "invalid type: floating point `1.5`, expected u16 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u64 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u32 at line 1 column 3",
       "invalid type: floating point `100.0`, expected i64 at line 1 column 3",
       "invalid type: floating point `100.0`, expected u16 at line 1 column 3"},
      {"65536", "ok", "ok", "ok", "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"4294967295", "ok", "ok", "ok", "invalid value: integer `4294967295`, expected u16 at line 1 column 10"},
      {"4294967296", "ok", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", "ok",
       "invalid value: integer `4294967296`, expected u16 at line 1 column 10"},
      {"9223372036854775808", "ok",
       "invalid value: integer `9223372036854775808`, expected u32 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
       "invalid value: integer `9223372036854775808`, expected u16 at line 1 column 19"},
      {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20",
       "invalid value: integer `-9223372036854775808`, expected u32 at line 1 column 20", "ok",
       "invalid value: integer `-9223372036854775808`, expected u16 at line 1 column 20"},
      {"null", "invalid type: null, expected u64 at line 1 column 4", "invalid type: null, expected u32 at line 1 column 4",
       "invalid type: null, expected i64 at line 1 column 4", "invalid type: null, expected u16 at line 1 column 4"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4",
       "invalid type: boolean `true`, expected u32 at line 1 column 4",
       "invalid type: boolean `true`, expected i64 at line 1 column 4",
       "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u64 at line 1 column 2",
       "invalid type: sequence, expected u32 at line 1 column 2",
       "invalid type: sequence, expected i64 at line 1 column 2",
       "invalid type: sequence, expected u16 at line 1 column 2"},
      {"{}", "invalid type: map, expected u64 at line 1 column 1", "invalid type: map, expected u32 at line 1 column 1",
       "invalid type: map, expected i64 at line 1 column 1", "invalid type: map, expected u16 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<uint64_t>(c.text), c.u64) << c.text;
    EXPECT_EQ(outcome<uint32_t>(c.text), c.u32) << c.text;
    EXPECT_EQ(outcome<int64_t>(c.text), c.i64) << c.text;
    EXPECT_EQ(outcome<uint16_t>(c.text), c.u16) << c.text;
  }
  EXPECT_EQ(read<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(read<int64_t>("-9223372036854775808"), INT64_MIN);
  // This is one more than the largest u64, so it is kept as floating point and refused for its
  // type, not its range. Checking just the start leaves the printed digits open.
  EXPECT_EQ(outcome<uint64_t>("18446744073709551616").rfind("invalid type: floating point `", 0), 0u);
  // Minus zero has no integer form that keeps its sign, so it counts as floating point.
  EXPECT_EQ(outcome<int64_t>("-0"), "invalid type: floating point `-0.0`, expected i64 at line 1 column 2");
}

TEST(JsonScalars, OtherTypesNameWhatTheyExpected) {
  EXPECT_EQ(outcome<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
  EXPECT_EQ(outcome<std::string>("null"), "invalid type: null, expected a string at line 1 column 4");
  EXPECT_EQ(outcome<bool>("\"true\""), "invalid type: string \"true\", expected a boolean at line 1 column 6");
  EXPECT_EQ(outcome<std::vector<std::string>>("\"a\""), "invalid type: string \"a\", expected a sequence at line 1 column 3");
  // The error names the type of the element and points at the element, byte 6, not at the list.
  EXPECT_EQ(outcome<std::vector<std::string>>("[\"a\",1]"), "invalid type: integer `1`, expected a string at line 1 column 6");
  // Special characters of the offending text are escaped in the message.
  EXPECT_EQ(outcome<bool>(R"("a\"b\\c\n\u0001")"),
            "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected a boolean at line 1 column 17");
  // An optional takes null as unset, while the plain string above refuses it.
  EXPECT_EQ(read<std::optional<std::string>>("null"), std::nullopt);
}

TEST(JsonScalars, ValuesWithoutTextHaveNoPositionAndNullIsUnitValue) {
  // read_value works on a value already built, so there is no line or column to give, and null is
  // called "unit value" here where text reading says "null".
  try {
    (void)read_value<std::string>(nullptr);
    // Reached only if nothing was thrown; without it a reader that accepted the value would pass.
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "invalid type: unit value, expected a string");
    EXPECT_FALSE(e.has_position());
  }
  try {
    (void)read_value<uint64_t>(-1);
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "invalid value: integer `-1`, expected u64");
  }
  try {
    (void)read_value<uint64_t>(1.5);
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.message(), "invalid type: floating point `1.5`, expected u64");
  }
  // The literal is a signed int, so a signed value must be accepted for u64 as long as it is not
  // negative.
  EXPECT_EQ(read_value<uint64_t>(100000), 100000u);
}

// ---- records ----

struct Attachment {
  std::string name;
  std::string content;
  std::optional<std::string> path;

  // The three calls differ in what they allow. req needs the key, def falls back only when the key
  // is missing and still refuses null, and opt takes both a missing key and null as unset. A bad
  // field does not stop the function at once; finish must come last, because it throws what was
  // found.
  static Attachment from_json(const Value& v) {
    auto o = v.object("struct Attachment");
    Attachment a;
    a.name = o.req<std::string>("name");
    a.content = o.def<std::string>("content", "");
    a.path = o.opt<std::string>("path");
    o.finish();
    return a;
  }
};

struct RecordCase {
  std::string text;
  std::string error;
};

TEST(JsonRecords, FieldRulesAndTheFirstProblemWins) {
  // A missing field is reported at the closing brace, since only there is it known to be missing.
  // A duplicate is reported at the end of the second key, before its value is read: in
  // {"name":"a","name":"b"} that key ends at byte 18, and the same column comes out when the
  // second value is a wrong 5.
  const std::vector<RecordCase> cases = {
      {R"({"name":"a"})", "ok"},
      {R"({"name":"a","path":null})", "ok"},
      {R"({"zz":1,"zz":{"x":[]},"name":"a"})", "ok"},  // unknown keys, even repeated, are skipped
      {R"({})", "missing field `name` at line 1 column 2"},
      {R"({"content":"x"})", "missing field `name` at line 1 column 15"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"name":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"({"name":"a","content":null})", "invalid type: null, expected a string at line 1 column 26"},
      // The problem met first in the text is the one reported.
      {R"({"name":"a","path":5,"name":"b"})", "invalid type: integer `5`, expected a string at line 1 column 20"},
      {R"({"name":"a","name":5})", "duplicate field `name` at line 1 column 18"},
      {R"({"path":5})", "invalid type: integer `5`, expected a string at line 1 column 9"},
      {R"("x")", "invalid type: string \"x\", expected struct Attachment at line 1 column 3"},
      {R"([])", "invalid type: sequence, expected struct Attachment at line 1 column 1"},
      {"{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}", "duplicate field `name` at line 3 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Attachment>(c.text), c.error) << c.text;

  // From a parsed value the same rules hold, in the value's key order, without positions.
  auto value_outcome = [](const nlohmann::ordered_json& j) -> std::string {
    try {
      (void)read_value<Attachment>(j);
      return "ok";
    } catch (const ParseError& e) {
      return e.message();
    }
  };
  // name is asked for first, yet path's error is reported because path comes first in the value.
  // The next check swaps the keys and gets the other error.
  EXPECT_EQ(value_outcome(nlohmann::ordered_json::parse(R"({"path":5,"name":1})")),
            "invalid type: integer `5`, expected a string");
  EXPECT_EQ(value_outcome(nlohmann::ordered_json::parse(R"({"name":1,"path":5})")),
            "invalid type: integer `1`, expected a string");
  // The nested value under the unknown key x is passed over; the wrong type of content then wins
  // over the missing name.
  EXPECT_EQ(value_outcome(nlohmann::ordered_json::parse(R"({"x":[1,{"y":2}],"content":[]})")),
            "invalid type: sequence, expected a string");
  EXPECT_EQ(value_outcome(nlohmann::ordered_json::parse(R"({"content":"c"})")), "missing field `name`");
  EXPECT_EQ(value_outcome(nlohmann::ordered_json::parse(R"({"name":null})")),
            "invalid type: unit value, expected a string");

  // The text may give the fields in a different order from the one the reader asks in.
  auto a = read<Attachment>(R"({"path":"/p","name":"n"})");
  EXPECT_EQ(a.name, "n");
  EXPECT_EQ(a.content, "");
  EXPECT_EQ(a.path, "/p");
}

// Missing fields are reported in the order the reader asks for them, after every other problem.
struct Message {
  std::string id, from, to, body;
  // This initial value is no fallback for the text: wake is read with req, so leaving it out is an
  // error.
  bool wake = true;
  int64_t sent_at = 0;
  std::vector<Attachment> files;

  // The order of the req calls is visible from outside, because it decides which of several
  // missing fields is named. Moving a line changes the error messages.
  static Message from_json(const Value& v) {
    auto o = v.object("struct Message");
    Message m;
    m.id = o.req<std::string>("id");
    m.from = o.req<std::string>("from");
    m.to = o.req<std::string>("to");
    m.body = o.req<std::string>("body");
    m.wake = o.req<bool>("wake");
    m.sent_at = o.req<int64_t>("sent_at");
    m.files = o.def<std::vector<Attachment>>("files", {});
    o.finish();
    return m;
  }
};

TEST(JsonRecords, MissingFieldsInDeclarationOrderAndNestedErrors) {
  // In the first case body and wake are both missing, and body is named because it is asked for
  // first. A string in sent_at is reported even though id and others are missing too. Errors
  // inside files keep their own place: the attachment without a name fails at its own closing
  // brace, not at the end of the message. A null files is refused, since the default covers just a
  // missing key.
  const std::vector<RecordCase> cases = {
      {R"({"sent_at":1,"to":"t","id":"i","from":"f"})", "missing field `body` at line 1 column 42"},
      {R"({"wake":true,"sent_at":1,"body":"b","id":"i","from":"f"})", "missing field `to` at line 1 column 56"},
      {R"({"sent_at":"1"})", "invalid type: string \"1\", expected i64 at line 1 column 14"},
      {R"({"id":"i","from":"f","to":"t","body":"b","wake":true,"sent_at":1,"files":[{"content":"c"}]})",
       "missing field `name` at line 1 column 89"},
      {R"({"id":"i","from":"f","to":"t","body":"b","wake":true,"sent_at":1,"files":[{"name":"a"},{"name":1}]})",
       "invalid type: integer `1`, expected a string at line 1 column 96"},
      {R"({"id":"i","from":"f","to":"t","body":"b","wake":true,"sent_at":1,"files":null})",
       "invalid type: null, expected a sequence at line 1 column 77"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Message>(c.text), c.error) << c.text;
}

// A record that may also come as an array of its values in field order.
struct Presence {
  std::vector<std::string> sessions, known, kept;
  static Presence from_json(const Value& v) {
    // record also accepts a list, where the first field asked for takes the first element and so
    // on. The order of the calls below is thus part of the format.
    auto o = v.record("struct Presence with 3 elements", 3);
    Presence p;
    p.sessions = o.req<std::vector<std::string>>("sessions");
    p.known = o.req<std::vector<std::string>>("known");
    p.kept = o.def<std::vector<std::string>>("kept", {});
    o.finish();
    return p;
  }
};

TEST(JsonRecords, ArrayFormTakesFieldsInOrder) {
  // The list may stop after two elements because kept has a default. One element is too few, as
  // known is required, and four are more than the count given to record. Both give "invalid
  // length", whereas the object form names the missing field.
  auto p = read<Presence>(R"([["s"],["k"]])");
  EXPECT_EQ(p.sessions, std::vector<std::string>{"s"});
  EXPECT_EQ(p.known, std::vector<std::string>{"k"});
  EXPECT_TRUE(p.kept.empty());
  EXPECT_EQ(read<Presence>(R"([[],[],["x"]])").kept, std::vector<std::string>{"x"});
  EXPECT_EQ(outcome<Presence>(R"([["s"]])"), "invalid length 1, expected struct Presence with 3 elements at line 1 column 7");
  EXPECT_EQ(outcome<Presence>(R"([[],[],[],[]])"),
            "invalid length 4, expected struct Presence with 3 elements at line 1 column 13");
  EXPECT_EQ(outcome<Presence>(R"({"sessions":[]})"), "missing field `known` at line 1 column 15");
}

// ---- variants and tags ----

constexpr std::array<std::string_view, 4> tiers = {"push", "turn", "pull", "none"};

// The index is the word's place in tiers, so reordering that array changes what each index means.
struct Tier {
  size_t index = 0;
  static Tier from_json(const Value& v) { return {v.variant(tiers)}; }
};

TEST(JsonVariants, WordsAndTheirOtherForms) {
  // A word may stand alone or be the single key of an object whose value is null. Case matters,
  // and a bare index is refused when the value is read directly, unlike in the tagged records
  // further down.
  EXPECT_EQ(read<Tier>(R"("pull")").index, 2u);
  EXPECT_EQ(read<Tier>(R"({"pull":null})").index, 2u);
  EXPECT_EQ(outcome<Tier>(R"("Pull")"),
            "unknown variant `Pull`, expected one of `push`, `turn`, `pull`, `none` at line 1 column 6");
  EXPECT_EQ(outcome<Tier>("2"), "invalid type: integer `2`, expected string or map at line 1 column 1");
  EXPECT_EQ(outcome<Tier>(R"({"pull":{}})"), "invalid type: map, expected unit variant at line 1 column 9");
  EXPECT_EQ(outcome<Tier>(R"({})"), "invalid value: map, expected map with a single key at line 1 column 1");
  // With a single word the text is just that word in backquotes, with no list around it.
  const std::array<std::string_view, 1> one = {"a"};
  EXPECT_EQ(expected_one_of(one), "`a`");
}

// An internally tagged enumeration read the way frames are: the tag anywhere, the rest set aside.
struct Frame {
  size_t kind = 0;
  // Set only for the first kind; a frame of the other kind leaves it unset.
  std::optional<uint32_t> proto;
  std::string team;
  size_t tier = 0;

  static Frame from_json(const Value& v) {
    auto o = v.record("internally tagged enum Frame", 0);
    Frame f;
    // The tag has to be read before the other fields, since it decides which of them are asked
    // for. Its result is the word's place in the list, so 0 is "hello".
    f.kind = o.tag("t", {"hello", "ack"});
    if (f.kind == 0) {
      // The count includes the tag, so it is one more than the number in the message:
      // ["hello",4,"y"] has three elements for two fields.
      o.expect_fields("struct variant Frame::Hello with 2 elements", 3);
      f.proto = o.req<uint32_t>("proto");
      f.team = o.req<std::string>("team");
    } else {
      o.expect_fields("struct variant Frame::Ack with 1 element", 2);
      f.tier = o.req<Tier>("tier").index;
    }
    o.finish();
    return f;
  }
};

TEST(JsonVariants, TaggedRecords) {
  // The tag comes last in the text here, so the fields before it must be kept until the kind is
  // known.
  auto f = read<Frame>(R"({"proto":1,"team":"x","t":"hello"})");
  EXPECT_EQ(f.kind, 0u);
  EXPECT_EQ(f.proto, 1u);
  EXPECT_EQ(f.team, "x");
  auto g = read<Frame>(R"(["hello",4,"y"])");
  EXPECT_EQ(g.proto, 4u);
  EXPECT_EQ(g.team, "y");
  // Inside content set aside by a tag, a variant's index is accepted too.
  EXPECT_EQ(read<Frame>(R"({"t":"ack","tier":2})").tier, 2u);
  // The empty object is accepted as the variant's content here, while the same form is refused
  // when a Tier is read directly.
  EXPECT_EQ(read<Frame>(R"({"t":"ack","tier":{"none":{}}})").tier, 3u);

  // Once fields are set aside, their exact place is lost and errors point at the end of the
  // record: the tier 7 stands at byte 19 but is reported at byte 26, the closing brace. A repeated
  // tag is the exception, caught at its second key, byte 16. Unknown keys are skipped even when
  // repeated.
  const std::vector<RecordCase> cases = {
      {R"({"t":"bye"})", "unknown variant `bye`, expected one of `hello`, `ack` at line 1 column 11"},
      {R"({"t":"Hello"})", "unknown variant `Hello`, expected one of `hello`, `ack` at line 1 column 13"},
      {R"({"t":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 7"},
      {R"({"team":"x"})", "missing field `t` at line 1 column 12"},
      {R"({"t":"hello","t":"hello"})", "duplicate field `t` at line 1 column 16"},
      {R"({"t":"hello","team":"x"})", "missing field `proto` at line 1 column 24"},
      {R"({"t":"hello","team":"x","proto":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
      {R"({"t":"ack","tier":7,"x":1})", "invalid value: integer `7`, expected variant index 0 <= i < 4 at line 1 column 26"},
      {R"({"t":"ack","tier":"Pull"})",
       "unknown variant `Pull`, expected one of `push`, `turn`, `pull`, `none` at line 1 column 25"},
      {R"({"t":"ack","tier":"pull","x":1,"x":2})", "ok"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Frame at line 1 column 1"},
      {R"(["hello",1])", "invalid length 2, expected struct variant Frame::Hello with 2 elements at line 1 column 11"},
      {R"([])", "invalid length 0, expected internally tagged enum Frame at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Frame>(c.text), c.error) << c.text;
}

// A request line: `id` read in place, `op` a tag over the rest.
struct Line {
  uint64_t id = 0;
  size_t op = 0;
  bool all = false;
  static Line from_json(const Value& v) {
    auto o = v.object("struct Line");
    Line l;
    l.id = o.req<uint64_t>("id");
    // Unlike the tag of Frame, this one may also be given as an index, so "op":1 means "team".
    l.op = o.tag("op", {"who", "team"}, true);
    // all is asked for only with "who". With "team" it is an unknown key, so even a wrong type
    // there is ignored.
    if (l.op == 0) l.all = o.def<bool>("all", false);
    o.finish();
    return l;
  }
};

TEST(JsonVariants, RequestLinesReadIdFirst) {
  // Errors in id point at the value itself, byte 9 for the string "9", while a bad op or all is
  // reported at the closing brace: "nope" ends at byte 19 and the error gives 20. An unknown op is
  // named only after id has been read without trouble.
  const std::vector<RecordCase> cases = {
      {R"({"id":5})", "missing field `op` at line 1 column 8"},
      {R"({"op":"who"})", "missing field `id` at line 1 column 12"},
      {R"({"id":"9","op":"who"})", "invalid type: string \"9\", expected u64 at line 1 column 9"},
      {R"({"id":1,"id":2,"op":"who"})", "duplicate field `id` at line 1 column 12"},
      {R"({"id":1,"op":"nope"})", "unknown variant `nope`, expected one of `who`, `team` at line 1 column 20"},
      {R"({"id":1,"op":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 15"},
      {R"({"id":1,"op":"who","all":null})", "invalid type: null, expected a boolean at line 1 column 30"},
      {R"({"id":1,"Op":"who"})", "missing field `op` at line 1 column 19"},
      {"[]", "invalid type: sequence, expected struct Line at line 1 column 1"},
      {R"({"id":1,"op":"team","all":5})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Line>(c.text), c.error) << c.text;
  // op stands before id in the text, which makes no difference to the result.
  EXPECT_EQ(read<Line>(R"({"op":1,"id":3})").op, 1u);
}

TEST(JsonVariants, TopLevelIdRecovery) {
  struct Case {
    std::string text;
    std::optional<uint64_t> id;
  };
  // The number is found even when the rest of the request would be refused, as with the unknown op
  // in the first case. The whole text must still be valid JSON, so a trailing x or a missing brace
  // gives nothing, and so do a negative number, a string and 1.0. A repeated id gives the last
  // one, where reading a Line would fail.
  const std::vector<Case> cases = {
      {R"({"id":7,"op":"nope"})", 7},
      {R"( {"id":18446744073709551615} )", UINT64_MAX},
      {R"({"id":1,"id":9})", 9},
      {R"({"id":-1,"op":"who"})", std::nullopt},
      {R"({"id":"9","op":"who"})", std::nullopt},
      {R"({"id":1.0})", std::nullopt},
      {R"({"id":7} x)", std::nullopt},
      {R"({"id":7)", std::nullopt},
      {R"([7])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(top_level_u64(c.text, "id"), c.id) << c.text;
}

TEST(JsonValues, AnyValueKeepsOrderAndLaterDuplicatesReplace) {
  auto v = read<nlohmann::ordered_json>(R"({"b":1,"a":[true,null,"x"],"b":2})");
  // The repeated b takes the new value but keeps its first place, ahead of a. Records are stricter
  // and refuse a repeated known field.
  EXPECT_EQ(v.dump(), R"({"b":2,"a":[true,null,"x"]})");
  auto m = read<std::map<std::string, int>>(R"({"k":1,"k":2})");
  EXPECT_EQ(m.at("k"), 2);
  using Map = std::map<std::string, int>;
  EXPECT_EQ(outcome<Map>("[]"), "invalid type: sequence, expected a map at line 1 column 1");
}

}  // namespace
}  // namespace zn::json

namespace zn::json {
namespace {

TEST(JsonRecordsDeathTest, AReaderThatForgetsFinishIsCaughtInDebugBuilds) {
  // This style runs the test binary again for the child process instead of carrying on after a
  // bare fork, which is more reliable when threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Asks for a string as a number and then drops the reader. Without finish that problem would go
  // unnoticed, which is what the debug check is there to catch.
  auto forgetful = [] {
    auto doc = Document::parse(R"({"a":"x"})");
    auto o = doc.root().object("struct A");
    (void)o.req<uint64_t>("a");
  };
  // Where NDEBUG is defined, the macro just runs the statement and expects no death, so forgetful
  // must also return normally there.
  EXPECT_DEBUG_DEATH(forgetful(), "without calling finish");
}

}  // namespace
}  // namespace zn::json
