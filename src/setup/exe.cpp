/*
 * Resolves the running program to one canonical path, and judges path text from outside by its
 * first character alone, without touching the disk.
 */
#include "setup/exe.hpp"

#include <fmt/format.h>

#include "rt/error.hpp"
#include "util/paths.hpp"

namespace zn::setup {

std::filesystem::path canonical_exe() { return std::filesystem::canonical(util::current_exe()); }

std::filesystem::path check_absolute_local_path(std::string_view text) {
  if (text.empty() || text.front() != '/') throw Error(fmt::format("wiring: {} is not an absolute local path", text));
  return std::filesystem::path(std::string(text));
}

}  // namespace zn::setup
