#pragma once
// Unicode-to-ASCII transliteration of single code points, from a generated table
// (scripts/gen-translit.py writes translit_table.cpp).

#include <cstdint>
#include <string_view>

namespace zn::translit {

// The ASCII spelling of one code point: "e" for é, "Zhong " for 中, "grinning " for 😀, the
// character itself for printable ASCII, empty when the table has nothing. Control characters
// (below U+0020, U+007F to U+009F) and code points past the table's end give one space.
std::string_view transliterate(char32_t cp);

namespace detail {
extern const char32_t kTranslitLast;
extern const char kTranslitBlob[];
extern const std::uint32_t kTranslitOffsets[];
extern const std::uint16_t kTranslitBlocks[];
extern const std::uint16_t kTranslitPages[];
}  // namespace detail

}  // namespace zn::translit
