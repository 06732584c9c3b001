/*
 * Runs the one mode named by the parsed command line. start comes first, workers_for then sizes
 * the runtime, and run does the work: it moves an old install, sends the hook, the servers and the
 * endpoint command to their own entry points, and hands what is left to run_client_command. That
 * function picks a wizard or a plain command by the flags given and by whether a prompt is
 * possible. Failures of client commands and of the wizards go through exit_on_error; those of the
 * other modes pass to the caller of run.
 */
#include "app/modes.hpp"

#include <csignal>
#include <cstdio>
#include <type_traits>

#include "app/startup.hpp"
#include "cli/cli.hpp"
#include "client/requests.hpp"
#include "cmd/doctor.hpp"
#include "cmd/folder.hpp"
#include "cmd/held.hpp"
#include "cmd/listen.hpp"
#include "cmd/send.hpp"
#include "cmd/status.hpp"
#include "cmd/stop.hpp"
#include "cmd/team.hpp"
#include "cmd/who.hpp"
#include "crypto/encoding.hpp"
#include "ipc/protocol.hpp"
#include "daemon/daemon.hpp"
#include "dispatch/agent/command.hpp"
#include "dispatch/central/serve.hpp"
#include "hook/hook.hpp"
#include "mcpserver/mode.hpp"
#include "migrate/migrate.hpp"
#include "net/machine_key.hpp"
#include "render/errors.hpp"
#include "render/program.hpp"
#include "render/text.hpp"
#include "rt/error.hpp"
#include "rt/runtime.hpp"
#include "setup/command.hpp"
#include "tray/tray.hpp"
#include "wizard/setup.hpp"
#include "wizard/invite.hpp"
#include "wizard/team.hpp"
#include "update/update.hpp"
#include "util/old_copy.hpp"
#include "prompt/prompt.hpp"
#include "agents/agent.hpp"
#include "util/env.hpp"
#include "util/paths.hpp"

namespace zn::app {

namespace {

// Modes whose subsystem this build does not have yet say so plainly instead of pretending to work.
[[noreturn]] void not_available(std::string_view what) {
  throw Error(std::string(what) + " is not available yet");
}

// Maps a command type to the word the user types, for the text of not_available. A type without a
// word here gives an empty string, so a new client command needs a line in this chain.
template <typename T>
constexpr std::string_view client_command_name() {
  using C = cli::CliCommand;
  if constexpr (std::is_same_v<T, C::Who>) return "who";
  else if constexpr (std::is_same_v<T, C::Send>) return "send";
  else if constexpr (std::is_same_v<T, C::Status>) return "status";
  else if constexpr (std::is_same_v<T, C::Init>) return "init";
  else if constexpr (std::is_same_v<T, C::Invite>) return "invite";
  else if constexpr (std::is_same_v<T, C::Link>) return "link";
  else if constexpr (std::is_same_v<T, C::Join>) return "join";
  else if constexpr (std::is_same_v<T, C::Team>) return "team";
  else if constexpr (std::is_same_v<T, C::Proof>) return "proof";
  else if constexpr (std::is_same_v<T, C::Remove>) return "remove";
  else if constexpr (std::is_same_v<T, C::Leave>) return "leave";
  else if constexpr (std::is_same_v<T, C::Relay>) return "relay";
  else if constexpr (std::is_same_v<T, C::Folder>) return "folder";
  else if constexpr (std::is_same_v<T, C::Held>) return "held";
  else if constexpr (std::is_same_v<T, C::Approve>) return "approve";
  else if constexpr (std::is_same_v<T, C::Reject>) return "reject";
  else if constexpr (std::is_same_v<T, C::Setup>) return "setup";
  else if constexpr (std::is_same_v<T, C::Doctor>) return "doctor";
  else if constexpr (std::is_same_v<T, C::Upgrade>) return "upgrade";
  else if constexpr (std::is_same_v<T, C::Stop>) return "stop";
  else if constexpr (std::is_same_v<T, C::Listen>) return "listen";
  else return "";
}

// Which failures of a client command are reported as JSON.
bool json_switch(const cli::CliCommand& command) {
  return std::visit(
      [](const auto& c) -> bool {
        using T = std::decay_t<decltype(c)>;
        // Only these four types pass their json field on. The others give false, even one that has
        // such a field, as Who does.
        if constexpr (std::is_same_v<T, cli::CliCommand::Init> || std::is_same_v<T, cli::CliCommand::Link> ||
                      std::is_same_v<T, cli::CliCommand::Join> || std::is_same_v<T, cli::CliCommand::Team>)
          return c.json;
        else
          return false;
      },
      command.value);
}

// Installs the new program beside the running one and then restarts the daemon. The order matters:
// a failed install throws before the restart, so the running daemon is left as it is.
asio::awaitable<void> run_upgrade() {
  if (util::is_installed_copy())
    throw Error("the network engine updates with the zephanor app: update the app (it replaces this copy)");
  try {
    update::run_upgrade_install(util::current_exe().parent_path() / "zephanor-network");
  } catch (...) {
    throw Error::from_current_exception().context("upgrade failed");
  }
  // Outside the try block, so a failed restart is not reported as "upgrade failed".
  co_await cmd::restart_daemon();
  std::string line = "The daemon restarted on the new version. Restart agent sessions to update their tools.\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Shared by init, join and the run without a command. The prompter and the deps live in this
// coroutine's frame, so they last until the awaited wizard has finished.
asio::awaitable<void> team_wizard(wizard::TeamInput input) {
  auto prompter = prompt::terminal_prompter();
  const wizard::TeamDeps deps = wizard::real_team_deps(render::program_command().text());
  co_await wizard::run_team_wizard(*prompter, deps, std::move(input));
}

// Runs one client command to its end. A command with both a wizard and a plain form gets the
// wizard only when a prompt is possible and no flag asks for something the wizard is not given.
asio::awaitable<void> run_client_command(const cli::CliCommand& command) {
  // A client command writing into a closed pipe ends by the signal, as command-line tools do.
  std::signal(SIGPIPE, SIG_DFL);
  using C = cli::CliCommand;
  if (auto* c = std::get_if<C::Who>(&command.value)) {
    co_await cmd::run_who(c->filter, c->all, c->json);
  } else if (auto* c = std::get_if<C::Status>(&command.value)) {
    co_await cmd::run_status(c->doing, c->name);
  } else if (auto* c = std::get_if<C::Folder>(&command.value)) {
    co_await cmd::run_folder(c->path, c->state);
  } else if (std::holds_alternative<C::Stop>(command.value)) {
    co_await cmd::run_stop();
  } else if (auto* c = std::get_if<C::Send>(&command.value)) {
    co_await cmd::run_send(*c);
  } else if (auto* c = std::get_if<C::Listen>(&command.value)) {
    co_await cmd::run_listen(c->name, c->wait);
  } else if (std::holds_alternative<C::Held>(command.value)) {
    co_await cmd::run_held();
  } else if (auto* c = std::get_if<C::Approve>(&command.value)) {
    co_await cmd::run_settle(c->ids, c->all, true);
  } else if (auto* c = std::get_if<C::Reject>(&command.value)) {
    co_await cmd::run_settle(c->ids, c->all, false);
  } else if (auto* c = std::get_if<C::Setup>(&command.value)) {
    // Both setup paths get this same callback, which runs the restart that an upgrade also does.
    setup::StopDaemon stop = []() -> asio::awaitable<void> { co_await cmd::restart_daemon(); };
    // A dry run, a removal or a setup without the service takes the plain command even in a
    // terminal, since the wizard is not passed these three flags.
    if (!c->dry_run && !c->remove && !c->no_service && render::can_prompt()) {
      auto prompter = prompt::terminal_prompter();
      co_await wizard::run_setup_wizard(*prompter, wizard::real_setup_deps(render::program_command().text(), stop));
    } else {
      co_await setup::run_setup_command(c->dry_run, c->remove, c->no_service, stop);
    }
  } else if (std::holds_alternative<C::Doctor>(command.value)) {
    co_await cmd::run_doctor();
  } else if (std::holds_alternative<C::Upgrade>(command.value)) {
    co_await run_upgrade();
  } else if (auto* c = std::get_if<C::Init>(&command.value)) {
    // TeamInput carries a team, an invite, a person and a mode, so a relay or a proof would be
    // lost on the way to the wizard. Init with just a team name in a terminal opens the wizard;
    // the same with json set goes to run_init.
    if (!c->json && !c->no_setup && !c->relay && !c->proof && render::can_prompt())
      co_await team_wizard({c->team, std::nullopt, c->person, wizard::TeamMode::create});
    else
      co_await cmd::run_init(*c);
  } else if (auto* c = std::get_if<C::Join>(&command.value)) {
    if (!c->json && !c->no_setup && !c->proof && render::can_prompt())
      co_await team_wizard({std::nullopt, c->invite, c->person, wizard::TeamMode::join});
    else
      co_await cmd::run_join(*c);
  } else if (auto* c = std::get_if<C::Link>(&command.value)) {
    co_await cmd::run_link(c->new_, c->json);
  } else if (auto* c = std::get_if<C::Team>(&command.value)) {
    co_await cmd::run_team(c->json);
  } else if (auto* c = std::get_if<C::Proof>(&command.value)) {
    co_await cmd::run_team_change(ipc::req::Proof{c->jws});
  } else if (auto* c = std::get_if<C::Remove>(&command.value)) {
    co_await cmd::run_team_change(ipc::req::Remove{c->who});
  } else if (auto* c = std::get_if<C::Leave>(&command.value)) {
    co_await cmd::run_team_change(ipc::req::Leave{c->force});
  } else if (auto* c = std::get_if<C::Relay>(&command.value)) {
    // The word "default" is sent as no URL at all; any other text is sent as given.
    co_await cmd::run_team_change(ipc::req::SetRelay{c->url == "default" ? std::nullopt : std::optional(c->url)});
  } else if (auto* c = std::get_if<C::Invite>(&command.value)) {
    if (c->me || c->code) {
      co_await cmd::run_invite_code(c->me, c->hours);
    } else if (render::can_prompt()) {
      auto prompter = prompt::terminal_prompter();
      const wizard::TeamDeps deps = wizard::real_team_deps(render::program_command().text());
      co_await wizard::run_invite_wizard(*prompter, deps);
    } else {
      // From a script, an invite that names no code shows the team link.
      co_await cmd::run_link(false, false);
    }
  } else {
    // Reached by a command that no branch above handles. The lambda is compiled for each type the
    // variant can hold, including those handled above, which is why client_command_name must
    // accept any type.
    std::visit(
        [](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          not_available("`" + std::string(client_command_name<T>()) + "`");
        },
        command.value);
  }
}

}  // namespace

void run_endpoint() {
  util::ensure_state_dir();
  auto key = net::load_machine_key();
  std::string line = crypto::hex(key.public_key()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void run_hook_mode(const cli::CliCommand::Hook& hook) {
  std::string agent = hook.agent;
  // A recognised name is replaced by its kind, and an unknown one is kept as given. This has to
  // come before the comparison with claude-code below.
  if (auto kind = agents::agent_kind(hook.agent)) agent = *kind;
  if (util::env_var("HOST_DELIVERY") && agent != "claude-code") render::exit_now(0);
  std::string input;
  // Standard input is read only when the command line named no session. After 3 seconds without
  // complete input the hook command still runs, with an empty string.
  if (!hook.session) input = read_stdin_within(3000);
  ::zn::hook::run_command({agent, hook.event, hook.session, hook.state, hook.doing}, std::move(input));
  render::exit_now(0);
}

asio::awaitable<void> run_without_command() {
  // In a team, or removed from one: `who` shows the team, or which team, who removed this machine and
  // the way back.
  bool show_who = false;
  // Asks the daemon for the team only to learn whether there is one; the reply itself is dropped.
  // The result is kept in a flag because a coroutine cannot await inside a catch handler, so who
  // has to run after it.
  try {
    auto daemon_client = client::new_client(std::nullopt, true);
    co_await client::team_info(daemon_client, ipc::Request{ipc::req::Team{}});
    show_who = true;
  } catch (...) {
    // No team yet, or no daemon to ask: either way the person needs the way in, not the error. A
    // removal is the exception: `who` says it.
    show_who = Error::from_current_exception().code() == ipc::kRemoved;
  }
  try {
    if (show_who) {
      co_await run_client_command(cli::CliCommand{cli::CliCommand::Who{}});
      co_return;
    }
    if (render::can_prompt()) {
      // Empty input: neither a team nor an invite is known yet, so the wizard starts with nothing
      // filled in.
      co_await team_wizard({});
      co_return;
    }
  } catch (...) {
    Error e = Error::from_current_exception();
    // There is no command here that could have asked for JSON, hence false.
    render::exit_on_error(false, e);
    throw e;
  }
  // Reached when there is no team to show and no way to prompt, as in a script. The run then ends
  // normally with this hint on standard output.
  std::string p = render::program_command().text();
  std::string line = "Not in a team yet. Run `" + p + "` in a terminal to get set up (or `" + p + " init <team>` / `" +
                     p + " join <code>`).\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

cli::Cli start(int argc, char** argv) {
  // Comes before parsing because a successful exec never returns: the new program gets the whole
  // argument list and parses it itself. If the exec fails, this program goes on and parses it
  // here.
  reexec_from_old_name(argv);
  return cli::parse_args(argc, argv);
}

// Must agree with the dispatch in run: a new long-running mode has to be added to the first test,
// or it gets the single worker meant for short commands.
unsigned workers_for(const cli::Cli& cli) {
  if (!cli.command) return 1;
  using C = cli::CliCommand;
  const auto& v = cli.command->value;
  if (std::holds_alternative<C::Daemon>(v) || std::holds_alternative<C::Agent>(v) ||
      std::holds_alternative<C::Tray>(v) || std::holds_alternative<C::DispatchCentral>(v))
    return rt::Runtime::per_processor();
  // The hook and the MCP server run on the main thread: a worker would cost more than it brings.
  if (std::holds_alternative<C::Hook>(v) || std::holds_alternative<C::Mcp>(v)) return 0;
  return 1;
}

asio::awaitable<void> run(cli::Cli cli) {
  std::optional<std::string> home_setting = util::env_var("HOME");
  std::filesystem::path new_dir = home_setting ? std::filesystem::path(*home_setting) : util::default_state_dir();
  // Done ahead of the dispatch, so that no mode opens its state before the old folder has been
  // moved.
  migrate::move_at_start(home_setting, util::old_state_dir(), new_dir);

  if (!cli.command) {
    co_await run_without_command();
    co_return;
  }
  // Refers into cli, which was taken by value and so lives in the coroutine frame across the
  // awaits below.
  const cli::CliCommand& command = *cli.command;
  using C = cli::CliCommand;
  // Needs no co_return: run_hook_mode ends the process.
  if (auto* hook = std::get_if<C::Hook>(&command.value)) run_hook_mode(*hook);
  if (std::holds_alternative<C::Endpoint>(command.value)) {
    run_endpoint();
    co_return;
  }
  if (auto* d = std::get_if<C::Daemon>(&command.value)) {
    co_await daemon::run(d->service);
    co_return;
  }
  if (std::holds_alternative<C::Mcp>(command.value)) {
    co_await mcpserver::run_mode();
    co_return;
  }
  if (std::holds_alternative<C::Tray>(command.value)) {
    tray::run_tray();
    co_return;
  }
  if (auto* agent = std::get_if<C::Agent>(&command.value)) {
    co_await dispatch::agent::run_agent_command(agent->home, agent->command);
    co_return;
  }
  if (std::holds_alternative<C::DispatchCentral>(command.value)) {
    co_await dispatch::central::run_central();
    co_return;
  }

  // The command is still at hand in the handler, so json_switch can choose the form of the error.
  // If exit_on_error returns, the error goes on to the caller.
  try {
    co_await run_client_command(command);
  } catch (...) {
    Error e = Error::from_current_exception();
    render::exit_on_error(json_switch(command), e);
    throw e;
  }
}

}  // namespace zn::app
