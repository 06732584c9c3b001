#pragma once

#include <string_view>

namespace zn::setup {

// The plug-in texts with the placeholder "__ENGINE_EXE__" where the program path goes.
extern const std::string_view kOpencodePlugin;
extern const std::string_view kPiPlugin;

}  // namespace zn::setup
