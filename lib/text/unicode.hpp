#pragma once
// Unicode helpers over UTF-8 strings (ICU underneath): decoding, validation, the White_Space
// property, full lower-casing and counting by scalar values.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zn::text {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the scalar value starting at byte `pos` of `s` and moves `pos` past it. An ill-formed
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) gives kReplacement and skips its
// maximal ill-formed prefix, as the Unicode standard recommends. Requires pos < s.size().
char32_t next_scalar(std::string_view s, std::size_t& pos);

// Same as next_scalar, but reports an ill-formed sequence through `ok` instead of hiding it.
char32_t next_scalar(std::string_view s, std::size_t& pos, bool& ok);

// Appends the UTF-8 encoding of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with each ill-formed sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Unicode White_Space property (space, tab, line ends, NBSP, U+2000..U+200A, U+3000, ...).
bool is_white_space(char32_t c);

// `s` without white space at either end.
std::string_view trim_white_space(std::string_view s);

// True when `s` is empty or holds only white space.
bool is_blank(std::string_view s);

// The non-empty pieces of `s` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view s);

// Number of scalar values in `s` (each ill-formed sequence counts as one).
std::size_t scalar_count(std::string_view s);

// The first `n` scalar values of `s` (all of it when shorter).
std::string_view take_scalars(std::string_view s, std::size_t n);

// Columns `s` takes on a terminal: terminal escape sequences (ESC "[" ... final byte) and combining
// or format characters none, East Asian wide and full-width characters two, every other one one.
std::size_t display_width(std::string_view s);

// Full Unicode lower-casing, independent of locale (final sigma, İ -> i̇, ...). Ill-formed input is
// made valid first.
std::string to_lower(std::string_view s);

// Lower-cases ASCII letters only, leaving every other byte alone.
std::string ascii_lower(std::string_view s);

}  // namespace zn::text
