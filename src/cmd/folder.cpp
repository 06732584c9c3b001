#include "cmd/folder.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "cmd/stop.hpp"
#include "config/folders.hpp"
#include "render/program.hpp"
#include "render/text.hpp"

namespace zn::cmd {

std::string folder_message(const std::string& key, bool off, const std::string& command) {
  if (off)
    return fmt::format(
        "zephanor-network is off in {}: teammates don't see its sessions and can't message them. `{} folder {} on` "
        "undoes it.\n",
        key, command, key);
  if (auto rule = config::off_rule_for(key)) return fmt::format("{} is still off: it is in {}.\n", key, *rule);
  return fmt::format("zephanor-network is on in {}.\n", key);
}

asio::awaitable<void> run_folder(std::string path, std::string state) {
  bool off = state == "off";
  auto outcome = config::set_folder_state(path, off);
  if (outcome.changed && co_await restart_daemon()) {
    // A fresh daemon at once, so that sessions come back under the new rule; its answer does not matter.
    try {
      auto c = client::new_client(co_await asio::this_coro::executor, std::nullopt, true);
      co_await client::team_info(c, ipc::req::Team{});
    } catch (...) {
      // Only a wake-up: a daemon that does not answer now starts on the next request.
    }
  }
  std::string text = render::stderr_text(folder_message(outcome.key, off, render::program_command().text()));
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace zn::cmd
