#include "render/program.hpp"

#include <unistd.h>

#include <cstdlib>

#include "util/old_copy.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace zn::render {

namespace {

namespace fs = std::filesystem;

// Whether the first program a shell finds on `search_path` by the plain name is `exe`. Empty and
// relative entries depend on the folder the command is typed in, so they are passed over.
bool found_by_name(const fs::path& exe, std::string_view search_path) {
  for (std::size_t start = 0; start <= search_path.size();) {
    const std::size_t end = std::min(search_path.find(':', start), search_path.size());
    const std::string_view dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const fs::path candidate = fs::path(dir) / kProgramName;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec) || ::access(candidate.c_str(), X_OK) != 0) continue;
    return fs::equivalent(candidate, exe, ec);
  }
  return false;
}

std::string quoted(const fs::path& exe) {
  // shell_quote renders "{quoted path} {arguments}"; the hint wants the quoted path alone.
  std::string text = util::shell_quote(exe, "");
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string work_out() {
  try {
    const char* path = std::getenv("PATH");
    return program_command_text(fs::canonical(util::current_exe()), util::is_installed_copy(), path ? path : "");
  } catch (const std::exception&) {
    // No path to show: hints fall back to the command name.
    return std::string(kProgramName);
  }
}

}  // namespace

std::string program_command_text(const fs::path& exe, bool installed_copy, std::string_view search_path) {
  const bool by_path = installed_copy || (exe.filename() == kProgramName && !found_by_name(exe, search_path));
  if (by_path)
    if (std::string text = quoted(exe); !text.empty()) return text;
  return std::string(kProgramName);
}

std::string ProgramCommand::text() const {
  static const std::string text = work_out();
  return text;
}

}  // namespace zn::render
