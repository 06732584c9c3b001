#pragma once

#include <filesystem>
#include <string_view>

namespace zn::setup {

// The running program's path, absolute with symbolic links resolved. Throws the system's error.
std::filesystem::path canonical_exe();

// A folder given by an outside client: accepted when it begins with "/", else the error
// "wiring: {} is not an absolute local path".
std::filesystem::path check_absolute_local_path(std::string_view text);

}  // namespace zn::setup
