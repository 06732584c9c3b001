/*
 * Cleans untrusted or free text for several readers: single-line display, plain text without
 * controls, home-relative paths, shell commands and model input. Most of the work decodes UTF-8
 * scalar by scalar; paths are instead split into components that remember their byte offsets. Tag
 * neutralizing decodes the whole text first, then looks a bounded distance ahead of each
 * suspicious opening character and changes only that character.
 */
#include "util/text.hpp"

#include <cstdint>
#include <vector>

#include "text/unicode.hpp"
#include "util/paths.hpp"

namespace zn::util {

namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The components of a path with empty and "." pieces dropped, each with the byte offset where it
// starts, so the rest of a path can be shown as it was written.
struct Piece {
  std::string_view text;
  std::size_t offset;
};

std::vector<Piece> pieces(std::string_view path) {
  std::vector<Piece> out;
  // The root is a piece of its own, so an absolute path never matches a relative one: "/a//b/./"
  // gives "/", "a", "b".
  if (!path.empty() && path.front() == '/') out.push_back({"/", 0});
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    const std::string_view piece = path.substr(start, i - start);
    // A trailing slash yields an empty last piece. A "." is kept only when it comes first, where
    // it is the path's start.
    if (piece.empty() || (piece == "." && !out.empty())) continue;
    out.push_back({piece, start});
  }
  return out;
}

}  // namespace

std::string one_line(std::string_view input, std::size_t max_chars) {
  std::string spaced;
  spaced.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    const char32_t c = text::next_scalar(input, pos);
    text::append_utf8(spaced, is_control(c) ? U' ' : c);
  }
  std::string joined;
  for (const std::string_view piece : text::split_white_space(spaced)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
  }
  return std::string(text::take_scalars(joined, max_chars));
}

std::string strip_control(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  std::size_t pos = 0;
  while (pos < input.size()) {
    const char32_t c = text::next_scalar(input, pos);
    if (is_control(c) && c != U'\t' && c != U'\n') continue;
    text::append_utf8(out, c);
  }
  return out;
}

std::string tilde_path(const std::filesystem::path& path) {
  const std::string text = text::to_valid_utf8(path.native());
  const std::string home = text::to_valid_utf8(home_dir().native());
  // The pieces are views into `text` and `home`, so both strings must outlive them.
  const auto p = pieces(text);
  const auto h = pieces(home);
  // An empty HOME would make every path "inside" it; show such paths as they are.
  if (h.empty() || p.size() < h.size()) return text;
  for (std::size_t i = 0; i < h.size(); ++i) {
    // Whole components are compared, so "/home/u2" does not count as inside "/home/u".
    if (p[i].text != h[i].text) return text;
  }
  if (p.size() == h.size()) return "~";
  // The path has more pieces than the home here, so the index is valid. With home "/home/u",
  // "/home/u//code/" has its next piece at offset 9; the rest "code/" loses its slash and the
  // result is "~/code".
  std::string_view rest = std::string_view(text).substr(p[h.size()].offset);
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  return "~/" + std::string(rest);
}

std::string shell_quote(const std::filesystem::path& program, std::string_view args) {
  const std::string text = text::to_valid_utf8(program.native());
  bool plain = true;
  for (const char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '/' || c == '-' || c == '_';
    if (!ok) {
      plain = false;
      break;
    }
  }
  std::string quoted;
  if (text.empty() || plain) {
    quoted = text;
  } else {
    quoted = "'";
    for (const char c : text) {
      if (c == '\'') {
        // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one
        // added and the quoting reopened: it's becomes 'it'\''s'.
        quoted += "'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += "'";
  }
  quoted += ' ';
  quoted += args;
  return quoted;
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

// The characters that make neutralize_tags look ahead, the plain "<" among them.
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
  // Bit j set means the first j pattern letters have been matched. Bit 0 stays set so that a match
  // can begin at any character. The pattern must be lower case and shorter than 32 letters to fit
  // the mask.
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
    // A letter that does not continue a partial match drops it; a non-letter keeps it and may also
    // advance it. For "s0r-vel" against "sorvel", "s" sets bit 1, "0" adds bit 2, "r" sets bit 3,
    // "-" keeps it, and "vel" reaches bit 6, which is `done`.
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
      // No gap or closing bracket ended the word within 64 characters and more text follows, so
      // the word cannot be judged and the opening is replaced. With exactly 64 left, the word ends
      // with the text and is tested below.
      if (skipped + word == window && rest >= 65) {
        replace = true;
      } else {
        // A word with anything outside printable ASCII is replaced without comparing names; "a <
        // b" passes this test and the next, and stays as written.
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

}  // namespace zn::util
