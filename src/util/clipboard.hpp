#pragma once
// Putting a text on the desktop clipboard through whichever clipboard program this machine has.

#include <string_view>

namespace zn::util {

// Tries pbcopy, wl-copy, then xclip (clipboard selection), found through PATH; true when one took the
// whole text and ended with status 0. A program that is missing or fails is passed over quietly: the
// clipboard is a convenience, never an error. Blocks while the program runs.
bool copy_to_clipboard(std::string_view text);

}  // namespace zn::util
