/*
 * Checks how a line of JSON-RPC text is sorted into a request, a notification or a response, and
 * how answers are written back as single lines.
 */
#include "mcp/jsonrpc.hpp"

#include <gtest/gtest.h>

using namespace zn::mcp;

TEST(JsonRpc, SortsLinesByKind) {
  auto req = read_message(R"({"jsonrpc":"2.0","id":"x","method":"tools/list","params":{"cursor":"c"}})");
  ASSERT_TRUE(std::holds_alternative<Request>(req));
  EXPECT_EQ(std::get<Request>(req).id, "x");
  EXPECT_EQ(std::get<Request>(req).params["cursor"], "c");

  // With a method but no id the line is a notification, and params left out read as null.
  auto note = read_message(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  ASSERT_TRUE(std::holds_alternative<Notification>(note));
  EXPECT_TRUE(std::get<Notification>(note).params.is_null());

  EXPECT_TRUE(std::holds_alternative<Response>(read_message(R"({"jsonrpc":"2.0","id":1,"result":{}})")));
  EXPECT_TRUE(std::holds_alternative<Response>(read_message(R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})")));
}

TEST(JsonRpc, AnswersAreCompactLinesWithInvalidTextRepaired) {
  // A lone 0xff byte is not UTF-8, so it goes out as U+FFFD (EF BF BD).
  EXPECT_EQ(result_line(1, Json{{"a", "\xff"}}), "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"a\":\"\xEF\xBF\xBD\"}}");
  EXPECT_EQ(error_line(nullptr, RpcError(-32022, "Unsupported protocol version", Json{{"requested", "x"}})),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"requested":"x"}}})");
}
