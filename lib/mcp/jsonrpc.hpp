#pragma once
// JSON-RPC 2.0 wire records as MCP carries them over stdio: one JSON object per line. Reading sorts a
// line into a request, a notification, a response (which this server never asked for) or a line that
// must be refused; writing makes the compact one-line answers.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace zn::mcp {

using Json = nlohmann::ordered_json;

namespace code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;
inline constexpr int unsupported_protocol_version = -32022;
}  // namespace code

// A JSON-RPC error answer. Thrown by handlers to answer a request with an error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, std::string message, std::optional<Json> data = std::nullopt)
      : std::runtime_error(message), code_(code), message_(std::move(message)), data_(std::move(data)) {}
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<Json>& data() const { return data_; }
  // {"code", "message"[, "data"]}
  Json to_json() const;

 private:
  int code_;
  std::string message_;
  std::optional<Json> data_;
};

struct Request {
  Json id;  // a string or an integer
  std::string method;
  Json params;  // an object, or null when the request had none
};

struct Notification {
  std::string method;
  Json params;
};

// A response or error from the peer; this server sends no requests, so these are only noted.
struct Response {
  Json id;
};

// A line that is answered with an error: `id` is the request's id when it could be read, else null.
struct Refused {
  Json id;
  RpcError error;
};

using Incoming = std::variant<Request, Notification, Response, Refused>;

// Sorts one line (without its line feed). Never throws.
Incoming read_message(std::string_view line);

// True for the id forms MCP allows: a string or an integer.
bool valid_id(const Json& id);

// One line each, without the line feed. Text that is not valid UTF-8 is repaired, never refused.
std::string result_line(const Json& id, const Json& result);
std::string error_line(const Json& id, const RpcError& error);

}  // namespace zn::mcp
