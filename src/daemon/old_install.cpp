#include "daemon/old_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/env.hpp"
#include "util/old_copy.hpp"
#include "util/paths.hpp"

namespace zn::migrate {

namespace fs = std::filesystem;

namespace {

// Stand-ins for the setup module until it is built in: no agent is known to run the old copy and the
// old login service is not ours, so nothing is rewired and no service is touched.
std::vector<std::string> agents_on_old_copy(const fs::path&) { return {}; }
bool old_service_is_ours(const fs::path&) { return false; }

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

asio::awaitable<void> move_old_install(LogFn log) {
  fs::path program;
  try {
    std::error_code ec;
    program = util::current_exe();
    auto canon = fs::canonical(program, ec);
    if (!ec) program = canon;
  } catch (...) {
    co_return;
  }
  const fs::path old_copy = util::old_name_copy_path(program);
  struct stat st {};
  const bool installed_name_taken = ::stat((util::bin_dir() / program.filename()).c_str(), &st) == 0;
  if (util::is_dev_build() || !util::has_old_name_copy(program) || installed_name_taken ||
      util::is_installed_copy())
    co_return;

  (void)agents_on_old_copy(program);  // rewiring them needs the setup module; nothing to rewire here

  const bool ours = !util::env_var("NO_SERVICE") && old_service_is_ours(program);
  const bool replaced = false;  // installing our login service needs the setup module

  auto still = agents_on_old_copy(program);
  if (!still.empty()) {
    log("moved over from vantor: kept it for " + join(still, ", ") + " until they move over");
  } else if (!(ours && !replaced)) {
    if (::unlink(old_copy.c_str()) == 0) ::symlink("zephanor-network", old_copy.c_str());
  }
  co_return;
}

}  // namespace zn::migrate
