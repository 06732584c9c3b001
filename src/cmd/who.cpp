/*
 * Asks the daemon for the directory of sessions and prints it as JSON or as text, both passed
 * through the same terminal filter before they are written.
 */
#include "cmd/who.hpp"

#include <cstdio>

#include "client/client.hpp"
#include "client/requests.hpp"
#include "render/terminal.hpp"
#include "render/text.hpp"
#include "agents/agent.hpp"

namespace zn::cmd {

std::string serialize_status(const ipc::Directory& directory) { return directory.to_value().dump(2); }

asio::awaitable<void> run_who(std::optional<std::string> filter, bool all, bool json) {
  ipc::req::Who req;
  // None outside an agent session, and the request is still sent: unlike `status`, this needs no
  // session.
  req.me = agents::agent_session_key();
  req.filter = std::move(filter);
  req.all = all;
  auto c = client::new_client(std::nullopt, true);
  const ipc::Directory d = co_await client::who(c, req);
  std::string text = json ? render::stderr_text(serialize_status(d)) + "\n"
                          : render::stderr_text(render::print_status(d, false, render::color_enabled()));
  std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace zn::cmd
