#include "render/text.hpp"

#include <unistd.h>

#include <cstdint>
#include <vector>

#include "text/unicode.hpp"
#include "agents/agent.hpp"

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

namespace {

struct Char {
  char32_t cp;
  size_t at;   // byte offset in the input
  size_t len;  // byte length in the input
};

// The text as scalar values with their byte ranges, so untouched characters are copied byte for byte.
// An ill-formed sequence stands as U+FFFD over its bytes.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at = i;
    char32_t cp = text::next_scalar(s, i);
    out.push_back({cp, at, i - at});
  }
  return out;
}

bool is_lookalike(char32_t c) {
  switch (c) {
    case 0x3c: case 0x2c2: case 0x1438: case 0x16b2: case 0x2039: case 0x2329:
    case 0x276c: case 0x276e: case 0x2770: case 0x27e8: case 0x27ea: case 0x29fc:
    case 0x2d66: case 0x3008: case 0x300a: case 0xfe64: case 0xff1c:
    case 0x1032d: case 0x16aec: case 0x1d236:
      return true;
    default:
      return false;
  }
}

bool is_gap(char32_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Letters a character may stand for besides itself.
bool stands_for(char32_t c, char letter) {
  switch (c) {
    case '!': case '1': case '|': return letter == 'l' || letter == 'i';
    case '$': case '5': return letter == 's';
    case '0': return letter == 'o';
    case '3': return letter == 'e';
    case '4': case '@': return letter == 'a';
    default: return false;
  }
}

// Fuzzy substring test: case-blind, non-letters skipped, common look-alike digits and symbols accepted.
bool word_matches(const std::vector<Char>& cs, size_t from, size_t to, std::string_view pattern) {
  uint32_t set = 1;
  const uint32_t done = 1u << pattern.size();
  for (size_t i = from; i < to; ++i) {
    char32_t c = cs[i].cp;
    bool upper = c >= 'A' && c <= 'Z';
    bool letter = upper || (c >= 'a' && c <= 'z');
    char32_t folded = upper ? c + 32 : c;
    uint32_t b = 0;
    for (size_t j = 0; j < pattern.size(); ++j)
      if (folded == static_cast<char32_t>(pattern[j]) || stands_for(folded, pattern[j])) b |= 1u << j;
    set = (letter ? 1u : (set | 1u)) | ((b & set) << 1);
    if (set & done) return true;
  }
  return false;
}

}  // namespace

std::string neutralize_tags(std::string_view text) {
  std::vector<Char> cs = decode(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < cs.size(); ++i) {
    const Char& ch = cs[i];
    bool replace = false;
    if (is_lookalike(ch.cp)) {
      size_t rest = cs.size() - i - 1;
      size_t window = rest < 64 ? rest : 64;
      size_t start = i + 1, end = start + window;
      size_t k = start;
      while (k < end && (is_gap(cs[k].cp) || cs[k].cp == '/')) ++k;
      size_t word_start = k;
      while (k < end && !is_gap(cs[k].cp) && cs[k].cp != '>' && cs[k].cp != 0xff1e) ++k;
      size_t skipped = word_start - start, word = k - word_start;
      if (skipped + word == window && rest >= 65) {
        replace = true;
      } else {
        for (size_t j = word_start; j < k && !replace; ++j)
          if (cs[j].cp < 33 || cs[j].cp > 126) replace = true;
        if (!replace && word > 0)
          replace = word_matches(cs, word_start, k, "zephanor") || word_matches(cs, word_start, k, "sorvel");
      }
    }
    if (replace)
      out += '[';
    else
      out.append(text.substr(ch.at, ch.len));
  }
  return out;
}

std::string safe_text(std::string_view text) {
  std::vector<Char> cs = decode(text);
  std::string out;
  out.reserve(text.size());
  for (const Char& ch : cs) {
    char32_t c = ch.cp;
    bool control = (c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
    if (control)
      out += ' ';
    else
      out.append(text.substr(ch.at, ch.len));
  }
  return neutralize_tags(out);
}

std::string stderr_text(std::string_view text) {
  if (isatty(STDERR_FILENO) && !agents::runs_inside_agent()) return std::string(text);
  return safe_text(text);
}

}  // namespace zn::render
