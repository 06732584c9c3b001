#pragma once
// Writing JSON the way every format of the program fixes it: members in the order they were inserted
// (nlohmann::ordered_json), strings with only the quotation mark, the backslash and the characters below
// 32 escaped (\b \t \n \f \r by name, the rest as \u00xx in lower-case hex), everything else as raw
// UTF-8, integers in plain decimal.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zn::json {

// One line: no spaces and no line breaks outside strings. Throws zn::Error for text that is not UTF-8.
std::string compact(const nlohmann::ordered_json& value);
// Two spaces per level, "key": value, empty containers as [] and {}; no final line end.
std::string pretty(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string (quotes included), for writers that build their bytes by hand.
void append_string(std::string& out, std::string_view text);
std::string quote(std::string_view text);

}  // namespace zn::json
