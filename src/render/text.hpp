#pragma once
// Text filters for everything the program hands to an agent or prints for a script.

#include <string>
#include <string_view>

namespace zn::render {

// XML-escapes an attribute value (& " < >) and puts it on one line (CR and LF become spaces).
std::string escape_xml(std::string_view text);

// Control characters (but tab and line feed), C1 controls and the Unicode line/paragraph separators
// become spaces, then tags are neutralised (util::neutralize_tags): unless a person reads standard error
// at a terminal.
std::string stderr_text(std::string_view text);

// The same filter, unconditionally (what stderr_text does when no person is at the terminal).
std::string safe_text(std::string_view text);

}  // namespace zn::render
