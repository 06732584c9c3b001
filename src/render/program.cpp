#include "render/program.hpp"

#include <filesystem>

#include "util/old_copy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::render {

std::string ProgramCommand::text() const {
  try {
    if (util::is_installed_copy()) {
      // shell_quote renders "{quoted path} {arguments}"; the hint wants the quoted path alone.
      std::string quoted = util::shell_quote(std::filesystem::canonical(util::current_exe()), "");
      if (!quoted.empty() && quoted.back() == ' ') quoted.pop_back();
      if (!quoted.empty()) return quoted;
    }
  } catch (const std::exception&) {
    // No path to show: hints fall back to the command name.
  }
  return "zephanor-network";
}

}  // namespace zn::render
