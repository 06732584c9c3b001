#include "sessions/ops.hpp"

#include "sessions/directory.hpp"
#include "sessions/git_info.hpp"
#include "sessions/hooks.hpp"
#include "sessions/sessions.hpp"
#include "teamops/machines.hpp"
#include "peer/loops.hpp"

namespace zn::sessions {

asio::awaitable<ipc::Value> op_register(daemon::SharedPtr s, std::uint64_t connection, ipc::req::Register r) {
  const util::GitInfo git = co_await git_info(s, r.session.cwd);
  co_return register_and_deliver(s, connection, r.session, git).to_value();
}

ipc::Value op_set_status(daemon::Shared& s, const ipc::req::SetStatus& r) {
  return set_status(s, r.key, r.doing, r.name).to_value();
}

asio::awaitable<ipc::Value> op_who(daemon::SharedPtr s, ipc::req::Who r) {
  co_return (co_await sessions::who(s, std::move(r))).to_value();
}

ipc::Value op_unread(daemon::Shared& s, const ipc::req::Unread& r) { return unread_summary(s, r.key).to_value(); }

asio::awaitable<ipc::Value> op_hook(daemon::SharedPtr s, ipc::req::Hook r) {
  co_return (co_await handle_hook(s, std::move(r))).to_value();
}

ipc::Value op_attach(daemon::Shared& s, const ipc::req::Attach& r) {
  auto key = attach(s, r.agent, r.cwd, r.pid);
  return key ? ipc::Value(*key) : ipc::Value(nullptr);
}

asio::awaitable<ipc::Value> op_team(daemon::SharedPtr s) {
  // In the team network's first second, who is connected and whether the relay link is up are not
  // known yet: the answer waits for them (a second at most), then names the teammates still being reached.
  if (auto net = daemon::read_network(*s)) co_await peer::wait_settled(*net, peer::kReadSettleLimit);
  co_return teamops::team_info(*s).to_value();
}

}  // namespace zn::sessions
