/*
 * Cleans text that leaves the program for agents, scripts or attribute values; stderr_text passes
 * text through unchanged only when standard error is a terminal and no agent runs the program, and
 * otherwise hands it to safe_text.
 */
#include "render/text.hpp"

#include <unistd.h>

#include "text/unicode.hpp"
#include "agents/agent.hpp"
#include "util/text.hpp"

namespace zn::render {

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\r':
      case '\n': out += ' '; break;
      default: out += c;
    }
  }
  return out;
}

std::string safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // An ill-formed sequence stands as U+FFFD over its bytes, which are copied as they are.
    const std::size_t at = i;
    // next_scalar moves i past the character it decodes, so the bytes from at up to i are that
    // character's own.
    const char32_t c = text::next_scalar(text, i);
    bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    if (control)
      out += ' ';
    else
      out.append(text.substr(at, i - at));
  }
  // Done last, so tags are looked for in the text as the reader will get it.
  return util::neutralize_tags(out);
}

std::string stderr_text(std::string_view text) {
  if (isatty(STDERR_FILENO) && !agents::runs_inside_agent()) return std::string(text);
  return safe_text(text);
}

}  // namespace zn::render
