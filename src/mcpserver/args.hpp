#pragma once
// The argument records of the four tools, how a call's "arguments" object is read into them, and the
// JSON Schema (draft 2020-12) each one is described by.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/jsonrpc.hpp"

namespace zn::mcpserver {

using Json = mcp::Json;

struct ListArgs {
  std::optional<std::string> filter;
  std::optional<bool> all;
};

struct SendArgs {
  std::string to;
  std::string message;
  std::optional<std::string> reply_to;
  std::optional<bool> notify;
  std::optional<std::vector<std::string>> files;
};

struct AskArgs {
  std::string question;
  std::optional<std::string> about;
};

struct InboxArgs {
  std::optional<std::uint64_t> wait_secs;
};

// The error of arguments that do not fit: an RpcError -32602 "failed to deserialize parameters: {}",
// which the server turns into a tool result for the agent to see and fix.
class ArgumentError : public mcp::RpcError {
 public:
  using mcp::RpcError::RpcError;
};

// Readers: `arguments` is the call's object, or null when the call has none. Keys that name no field
// are skipped; the first problem ends the reading with an ArgumentError.
ListArgs read_list_args(const Json& arguments);
SendArgs read_send_args(const Json& arguments);
AskArgs read_ask_args(const Json& arguments);
InboxArgs read_inbox_args(const Json& arguments);

// The prefix of every argument error's text.
inline constexpr std::string_view args_error_prefix = "failed to deserialize parameters:";

// Input schemas, made once per process and shared.
std::shared_ptr<const Json> list_args_schema();
std::shared_ptr<const Json> send_args_schema();
std::shared_ptr<const Json> ask_args_schema();
std::shared_ptr<const Json> inbox_args_schema();

}  // namespace zn::mcpserver
