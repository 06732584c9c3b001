#pragma once
// Names: person, machine, team and session names are slugs, and they are shared between machines,
// so the same text must give the same slug everywhere.

#include <cstddef>
#include <string>
#include <string_view>

namespace zn::util {

inline constexpr std::size_t kSlugMax = 40;

// At most 40 bytes of a-z, 0-9 and single "-" between them: other scripts transliterated to ASCII,
// upper case lowered, every run of anything else one "-". May be empty.
std::string slug(std::string_view text);

// slug(a) and slug(b) joined by "-" within 40 bytes; a gives way, b is never cut beyond its own slug.
std::string slug_join(std::string_view a, std::string_view b);

// This machine's name: the MACHINE setting's slug, else the host name's first label slugged, else
// "machine". Never empty.
std::string machine_name();

}  // namespace zn::util
