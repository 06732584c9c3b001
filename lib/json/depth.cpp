/*
 * Scans JSON text for its bracket nesting, without parsing it, and stops as soon as max_depth
 * containers are open at once.
 */
#include "json/reader.hpp"

namespace zn::json {

bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped byte cannot end the string
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The parser's array and object refuse the same depth.
      if (++depth >= max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace zn::json
