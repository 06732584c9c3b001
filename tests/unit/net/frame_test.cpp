/*
 * Checks how JSON messages are framed on a byte stream: four length bytes, the highest first, then
 * that many bytes of text. MemStream takes the place of a connection: write_frame appends to its
 * bytes and read_frame takes them back from pos onwards, so one stream can carry several frames in
 * order. run drives a coroutine to its end and hands on its result or exception, and error_of
 * turns a failed read into text that the tests compare.
 */
#include "net/frame.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <string>
#include <vector>

#include "rt/error.hpp"

namespace zn::net {
namespace {

// An in-memory stream direction: bytes go in, reads take them back, and a read past the end fails as a
// finished stream does.
struct MemStream {
  std::vector<uint8_t> bytes;
  size_t pos = 0;
  size_t reads = 0;

  asio::awaitable<void> write_all(std::span<const uint8_t> data) {
    bytes.insert(bytes.end(), data.begin(), data.end());
    co_return;
  }
  asio::awaitable<void> read_exact(std::span<uint8_t> out) {
    // Counted before the check, so a read that fails counts too. The limit test relies on this to
    // show that only the length was asked for.
    ++reads;
    if (bytes.size() - pos < out.size()) throw Error("ended early");
    std::copy_n(bytes.begin() + static_cast<ptrdiff_t>(pos), out.size(), out.begin());
    pos += out.size();
    co_return;
  }
  void put_length(uint32_t n) {
    auto b = encode_frame_length(n);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  void put_text(std::string_view s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
};

template <typename F>
auto run(F f) {
  // Each call has its own context. io.run returns once the coroutine has finished, so get does not
  // wait and rethrows what the coroutine threw. f must live until then, because the coroutine
  // reaches its captures through the closure.
  asio::io_context io;
  auto fut = asio::co_spawn(io, f(), asio::use_future);
  io.run();
  return fut.get();
}

struct Rec {
  std::string t;
  static Rec from_json(const json::Value& v) {
    auto o = v.object("struct Rec");
    Rec r;
    r.t = o.req<std::string>("t");
    o.finish();
    return r;
  }
};

std::string error_of(MemStream& s) {
  try {
    run([&]() -> asio::awaitable<Rec> { co_return co_await read_frame<Rec>(s); });
  } catch (const Error& e) {
    return e.message();
  }
  return "no error";
}

TEST(Frame, RoundTripsSeveralFramesBackToBack) {
  MemStream s;
  run([&]() -> asio::awaitable<void> {
    co_await write_frame(s, R"({"t":"a"})");
    co_await write_frame(s, R"({"t":"bé/"})");
  });
  // The first text is 9 bytes. The second has 8 bytes of JSON around b, the two bytes of é and the
  // slash, which makes 12.
  ASSERT_EQ(s.bytes.size(), 4u + 9 + 4 + 12);
  EXPECT_EQ(s.bytes[3], 9);
  auto a = run([&]() -> asio::awaitable<Rec> { co_return co_await read_frame<Rec>(s); });
  auto b = run([&]() -> asio::awaitable<Rec> { co_return co_await read_frame<Rec>(s); });
  EXPECT_EQ(a.t, "a");
  EXPECT_EQ(b.t, "bé/");
  EXPECT_EQ(error_of(s), "ended early");  // the peer finished between frames
}

TEST(Frame, LengthLimitIsInclusiveAndCheckedBeforeTheBody) {
  std::array<uint8_t, 4> at = encode_frame_length(kMaxFrameBytes);
  EXPECT_EQ(decode_frame_length(at), 4'194'304u);
  MemStream s;
  s.put_length(kMaxFrameBytes + 1);
  EXPECT_EQ(error_of(s), "frame of 4194305 bytes is too large");
  EXPECT_EQ(s.reads, 1u);  // the body was never asked for
  MemStream big;
  big.put_length(0xffffffffu);
  EXPECT_EQ(error_of(big), "frame of 4294967295 bytes is too large");
}

TEST(Frame, AFrameOfTheLimitIsRead) {
  MemStream s;
  // The JSON around the value takes 8 bytes, so a value of the limit less 8 makes a frame exactly
  // at the limit, which must still pass.
  std::string text = R"({"t":")" + std::string(kMaxFrameBytes - 8, 'x') + R"("})";
  ASSERT_EQ(text.size(), kMaxFrameBytes);
  run([&]() -> asio::awaitable<void> { co_await write_frame(s, text); });
  auto r = run([&]() -> asio::awaitable<Rec> { co_return co_await read_frame<Rec>(s); });
  EXPECT_EQ(r.t.size(), kMaxFrameBytes - 8);
}

TEST(Frame, BodyErrors) {
  struct Case {
    std::string body;
    std::string starts;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {" {\"t\":\"a\"} \r\n\t", "no error"},
      {"{\"t\":\"a\"}x", "trailing characters"},
      {std::string(128, '[') + std::string(128, ']'), "recursion limit exceeded"},
      {"{}", "missing field `t`"},
  };
  for (const auto& c : cases) {
    MemStream s;
    s.put_length(static_cast<uint32_t>(c.body.size()));
    s.put_text(c.body);
    EXPECT_EQ(error_of(s).rfind(c.starts, 0), 0u) << c.body.substr(0, 20) << " -> " << error_of(s);
  }
}

TEST(Frame, TruncatedBodyIsTheStreamsError) {
  MemStream s;
  // Ten bytes are announced and four follow, so the stream's own error comes out and not a
  // parser's complaint about half an object.
  s.put_length(10);
  s.put_text("{\"t\"");
  EXPECT_EQ(error_of(s), "ended early");
}

}  // namespace
}  // namespace zn::net
