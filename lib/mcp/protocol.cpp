/*
 * Settles which protocol version a request runs under and supplies stock answers for methods
 * without a handler. An initialize request goes through negotiate_version, which falls back
 * instead of failing. Other versions arrive in "_meta": request_meta finds the object and
 * meta_version checks it, throwing an RpcError that the caller sends.
 */
#include "mcp/protocol.hpp"

#include <algorithm>
#include <vector>

namespace zn::mcp {

bool is_supported(std::string_view version) {
  return std::find(supported_versions.begin(), supported_versions.end(), version) != supported_versions.end();
}

std::string negotiate_version(const Json& asked) {
  if (asked.is_string()) {
    const auto& v = asked.get_ref<const std::string&>();
    if (is_supported(v) && v != stateless_version) return v;
  }
  // Asking for "2025-06-18" returns it above; "2026-07-28", an unknown version, a number or null
  // ends here with "2025-11-25".
  return std::string(fallback_version);
}

std::optional<std::string> meta_version(const Json& meta) {
  if (!meta.is_object()) return std::nullopt;
  auto v = meta.find(meta_key::protocol_version);
  if (v == meta.end()) return std::nullopt;

  std::vector<std::string_view> bad;
  if (!v->is_string()) bad.push_back(meta_key::protocol_version);
  bool stateless = v->is_string() && v->get_ref<const std::string&>() == stateless_version;
  if (v->is_string() && !is_supported(v->get_ref<const std::string&>())) {
    Json data = Json::object();
    data["supported"] = Json::array();
    for (auto s : supported_versions) data["supported"].push_back(s);
    data["requested"] = *v;
    throw RpcError(code::unsupported_protocol_version, "Unsupported protocol version", std::move(data));
  }
  // A version that isn't a string is checked for capabilities too, so that one error names both
  // fields. "2025-06-18" without capabilities passes.
  if (!v->is_string() || stateless) {
    auto caps = meta.find(meta_key::client_capabilities);
    if (caps == meta.end() || !caps->is_object()) bad.push_back(meta_key::client_capabilities);
  }
  if (!bad.empty()) {
    std::string names;
    for (auto b : bad) {
      if (!names.empty()) names += ", ";
      names += b;
    }
    throw RpcError(code::invalid_params, "request _meta is missing or has malformed required fields: " + names);
  }
  return v->get<std::string>();
}

// Returns a reference into `params`, or to a shared null, so the caller must keep `params` alive
// or copy the result.
const Json& request_meta(const Json& params) {
  static const Json none = nullptr;
  if (!params.is_object()) return none;
  auto m = params.find("_meta");
  if (m == params.end() || !m->is_object()) return none;
  return *m;
}

Json default_answer(std::string_view method, std::string_view version) {
  // With an empty version, before any is known, ping is still answered.
  if (method == "ping") {
    // The stateless version dropped ping.
    if (version == stateless_version) throw RpcError(code::method_not_found, "ping");
    return Json::object();
  }
  if (method == "prompts/list") return Json{{"prompts", Json::array()}};
  if (method == "resources/list") return Json{{"resources", Json::array()}};
  if (method == "resources/templates/list") return Json{{"resourceTemplates", Json::array()}};
  if (method == "completion/complete") return Json{{"completion", Json{{"values", Json::array()}}}};
  throw RpcError(code::method_not_found, std::string(method));
}

}  // namespace zn::mcp
