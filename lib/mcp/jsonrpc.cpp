/*
 * Turns a line of text into a typed message and builds the lines that answer it. The checks run
 * from the outside in: nesting, syntax, shape, id, then version, method and params. The id is
 * settled early so that later refusals can carry it. A refusal is returned as a value, and the
 * caller sends it by way of error_line.
 */
#include "mcp/jsonrpc.hpp"

#include "json/reader.hpp"

namespace zn::mcp {

Json RpcError::to_json() const {
  Json e = Json::object();
  e["code"] = code_;
  e["message"] = message_;
  if (data_) e["data"] = *data_;
  return e;
}

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

namespace {
Refused refuse(Json id, int code, std::string message) { return Refused{std::move(id), RpcError(code, std::move(message))}; }
}  // namespace

Incoming read_message(std::string_view line) {
  // Copies and writes of a value recurse through its nesting: a deep one is refused before it exists.
  if (json::too_deep(line)) return refuse(nullptr, code::parse_error, "Parse error");
  Json msg = Json::parse(line.begin(), line.end(), nullptr, false);
  if (msg.is_discarded()) return refuse(nullptr, code::parse_error, "Parse error");
  if (msg.is_array()) return refuse(nullptr, code::invalid_request, "Invalid Request: batches are not supported");
  if (!msg.is_object()) return refuse(nullptr, code::invalid_request, "Invalid Request: not a JSON-RPC message");

  Json id = nullptr;
  bool has_id = msg.contains("id");
  if (has_id) {
    // An id that is present but null is refused here rather than taken for a notification; so is
    // 1.5. The answer carries null, as a malformed id is not echoed.
    if (!valid_id(msg["id"]))
      return refuse(nullptr, code::invalid_request, "Invalid Request: id must be a string or an integer");
    id = msg["id"];
  }
  auto version = msg.find("jsonrpc");
  if (version == msg.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0")
    return refuse(id, code::invalid_request, "Invalid Request: jsonrpc must be \"2.0\"");

  auto method = msg.find("method");
  if (method == msg.end()) {
    // Without an id, a result or error cannot be matched to anything, so it falls through to the
    // refusal.
    if (has_id && (msg.contains("result") || msg.contains("error"))) return Response{id};
    return refuse(id, code::invalid_request, "Invalid Request: no method");
  }
  if (!method->is_string()) return refuse(id, code::invalid_request, "Invalid Request: method must be a string");

  Json params = nullptr;
  if (auto p = msg.find("params"); p != msg.end() && !p->is_null()) {
    if (!p->is_object()) {
      // A notification has nobody to answer: its bad params are dropped and it is delivered with
      // null.
      if (has_id) return refuse(id, code::invalid_params, "Invalid params: params must be an object");
    } else {
      params = std::move(*p);
    }
  }
  std::string name = method->get<std::string>();
  if (has_id) return Request{std::move(id), std::move(name), std::move(params)};
  return Notification{std::move(name), std::move(params)};
}

namespace {
// The default error handler would throw on invalid UTF-8. Indent -1 keeps the value on one line,
// as line feeds inside strings are escaped.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

std::string result_line(const Json& id, const Json& result) {
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["result"] = result;
  return dump(line);
}

std::string error_line(const Json& id, const RpcError& error) {
  Json line = Json::object();
  line["jsonrpc"] = "2.0";
  line["id"] = id;
  line["error"] = error.to_json();
  return dump(line);
}

}  // namespace zn::mcp
