/*
 * Moves agents and the login service off the old-named copy of the program, then turns that copy
 * into a link once no agent or kept service needs it. Each step depends on how the earlier ones
 * ended: agents first, then the service, the link, and last the old service's removal. A failed
 * service install is logged and leaves both the old service and the old copy in place.
 */
#include "migrate/old_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "setup/agents.hpp"
#include "setup/exe.hpp"
#include "setup/report.hpp"
#include "setup/service.hpp"
#include "util/env.hpp"
#include "util/old_copy.hpp"
#include "util/paths.hpp"

namespace zn::migrate {

namespace fs = std::filesystem;

asio::awaitable<void> move_old_install(LogFn log) {
  fs::path program;
  try {
    program = setup::canonical_exe();
  } catch (...) {
    co_return;
  }
  const fs::path old_copy = util::old_name_copy_path(program);
  struct stat st {};
  // stat follows links, so a dangling link under the installed name doesn't count as taken.
  const bool installed_name_taken = ::stat((util::bin_dir() / program.filename()).c_str(), &st) == 0;
  if (util::is_dev_build() || !util::has_old_name_copy(program) || installed_name_taken ||
      util::is_installed_copy())
    co_return;

  auto on_old = co_await rt::spawn_blocking([program] { return setup::agents_on_old_copy(program); });
  setup::SetupPlan plan;
  plan.exe = program;
  plan.install = std::move(on_old);
  setup::SetupOutcome outcome = co_await setup::apply_wiring(std::move(plan));
  for (const auto& line : outcome.lines) log(fmt::format("moved over from vantor: {}", line));
  for (const auto& note : outcome.notes) log(fmt::format("moved over from vantor: {}", note));

  const bool ours = !util::env_var("NO_SERVICE") && setup::old_service_is_ours(program);
  bool replaced = false;
  if (ours) {
    try {
      std::string text = co_await setup::install_login_service(program, false, false, false, {});
      log(fmt::format("moved over from vantor: service: {}", text));
      replaced = true;
    } catch (...) {
      log(fmt::format("moved over from vantor: kept its service, ours didn't install: {}",
                      Error::from_current_exception().short_form()));
    }
  }

  // Scanned again because the wiring may have left some agents behind; a single one is enough to
  // keep the old copy.
  auto still = co_await rt::spawn_blocking([program] { return setup::agents_on_old_copy(program); });
  if (!still.empty()) {
    log(fmt::format("moved over from vantor: kept it for {} until they move over", fmt::join(still, ", ")));
  } else if (!(ours && !replaced)) {
    // The link is made only if the unlink worked, and its relative target resolves in the old
    // copy's own folder.
    if (::unlink(old_copy.c_str()) == 0) ::symlink("zephanor-network", old_copy.c_str());
  }
  if (replaced) {
    setup::remove_old_service_plist(program);
    setup::bootout_old_service();
  }
  co_return;
}

}  // namespace zn::migrate
