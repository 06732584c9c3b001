/*
 * Finds a code point's ASCII spelling by table lookup, from its block to a page entry to a slice
 * of one shared text.
 */
#include "translit/translit.hpp"

namespace zn::translit {

std::string_view transliterate(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp > detail::kTranslitLast) return " ";
  const std::uint16_t page = detail::kTranslitBlocks[cp >> 8];
  // Page 0 means the whole block has no spellings, so stored page numbers start at 1 and the next
  // lookup subtracts one.
  if (page == 0) return {};
  const std::uint16_t n = detail::kTranslitPages[(static_cast<std::size_t>(page) - 1) * 256 + (cp & 0xFF)];
  const std::uint32_t begin = detail::kTranslitOffsets[n];
  // A spelling ends where the next begins, so the offsets need one entry beyond the last spelling.
  return {detail::kTranslitBlob + begin, detail::kTranslitOffsets[n + 1] - begin};
}

}  // namespace zn::translit
