#pragma once
// The attachment list as JSON: an array of objects with name, content and (only when set) path.

#include <string>
#include <string_view>
#include <vector>

#include "files/attachment.hpp"
#include "json/reader.hpp"

namespace zn::json {
// One attachment object (or its array form); a missing content reads as empty, a null path as none.
template <>
struct Read<files::Attachment> {
  static files::Attachment read(const Value& v);
};
}  // namespace zn::json

namespace zn::files {

nlohmann::ordered_json attachments_value(const std::vector<Attachment>& list);
// Appends the member "files" with its array to an object being written.
void serialize_attachments(const std::vector<Attachment>& list, std::string& out);

std::vector<Attachment> deserialize_attachment_list(std::string_view text);
std::vector<Attachment> deserialize_attachment_value(const nlohmann::ordered_json& value);
std::vector<Attachment> deserialize_attachment(const json::Value& v);

}  // namespace zn::files
