/*
 * Converts attachment lists to JSON and back. Writing builds an ordered value, so the keys keep
 * the order name, content, path; reading goes through the JSON reader, with one record turned into
 * an attachment by the Read specialization.
 */
#include "files/attachment_json.hpp"

namespace zn::json {

files::Attachment Read<files::Attachment>::read(const Value& v) {
  auto o = v.record("struct Attachment", 3);
  files::Attachment a;
  a.name = o.req<std::string>("name");
  a.content = o.def<std::string>("content", {});
  a.path = o.opt<std::string>("path");
  o.finish();
  return a;
}

}  // namespace zn::json

namespace zn::files {

nlohmann::ordered_json attachments_value(const std::vector<Attachment>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& a : list) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["name"] = a.name;
    o["content"] = a.content;
    if (a.path) o["path"] = *a.path;
    arr.push_back(std::move(o));
  }
  return arr;
}

void serialize_attachments(const std::vector<Attachment>& list, std::string& out) {
  // Writes the member alone: the braces around it and any comma before it are the caller's.
  out += "\"files\":";
  // A strict dump throws on invalid UTF-8; with replace, bad bytes become U+FFFD.
  out += attachments_value(list).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<Attachment> deserialize_attachment_list(std::string_view text) {
  return json::read<std::vector<Attachment>>(text);
}

std::vector<Attachment> deserialize_attachment_value(const nlohmann::ordered_json& value) {
  return json::read_value<std::vector<Attachment>>(value);
}

std::vector<Attachment> deserialize_attachment(const json::Value& v) {
  return v.as<std::vector<Attachment>>();
}

}  // namespace zn::files
