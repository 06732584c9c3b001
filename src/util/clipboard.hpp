#pragma once
// Putting a text on the desktop's clipboard through whichever clipboard program is installed.

#include <string_view>

namespace zn::util {

// Tries pbcopy, then wl-copy, then `xclip -selection clipboard`: the first that takes the whole text
// on its standard input and ends with status 0 wins. False when none did; nothing is reported.
// Blocks until the program ends (call it on the blocking pool).
bool copy_to_clipboard(std::string_view text);

}  // namespace zn::util
