#pragma once
// How the editor spells keys and string values it writes itself: the plainest form TOML allows.

#include <string>
#include <string_view>
#include <vector>

namespace zn::tomledit {

using Path = std::vector<std::string>;

// True for a non-empty key of ASCII letters, digits, "-" and "_" only.
bool is_bare_key(std::string_view key);

// A key as written: bare when it may be; else in single quotes when it needs them (it holds a backslash
// or a double quote) and they can hold it; else in double quotes with escapes.
std::string quote_key(std::string_view key);

// The keys of a path joined by "." (each quoted as above).
std::string dotted(const Path& path);

// A string value: double quotes when nothing needs escaping, else single quotes when they can hold the
// text, else double quotes with escapes.
std::string quote_string(std::string_view text);

// A TOML basic string ("...") with every character that needs it escaped.
std::string escaped_basic(std::string_view text);

}  // namespace zn::tomledit
