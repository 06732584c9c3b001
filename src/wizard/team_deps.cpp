/*
 * Binds the team wizard's hooks to the real program: the four daemon requests each go through a
 * client of their own, while the lock check, exit wait, clipboard and output need none.
 */
#include <cstdio>

#include "client/requests.hpp"
#include "cmd/stop.hpp"
#include "util/clipboard.hpp"
#include "wizard/team.hpp"

namespace zn::wizard {

namespace {

// The true turns on auto-start, so a request made while no daemon runs starts one.
client::ClientPtr fresh_client() { return client::new_client(std::nullopt, true); }

}  // namespace

TeamDeps real_team_deps(std::string cmd) {
  TeamDeps d;
  // The wrapper drops restart_daemon's result, which is false when no daemon was running.
  d.setup = real_setup_deps(std::move(cmd), []() -> asio::awaitable<void> { co_await cmd::restart_daemon(); });
  d.daemon.team_info = [](ipc::Request r) { return client::team_info(fresh_client(), std::move(r)); };
  d.daemon.link_info = [](ipc::Request r) { return client::link_info(fresh_client(), std::move(r)); };
  d.daemon.invite_info = [](ipc::Request r) { return client::parse_invite_info(fresh_client(), std::move(r)); };
  d.daemon.request_unit = [](ipc::Request r) { return client::request_unit(fresh_client(), std::move(r)); };
  d.daemon.daemon_running = [] { return client::daemon_running(); };
  d.daemon.wait_daemon_exit = [](std::optional<std::uint32_t> holder) { return cmd::wait_daemon_exit(holder); };
  d.copy_to_clipboard = [](const std::string& text) { return util::copy_to_clipboard(text); };
  d.print_out = [](std::string_view text) {
    // Written by length, as a string_view need not end in a null.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return d;
}

}  // namespace zn::wizard
