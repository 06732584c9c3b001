#pragma once
// The interactive form of `setup`: pick the agents to wire, answer the behaviour questions, save them to
// config.toml at once, then wire and unwire through the setup engine.

#include <asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "prompt/prompt.hpp"
#include "setup/agents.hpp"
#include "setup/service.hpp"

namespace zn::wizard {

// What the wizard touches outside the terminal; `real_setup_deps` gives the program's own.
struct SetupDeps {
  std::string cmd;  // the program's command as hints show it
  std::function<std::filesystem::path()> exe;
  std::function<std::vector<setup::DetectedAgent>(const std::filesystem::path&)> detect;
  std::function<asio::awaitable<setup::SetupOutcome>(setup::SetupPlan)> apply;
  std::function<bool()> service_installed;
  setup::StopDaemon stop;  // stops a running daemon; its outcome is ignored
};

SetupDeps real_setup_deps(std::string cmd, setup::StopDaemon stop);

// Each detected agent that is wired now and was not chosen, in detected order.
std::vector<std::string> agents_to_unwire(const std::vector<setup::DetectedAgent>& detected,
                                          const std::vector<std::string>& chosen);

asio::awaitable<void> agents_page(prompt::Prompter& p, const SetupDeps& deps);

// A cancel ends with the cancel outro and success; other errors are thrown.
asio::awaitable<void> run_setup_wizard(prompt::Prompter& p, const SetupDeps& deps);

// The cancel outro every wizard ends with when the person stops it.
void print_cancel_outro(prompt::Prompter& p, const std::string& cmd);

}  // namespace zn::wizard
