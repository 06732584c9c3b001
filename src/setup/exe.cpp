#include "setup/exe.hpp"

#include "util/paths.hpp"

namespace zn::setup {

std::filesystem::path canonical_exe() { return std::filesystem::canonical(util::current_exe()); }

}  // namespace zn::setup
