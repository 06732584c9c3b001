#include "json/writer.hpp"

#include "rt/error.hpp"

namespace zn::json {

namespace {
std::string dump(const nlohmann::ordered_json& value, int indent) {
  try {
    // nlohmann escapes exactly the characters below 32 (named where JSON has a name, else \u00xx in
    // lower-case hex), the quotation mark and the backslash; with ensure_ascii off it writes the rest raw.
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw zn::Error("cannot write JSON", std::vector<std::string>{e.what()});
  }
}
}  // namespace

std::string compact(const nlohmann::ordered_json& value) { return dump(value, -1); }
std::string pretty(const nlohmann::ordered_json& value) { return dump(value, 2); }

void append_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

}  // namespace zn::json
