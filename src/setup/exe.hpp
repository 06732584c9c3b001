#pragma once

#include <filesystem>

namespace zn::setup {

// The running program's path, absolute with symbolic links resolved. Throws the system's error.
std::filesystem::path canonical_exe();

}  // namespace zn::setup
