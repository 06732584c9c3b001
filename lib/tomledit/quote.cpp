/*
 * Spells decoded keys and string values as TOML source, choosing between bare, single-quoted and
 * double-quoted forms by what the text holds. Both pickers end in escaped_basic, which can hold
 * any text, so neither has a failing case. Bytes from 0x80 up pass through unchanged in each form,
 * so UTF-8 text stays as it came in.
 */
#include "tomledit/quote.hpp"

#include <fmt/format.h>

namespace zn::tomledit {

namespace {

// Control characters that no TOML string may hold unescaped (tab is allowed everywhere).
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

bool has_control(std::string_view s) {
  for (unsigned char c : s)
    if (is_control(c)) return true;
  return false;
}

// A single-quoted TOML string has no escapes, so one ' or control character rules it out.
bool fits_literal(std::string_view s) { return !has_control(s) && s.find('\'') == std::string_view::npos; }

}  // namespace

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string escaped_basic(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (is_control(c))
          out += fmt::format("\\u{:04X}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string quote_key(std::string_view key) {
  if (is_bare_key(key)) return std::string(key);
  // For example, C:\x becomes 'C:\x', while a\b'c also holds a single quote and falls through to
  // "a\\b'c".
  bool wants_literal = key.find('\\') != std::string_view::npos || key.find('"') != std::string_view::npos;
  if (wants_literal && fits_literal(key)) return fmt::format("'{}'", key);
  return escaped_basic(key);
}

std::string dotted(const Path& path) {
  std::string out;
  for (const auto& key : path) {
    // An empty key is spelled as two quotes, so out is empty before the first key alone.
    if (!out.empty()) out += '.';
    out += quote_key(key);
  }
  return out;
}

std::string quote_string(std::string_view text) {
  bool plain = !has_control(text) && text.find('"') == std::string_view::npos &&
               text.find('\\') == std::string_view::npos;
  if (plain) return fmt::format("\"{}\"", text);
  if (fits_literal(text)) return fmt::format("'{}'", text);
  return escaped_basic(text);
}

}  // namespace zn::tomledit
