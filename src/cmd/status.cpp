/*
 * Sets the surrounding agent session's status through the daemon and prints the address that comes
 * back. The session key is looked up first, so outside an agent session the command fails before a
 * client is made.
 */
#include "cmd/status.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "rt/error.hpp"
#include "agents/agent.hpp"

namespace zn::cmd {

asio::awaitable<void> run_status(std::vector<std::string> doing, std::optional<std::string> name) {
  auto key = agents::agent_session_key();
  if (!key) throw Error("run this from inside an agent session's shell");
  ipc::req::SetStatus req;
  req.key = *key;
  // One empty word still counts as words: `doing` is then sent as an empty string, not as none.
  if (!doing.empty()) {
    std::string joined;
    for (const auto& w : doing) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
    req.doing = std::move(joined);
  }
  req.name = std::move(name);
  auto c = client::new_client(std::nullopt, true);
  const ipc::Registered r = co_await client::parse_registered(c, req);
  std::string text = fmt::format("You are {}.\n", r.address);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace zn::cmd
