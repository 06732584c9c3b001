/*
 * Decodes UTF-8 one scalar at a time and builds validation, trimming, splitting, counting and
 * width measuring on that one step. The loops share a pattern: next_scalar() moves `pos` past what
 * it read, ill-formed bytes included, so each pass makes progress. The functions that return
 * string_views point into the caller's text, which must outlive them. ICU supplies the character
 * properties and the lower-casing.
 */
#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "rt/error.hpp"

namespace zn::text {

char32_t next_scalar(std::string_view s, std::size_t& pos, bool& ok) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t i = static_cast<std::int64_t>(pos);
  const std::int64_t length = static_cast<std::int64_t>(s.size());
  UChar32 c;
  // U8_NEXT reads the first byte without a bounds check, hence the need for pos < size, and gives
  // a negative value for an ill-formed sequence. The 64-bit index also covers strings longer than
  // an int32_t can count.
  U8_NEXT(bytes, i, length, c);
  pos = static_cast<std::size_t>(i);
  ok = c >= 0;
  return ok ? static_cast<char32_t>(c) : kReplacement;
}

char32_t next_scalar(std::string_view s, std::size_t& pos) {
  bool ok;
  return next_scalar(s, pos, ok);
}

void append_utf8(std::string& out, char32_t c) {
  // U+20AC falls in the three-byte range: 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // ASCII runs are the common case; skip them without decoding.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    bool ok;
    next_scalar(s, pos, ok);
    if (!ok) return false;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  // One bad byte becomes the three bytes of U+FFFD, so the result can outgrow the input; the
  // string then grows as needed.
  out.reserve(s.size() + 8);
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    bool ok;
    next_scalar(s, pos, ok);
    if (ok) {
      out.append(s.substr(start, pos - start));
    } else {
      append_utf8(out, kReplacement);
    }
  }
  return out;
}

bool is_white_space(char32_t c) {
  // ASCII is settled here without a call into ICU.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    // Decoding moves a copy, so `begin` stays on the first scalar that is not blank.
    std::size_t next = begin;
    if (!is_white_space(next_scalar(s, next))) break;
    begin = next;
  }
  // Walk forward, remembering where the last non-blank scalar ended: UTF-8 is awkward backwards.
  std::size_t end = begin;
  // For " a b " `begin` is 1 and `end` finishes at 4, giving "a b"; blanks inside are passed over
  // because a later scalar moves `end` again. All-blank text leaves end == begin, an empty view.
  std::size_t pos = begin;
  while (pos < s.size()) {
    const char32_t c = next_scalar(s, pos);
    if (!is_white_space(c)) end = pos;
  }
  return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) { return trim_white_space(s).empty(); }

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0;
  // npos means that no piece is open, so runs of white space and blanks at the ends yield no empty
  // pieces.
  std::size_t start = std::string_view::npos;
  while (pos < s.size()) {
    const std::size_t here = pos;
    const char32_t c = next_scalar(s, pos);
    if (is_white_space(c)) {
      if (start != std::string_view::npos) pieces.push_back(s.substr(start, here - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = here;
    }
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    next_scalar(s, pos);
    ++n;
  }
  return n;
}

std::string_view take_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Stops on a scalar boundary, so a well-formed sequence is never cut in half.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) next_scalar(s, pos);
  return s.substr(0, pos);
}

std::string to_lower(std::string_view input) {
  const std::string valid = to_valid_utf8(input);
  // ICU takes int32_t lengths; this bound keeps the casts below in range.
  if (valid.size() > static_cast<std::size_t>(INT32_MAX / 3)) throw Error("text too long to lower-case");
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), ucasemap_close);
  if (U_FAILURE(status)) throw Error(std::string("cannot lower-case text: ") + u_errorName(status));
  // Lower-casing can grow a string (İ takes 2 bytes, its lower case 3), so retry with the size ICU asks for.
  std::string out(valid.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions return at once when handed a failure status, so the overflow of the first try
    // must be cleared.
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), valid.data(),
                                           static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow `n` is the length needed, so the second try has room for the whole result.
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(status)) throw Error(std::string("cannot lower-case text: ") + u_errorName(status));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw Error("cannot lower-case text: buffer size changed");
}

std::size_t display_width(std::string_view s) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] == '\x1b' && pos + 1 < s.size() && s[pos + 1] == '[') {
      // Parameter bytes such as "31" lie below 0x40 and are skipped up to the final byte: ESC
      // "[31mab" measures 2. A sequence cut short swallows the rest of the text.
      pos += 2;
      while (pos < s.size() && !(s[pos] >= 0x40 && s[pos] <= 0x7e)) ++pos;
      if (pos < s.size()) ++pos;
      continue;
    }
    const auto c = static_cast<UChar32>(next_scalar(s, pos));
    const auto category = u_charType(c);
    // Control characters, tabs and line breaks among them, add no columns either.
    if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
        category == U_CONTROL_CHAR)
      continue;
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
  }
  return width;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences are 0x80 or above, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace zn::text
