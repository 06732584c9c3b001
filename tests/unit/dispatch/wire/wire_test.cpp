#include "dispatch/wire/messages.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "dispatch/wire/frame.hpp"
#include "rt/error.hpp"

namespace zn::dispatch::wire {
namespace {

using Json = nlohmann::ordered_json;

// Writes append to `bytes` while reads move `pos` forward, so one object can serve both ends of a
// connection. Neither operation waits: what is to be read must have been written before.
struct MemStream {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  asio::awaitable<void> write_all(std::span<const uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return;
  }
  asio::awaitable<void> read_exact(std::span<uint8_t> out) {
    // Checked before copying, so a short read throws without moving `pos`.
    if (bytes.size() - pos < out.size()) throw Error("ended early");
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(pos), out.size(), out.begin());
    pos += out.size();
    co_return;
  }
  // The length is passed apart from the body and is not checked against it, which lets a test
  // announce a size that the body does not have.
  void put(uint32_t n, std::string_view body) {
    auto b = net::encode_frame_length(n);
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
  }
};

// Returns what the coroutine returns. `io.run()` comes back once the work is done, so `get` does
// not block, and it rethrows an exception from inside the coroutine; the tests that expect errors
// rely on this.
template <typename T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, std::move(a), asio::use_future);
  io.run();
  return fut.get();
}

// The error text of reading `text` with `parse`, its position cut off; "ok" when it reads.
template <typename Parse>
std::string error_of(Parse parse, std::string_view text) {
  // Only parse errors become text. Another exception passes through and fails the test.
  try {
    parse(text);
    return "ok";
  } catch (const json::ParseError& e) {
    return e.bare();
  }
}
std::string up_error(std::string_view text) { return error_of(parse_up, text); }
std::string down_error(std::string_view text) { return error_of(parse_down, text); }

TEST(Wire, WritesEveryKindInFieldOrder) {
  Status st;
  // Choices that are empty are still written as empty arrays, while an unset `allow_error` is left
  // out altogether; it is set further down to show the difference.
  st.actions = {"system.summary"};
  EXPECT_EQ(write_up(Up{Up::Beat{st}}),
            R"({"t":"beat","status":{"off":false,"actions":["system.summary"],"choices":{"hosts":[],"services":[],"apps":[]}}})");
  std::string hello = write_up(Up{Up::Hello{1, "0.12.11", "macos"}});
  EXPECT_EQ(hello, R"({"t":"hello","v":1,"version":"0.12.11","os":"macos"})");
  // 52 is 0x34, the length that the frame test below expects in the prefix of this same message.
  EXPECT_EQ(hello.size(), 52u);
  EXPECT_EQ(write_up(Up{Up::Pair{1, "ab", "n", "macos", "0.1"}}),
            R"({"t":"pair","v":1,"secret":"ab","name":"n","os":"macos","version":"0.1"})");
  EXPECT_EQ(write_up(Up{Up::Ack{"O1"}}), R"({"t":"ack","order":"O1"})");
  // An unset result or error leaves no key behind, rather than a null.
  EXPECT_EQ(write_up(Up{Up::Report{"O1", false, std::nullopt, std::nullopt}}), R"({"t":"report","order":"O1","ok":false})");
  EXPECT_EQ(write_up(Up{Up::Report{"O1", true, Json::parse(R"({"b":1,"a":[null]})"), std::nullopt}}),
            R"({"t":"report","order":"O1","ok":true,"result":{"b":1,"a":[null]}})");
  EXPECT_EQ(write_down(Down{Down::Revoked{}}), R"({"t":"revoked"})");
  EXPECT_EQ(write_down(Down{Down::Welcome{1}}), R"({"t":"welcome","v":1})");
  EXPECT_EQ(write_down(Down{Down::Order{"I", "app.logs", Json::parse(R"({"lines":2,"app":"x"})")}}),
            R"({"t":"order","id":"I","action":"app.logs","args":{"lines":2,"app":"x"}})");
  // Non-ASCII and "/" raw, control characters escaped, \u00xx in lower case.
  EXPECT_EQ(write_down(Down{Down::Refused{"é/\"\\\n\x1f\x7f"}}), "{\"t\":\"refused\",\"reason\":\"é/\\\"\\\\\\n\\u001f\x7f\"}");
  st.allow_error = "bad";
  EXPECT_EQ(status_text(st),
            R"({"off":false,"actions":["system.summary"],"choices":{"hosts":[],"services":[],"apps":[]},"allow_error":"bad"})");
}

// A report whose result is null is left out on purpose here: it reads back as no result and would
// not equal the original. An order's null args do survive.
TEST(Wire, RoundTrips) {
  Status st{true, {"a", "b"}, {{"h"}, {"s"}, {"p"}}, "err"};
  std::vector<Up> ups = {Up{Up::Pair{1, "00", "이름", "macos", "1"}}, Up{Up::Hello{2, "v", "o"}}, Up{Up::Beat{st}},
                         Up{Up::Ack{"X"}}, Up{Up::Report{"X", true, Json::parse("[1,\"a\"]"), std::nullopt}},
                         Up{Up::Report{"X", false, std::nullopt, "boom"}}};
  for (const auto& u : ups) EXPECT_EQ(parse_up(write_up(u)), u) << write_up(u);
  std::vector<Down> downs = {Down{Down::Paired{"AAAA-BBBB-CCCC-DDDD"}}, Down{Down::Welcome{1}}, Down{Down::Refused{"x"}},
                             Down{Down::Order{"I", "a", Json(nullptr)}}, Down{Down::Revoked{}}};
  for (const auto& d : downs) EXPECT_EQ(parse_down(write_down(d)), d) << write_down(d);
}

TEST(Wire, ReadingRules) {
  // Tag last, unknown members, unknown kinds, optional fields.
  EXPECT_EQ(parse_up(R"({"order":"A","x":[1],"t":"ack"})"), Up{Up::Ack{"A"}});
  // Kinds are matched with their case, so `Hello` is an unknown kind. It reads as `Other`, and the
  // fields that a hello would need are not asked for.
  EXPECT_EQ(parse_up(R"({"t":"Hello","v":1})"), Up{Up::Other{}});
  EXPECT_EQ(parse_up(R"({"t":"hello","v":2,"version":"x","os":"y"})"), (Up{Up::Hello{2, "x", "y"}}));
  // A null result counts as absent. For an order's args, further down, null is a value of its own
  // and is kept.
  EXPECT_EQ(parse_up(R"({"t":"report","order":"A","ok":true,"result":null})"),
            (Up{Up::Report{"A", true, std::nullopt, std::nullopt}}));
  EXPECT_EQ(parse_up(R"({"t":"report","order":"A","ok":false})"), (Up{Up::Report{"A", false, std::nullopt, std::nullopt}}));
  // All fields of a status may be missing and take their defaults, though the status itself has to
  // be there.
  EXPECT_EQ(parse_up(R"({"t":"beat","status":{}})"), Up{Up::Beat{Status{}}});
  Status only_hosts;
  only_hosts.choices.hosts = {"h"};
  EXPECT_EQ(parse_up(R"({"t":"beat","status":{"choices":{"hosts":["h"],"zz":1},"allow_error":null}})"),
            Up{Up::Beat{only_hosts}});
  EXPECT_EQ(parse_down(R"({"t":"revoked","reason":5,"x":{}})"), Down{Down::Revoked{}});
  EXPECT_EQ(parse_down(R"({"t":"nope","a":1})"), Down{Down::Other{}});
  EXPECT_EQ(parse_down(R"({"t":"order","id":"I","action":"a","args":null})"), (Down{Down::Order{"I", "a", Json(nullptr)}}));
  EXPECT_EQ(parse_down("{\"t\":\"welcome\",\"v\":1}\n"), Down{Down::Welcome{1}});
}

TEST(Wire, DecodingErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // An integer outside the range is an invalid value, while a fraction or a string is an invalid
  // type. 4294967296 is 2^32, one more than a u32 holds.
  const Case ups[] = {
      {"", "EOF while parsing a value"},
      {"[]", "invalid type: sequence, expected internally tagged enum Up"},
      {"\"x\"", "invalid type: string \"x\", expected internally tagged enum Up"},
      {R"({"v":1})", "missing field `t`"},
      {R"({"t":"ack","t":"ack","order":"A"})", "duplicate field `t`"},
      {R"({"t":"ack","order":"A","order":"B"})", "duplicate field `order`"},
      {R"({"t":"beat"})", "missing field `status`"},
      {R"({"t":"beat","status":null})", "invalid type: null, expected struct Status"},
      {R"({"t":"beat","status":{"off":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"t":"beat","status":{"actions":[],"actions":[]}})", "duplicate field `actions`"},
      {R"({"t":"beat","status":{"choices":"x"}})", "invalid type: string \"x\", expected struct Choices"},
      {R"({"t":"hello","v":-1,"version":"x","os":"y"})", "invalid value: integer `-1`, expected u32"},
      {R"({"t":"hello","v":4294967296,"version":"x","os":"y"})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"t":"hello","v":1.5,"version":"x","os":"y"})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"t":"hello","v":"1","version":"x","os":"y"})", "invalid type: string \"1\", expected u32"},
      {R"({"t":"pair","v":1,"secret":"s","name":"n","os":"o"})", "missing field `version`"},
      {R"({"t":"ack","order":"A"} x)", "trailing characters"},
  };
  for (const auto& c : ups) EXPECT_EQ(up_error(c.text), c.want) << c.text;
  // Args may be null but not missing.
  EXPECT_EQ(down_error(R"({"t":"order","id":"I","action":"a"})"), "missing field `args`");
  EXPECT_EQ(down_error("1"), "invalid type: integer `1`, expected internally tagged enum Down");
  // 127 levels read; 128 do not.
  auto nested = [](int levels) {
    // The object is the first level and the loops add `levels - 1` arrays, so 127 means 126 arrays
    // inside it. The nesting sits in an unknown member, which shows that skipped values count
    // towards the limit too.
    std::string s = R"({"t":"ack","order":"A","x":)";
    for (int i = 1; i < levels; ++i) s += "[";
    s += "1";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  EXPECT_EQ(up_error(nested(127)), "ok");
  EXPECT_EQ(up_error(nested(128)), "recursion limit exceeded");
}

TEST(Wire, FramesAtTheLimits) {
  // Exactly the limit reads: a report whose result is a long string.
  std::string head = R"({"t":"report","order":"A","ok":true,"result":")";
  // The 2 stands for the closing quote and brace, so the body is exactly as long as the limit.
  std::string body = head + std::string(net::kMaxFrameBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(body.size(), net::kMaxFrameBytes);
  MemStream s;
  s.put(static_cast<uint32_t>(body.size()), body);
  auto up = run(read_up_frame(s));
  EXPECT_EQ(std::get<Up::Report>(up.kind).result->get<std::string>().size(), body.size() - head.size() - 2);

  // One byte more is refused before any of the body is read.
  MemStream big;
  // Only two bytes follow the false length. A reader that went on to the body would fail with
  // "ended early" instead of the size error.
  big.put(net::kMaxFrameBytes + 1, "{}");
  try {
    run(read_up_frame(big));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "frame of 4194305 bytes is too large");
  }
  // Just the four bytes of the length were taken.
  EXPECT_EQ(big.pos, 4u);

  MemStream empty;
  // A length of 0 is accepted as a frame; it is the JSON reader that then refuses the empty text,
  // hence the other exception type.
  empty.put(0, "");
  try {
    run(read_down_frame(empty));
    FAIL();
  } catch (const json::ParseError& e) {
    EXPECT_EQ(e.bare(), "EOF while parsing a value");
  }
}

TEST(Wire, FramesRoundTripOnAStream) {
  MemStream s;
  // The coroutine reaches `s` through the lambda object, which must outlive it. That holds here
  // because the temporary lasts until the end of the full expression, and `run` finishes inside
  // it.
  run([&]() -> asio::awaitable<void> {
    co_await write_up_frame(s, Up{Up::Hello{1, "0.12.11", "macos"}});
    co_await write_down_frame(s, Down{Down::Revoked{}});
  }());
  ASSERT_GE(s.bytes.size(), 4u);
  // The length comes first as four bytes, the highest first: 52 is 00 00 00 34 in hex.
  EXPECT_EQ((std::vector<uint8_t>(s.bytes.begin(), s.bytes.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 0x34}));
  EXPECT_EQ(run(read_up_frame(s)), (Up{Up::Hello{1, "0.12.11", "macos"}}));
  EXPECT_EQ(run(read_down_frame(s)), Down{Down::Revoked{}});
}

// Strings are shown in quotes and args as compact JSON; a kind without fields is only its name,
// with no braces.
TEST(Wire, DescribesDownForPeople) {
  EXPECT_EQ(describe(Down{Down::Refused{"denied"}}), "Refused { reason: \"denied\" }");
  EXPECT_EQ(describe(Down{Down::Welcome{1}}), "Welcome { v: 1 }");
  EXPECT_EQ(describe(Down{Down::Revoked{}}), "Revoked");
  EXPECT_EQ(describe(Down{Down::Order{"I", "a", Json::object()}}), "Order { id: \"I\", action: \"a\", args: {} }");
}

}  // namespace
}  // namespace zn::dispatch::wire
